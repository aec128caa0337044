#!/usr/bin/env node
// Durability run: feedings played through the PLC simulator while the cloud
// stub flaps (up, 503, connection reset, hanging, refused) and the service is
// ended at random moments (SIGKILL, a graceful SIGINT or SIGTERM, a change of
// its settings file) and restarted as a supervisor would; a share of the
// feedings is announced while no service runs. At the end, with the cloud up
// and the buffer drained by the last feedings, every feeding the PLC saw
// answered 30 must be at the cloud exactly once, and no feeding may be there
// twice.
//
// Each feeding ends as the PLC sees it: 30, 40, "killed" (a 20 and then the
// next start's 0: a SIGKILL came in the middle of its handshake, the one
// window no service can close) or "erased" (a 0 over its 10 with no 20: the
// announced feeding was thrown away).
//
//   node tests/e2e/durability_run.js [--feedings N] [--max-seconds S] [--seed X]
//        [--hang-share F] [--down-share F] [--binary PATH]
//
// Needs root (the service runs under scripts/isolated.sh). Prints one JSON
// summary line last and exits 1 when a feeding was lost, erased or sent twice,
// when a graceful stop left the request status at 20 or did not end with
// status 0, when the service ended by itself, or when a feeding went
// unanswered too long.
'use strict';
const { spawn, spawnSync } = require('child_process');
const http = require('http');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.resolve(__dirname, '../..');
const CLIENT_ID = 'durability';

function parseArgs(argv) {
  const opts = { feedings: 30, maxSeconds: 150, seed: Date.now() % 1000000, hangShare: 0.04,
    downShare: 0.15, binary: path.join(root, 'build/feeding-logger') };
  const names = { '--feedings': 'feedings', '--max-seconds': 'maxSeconds', '--seed': 'seed',
    '--hang-share': 'hangShare', '--down-share': 'downShare', '--binary': 'binary' };
  for (let i = 0; i < argv.length; i += 2) {
    const key = names[argv[i]];
    if (!key || i + 1 >= argv.length) throw new Error(`bad argument ${argv[i]}`);
    opts[key] = key === 'binary' ? argv[i + 1] : Number(argv[i + 1]);
  }
  return opts;
}

let opts = null;  // set by run()
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Small seeded generator (mulberry32), so that a failing run can be replayed.
let seedState = 0;
function random() {
  seedState = (seedState + 0x6d2b79f5) >>> 0;
  let t = seedState;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const between = (lo, hi) => lo + random() * (hi - lo);

// A child process with its output lines handed to `onLine`; resolves once a
// line matches `ready`.
function launch(cmd, args, ready, env, onLine) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let done = false;
    for (const stream of [child.stdout, child.stderr]) {
      let partial = '';
      stream.on('data', (d) => {
        const lines = (partial + d).split('\n');
        partial = lines.pop();
        for (const line of lines) {
          onLine(line);
          const m = !done && line.match(ready);
          if (m) { done = true; resolve({ child, match: m }); }
        }
      });
    }
    child.on('exit', (code, signal) => {
      if (!done) { done = true; reject(new Error(`${cmd} ended (${code ?? signal}) before it was ready`)); }
    });
  });
}

// One JSON request to 127.0.0.1:port; resolves with { status, body }.
function request(port, method, p, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? '' : JSON.stringify(body);
    const req = http.request({ host: '127.0.0.1', port, method, path: p,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, body: text ? JSON.parse(text) : null }));
    });
    req.on('error', reject);
    req.end(data);
  });
}

// The cloud: points it accepted, counted by value (each feeding's amount is
// unique). Only the stub's own success answers print "livedata <id>: <body>".
const accepted = new Map();
let stub = null;
let stubPort = 0;
function onStubLine(line) {
  const prefix = `livedata ${CLIENT_ID}: `;
  if (!line.startsWith(prefix)) return;
  for (const point of JSON.parse(line.slice(prefix.length))) {
    accepted.set(point.value, (accepted.get(point.value) || 0) + 1);
  }
}
async function startStub() {
  const s = await launch('node', [path.join(root, 'tools/cloud-stub/cloud-stub.js'), '--port', String(stubPort)],
    /listening on (\d+)/, {}, onStubLine);
  stub = s.child;
  stubPort = Number(s.match[1]);
}
async function stopStub() {
  const child = stub;
  stub = null;
  const gone = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await gone;
}
const stubRule = (rule) => request(stubPort, 'POST', '/_control/respond', rule);

// The service under a supervisor: restarted shortly after it ends, whatever
// ended it. Ends that we did not ask for are counted as faults, and so are
// graceful ends with a status other than 0.
let dir = null;  // the isolated root, made by main()
let simPort = 0;
let simControl = 0;
let service = null;       // the running child, or null
let serviceUp = false;    // subscribed to the request status
let supervising = true;
const tail = [];          // the service's last output lines, for a failure report
const stats = { kills: 0, stops: 0, settingsChanges: 0, starts: 0, sessionSweeps: 0,
  unexpectedEnds: [], leftAt20: 0, cloudModes: {} };
let endAsked = null;  // how we asked the running service to end: 'kill', 'stop', 'settings'

function onServiceLine(line) {
  tail.push(line);
  if (tail.length > 60) tail.shift();
}
async function startService() {
  stats.starts++;
  const s = await launch(path.join(root, 'scripts/isolated.sh'), [dir, path.join(dir, 'wd'), '--', opts.binary],
    /MONITOR-START/, { TEST_MODE: '0', OPCUA_IP_ADDRESS: '127.0.0.1', OPCUA_PORT: String(simPort),
      TARVO_API_CONNECTION_STRING: `http://127.0.0.1:${stubPort}/v1`, TARVO_CLIENT_ID: CLIENT_ID,
      TARVO_FEEDING_LOGGER_STORAGE_PATH: path.join(dir, 'buffer') }, onServiceLine);
  service = s.child;
  serviceUp = true;
  service.once('exit', async (code, signal) => {
    service = null;
    serviceUp = false;
    const asked = endAsked;
    endAsked = null;
    const expected = asked === 'kill' ? signal === 'SIGKILL' : asked !== null && code === 0;
    if (!expected && supervising) stats.unexpectedEnds.push(code ?? signal);
    if (asked === 'stop' || asked === 'settings') {
      const writes = (await request(simControl, 'GET', '/writes')).body;
      if (writes.length > 0 && writes[writes.length - 1].value === 20) stats.leftAt20++;
    }
    if (!supervising) return;
    // A killed service leaves its session and subscription on the PLC until
    // the session timeout (20 min) ends them, and the simulator holds 100
    // sessions and fewer subscriptions: every 25 kills the orphans are ended as
    // their timeout would, while no service runs.
    if (stats.kills > 0 && stats.kills % 25 === 0 && stats.sessionSweeps < stats.kills / 25) {
      stats.sessionSweeps++;
      await request(simControl, 'POST', '/subscriptions/delete');
      await request(simControl, 'POST', '/sessions/end');
    }
    await sleep(between(300, 1500));
    await startService().catch((e) => stats.unexpectedEnds.push(e.message));
  });
}

// Ends the running service: SIGKILL, SIGINT or SIGTERM (graceful stops), or a
// change of its settings file (seen from inside its mount namespace).
function endService(how) {
  if (!service || endAsked !== null) return false;
  endAsked = how === 'settings' ? 'settings' : how === 'SIGKILL' ? 'kill' : 'stop';
  if (how === 'SIGKILL') stats.kills++;
  if (how === 'SIGINT' || how === 'SIGTERM') stats.stops++;
  if (how === 'settings') {
    stats.settingsChanges++;
    spawnSync('nsenter', ['-t', String(service.pid), '-m', 'sh', '-c',
      `echo "# changed ${stats.settingsChanges}" >> /etc/tarvo-gateway/logger-config.yaml`]);
  } else {
    service.kill(how);
  }
  return true;
}
function randomEnd() {
  const r = random();
  return r < 0.5 ? 'SIGKILL' : r < 0.7 ? 'SIGINT' : r < 0.85 ? 'SIGTERM' : 'settings';
}

// Chaos: the service ended every few seconds, and a new cloud mode every few
// seconds.
let chaos = true;
async function killer() {
  while (chaos) {
    await sleep(between(2000, 9000));
    if (chaos) endService(randomEnd());
  }
}
async function setCloudMode(mode) {
  stats.cloudModes[mode] = (stats.cloudModes[mode] || 0) + 1;
  if (mode === 'refused') return stub && stopStub();
  if (!stub) await startStub();
  await request(stubPort, 'DELETE', '/_control/respond');
  const live = { method: 'POST', pathPrefix: '/v1/livedata' };
  if (mode === '503') await stubRule({ ...live, status: 503, body: 'down' });
  if (mode === 'reset') await stubRule({ ...live, reset: true });
  if (mode === 'hanging') await stubRule({ ...live, hang: true, times: 1 });
}
async function flapper() {
  while (chaos) {
    const r = random();
    const mode = r < opts.hangShare ? 'hanging' : r < 0.5 ? 'up' : r < 0.65 ? '503' : r < 0.8 ? 'reset' : 'refused';
    await setCloudMode(mode);
    await sleep(between(1000, 5000));
  }
}

// One feeding as the PLC plays it: the values, then 10, then the answers
// until 30 (and the 0 after it), 40, or a 0 before any of them. Resolves with
// '30', '40', 'killed' (a 20 came before that 0) or 'erased' (no 20 did).
async function playFeeding(amount) {
  const seen = (await request(simControl, 'GET', '/writes')).body.length;
  await request(simControl, 'POST', '/feeding',
    { materialId: 1, amount, destinationName: 'Fermenter 1', feederName: 'Feeder A' });
  const deadline = Date.now() + 150000;
  while (Date.now() < deadline) {
    await sleep(50);
    const values = (await request(simControl, 'GET', '/writes')).body.slice(seen).map((w) => w.value);
    const answer = values.find((v) => v === 30 || v === 40);
    if (answer === 30) {
      // The PLC sets its next 10 only after the 0 that ends this handshake.
      const zeroAfter = values.indexOf(0, values.indexOf(30));
      if (zeroAfter >= 0 || !service) return '30';
      continue;
    }
    if (answer === 40) {
      await sleep(1200);
      return '40';
    }
    if (values.includes(0)) return values.indexOf(20) >= 0 && values.indexOf(20) < values.indexOf(0) ? 'killed' : 'erased';
  }
  throw new Error(`feeding ${amount} unanswered for 150 s`);
}

async function waitForService(ms) {
  const deadline = Date.now() + ms;
  while (!serviceUp) {
    if (Date.now() > deadline) throw new Error('the service did not come up');
    await sleep(50);
  }
}

async function main() {
  const started = Date.now();
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fl-durability-'));
  await startStub();
  const sim = await launch('node', [path.join(root, 'tools/plc-sim/plc-sim.js'), '--port', '0',
    '--control-port', '0', '--exit-with-parent'], /plc-sim ready (\d+) (\d+)/, {}, () => {});
  simPort = Number(sim.match[1]);
  simControl = Number(sim.match[2]);
  await startService();

  const outcomes = { 30: [], 40: [], killed: [], erased: [] };
  const chaosDone = Promise.all([killer(), flapper()]);
  let amount = 100000;
  let announcedWhileDown = 0;
  for (let i = 0; i < opts.feedings && Date.now() - started < opts.maxSeconds * 1000; i++) {
    await waitForService(60000);
    // A share of the feedings is announced while no service runs; the
    // supervisor's next start must take it.
    if (random() < opts.downShare && endService(random() < 0.5 ? 'SIGKILL' : 'SIGINT')) {
      while (service) await sleep(10);
      announcedWhileDown++;
    }
    amount++;
    outcomes[await playFeeding(amount)].push(amount);
  }
  chaos = false;
  await chaosDone;
  await setCloudMode('up');

  // Two last feedings with the cloud up: the first successful upload sends the
  // whole buffer (at most 1000 points) and removes it.
  for (let tries = 0, done = 0; done < 2; tries++) {
    if (tries === 10) throw new Error('no feeding answered 30 with the cloud up');
    await waitForService(60000);
    amount++;
    const outcome = await playFeeding(amount);
    outcomes[outcome].push(amount);
    if (outcome === '30') done++;
  }
  supervising = false;
  const last = service;
  if (last) {
    const gone = new Promise((r) => last.once('exit', r));
    endService('SIGINT');
    await gone;
  }

  const lost = outcomes[30].filter((a) => !accepted.has(a));
  const twice = [...accepted].filter(([, n]) => n > 1).map(([a]) => a);
  const summary = { seed: opts.seed, seconds: Math.round((Date.now() - started) / 1000),
    feedings: amount - 100000, announcedWhileDown, answered30: outcomes[30].length,
    answered40: outcomes[40].length, killedAfter20: outcomes.killed.length,
    erased: outcomes.erased.length, atCloud: accepted.size, lost, twice, ...stats };
  const failed = lost.length > 0 || twice.length > 0 || stats.unexpectedEnds.length > 0 ||
    outcomes.erased.length > 0 || stats.leftAt20 > 0;
  if (failed) console.log(`service output, last lines:\n${tail.join('\n')}`);
  console.log(JSON.stringify(summary));
  return failed ? 1 : 0;
}

function run() {
  opts = parseArgs(process.argv.slice(2));
  seedState = opts.seed >>> 0;
  return main();
}

// The process and request helpers serve the hostile-input benchmark as well.
module.exports = { root, sleep, launch, request };
if (require.main === module) {
  run()
    .catch((e) => {
      console.log(`service output, last lines:\n${tail.join('\n')}`);
      console.log(JSON.stringify({ seed: opts.seed, error: e.message }));
      return 1;
    })
    .then((code) => {
      supervising = false;
      chaos = false;
      if (service) service.kill('SIGKILL');
      if (stub) stub.kill('SIGTERM');
      if (dir) fs.rmSync(dir, { recursive: true, force: true });
      process.exit(code);
    });
}
