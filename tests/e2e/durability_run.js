#!/usr/bin/env node
// Durability run: feedings played through the PLC simulator while the cloud
// stub flaps (up, 503, connection reset, hanging, refused), the link to the
// PLC is cut for 0.5 to 9 s or the PLC's OPC UA server restarts (values
// kept), the PLC answers Bad to status reads or refuses writes for a passing
// reason, and the service is ended at random moments (SIGKILL, a graceful
// SIGINT or SIGTERM, a change of its settings file) and restarted as a
// supervisor would; a share of the feedings is announced while no service
// runs. The simulated PLC is a small one: room for 6 sessions and 6
// subscriptions in all (what killed runs leave there waits for its timeout)
// and a request status sampled every second. At the end, with the cloud up and the buffer drained by the last
// feedings, every feeding the PLC saw answered 30 must be at the cloud, and
// every copy of it there must be the same point.
//
// Each feeding ends as the PLC sees it: 30 (then 0), 40, "erased" (a 0 over
// its 10 or its 20 before any 30 or 40: the feeding was thrown away, whether
// or not a 20 came first; a SIGKILL between the 20 and the answer is no
// excuse, the next start must finish the feeding it finds at 20) or
// "unanswered" (no answer within 90 s).
//
//   node tests/e2e/durability_run.js [--feedings N] [--max-seconds S] [--seed X]
//        [--hang-share F] [--down-share F] [--link-chaos 0|1] [--answer-chaos 0|1]
//        [--binary PATH]
//
// Needs root (the service runs under scripts/isolated.sh). Prints one JSON
// summary line last and exits 1 when a feeding was lost, erased, left
// standing or at the cloud as two different points, when a graceful stop
// outside a link fault left the request status at 20 or did not end with
// status 0, when the service ended by itself (other than a lost PLC during a
// link fault), or when the last feedings could not be answered 30.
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
    downShare: 0.15, linkChaos: 1, answerChaos: 1, binary: path.join(root, 'build/feeding-logger') };
  const names = { '--feedings': 'feedings', '--max-seconds': 'maxSeconds', '--seed': 'seed',
    '--hang-share': 'hangShare', '--down-share': 'downShare', '--link-chaos': 'linkChaos',
    '--answer-chaos': 'answerChaos', '--binary': 'binary' };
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

// JSON text with the members of every object in name order, so that two
// copies of a point compare equal whatever order their members came in.
function canonical(v) {
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (v !== null && typeof v === 'object') {
    return `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`;
  }
  return JSON.stringify(v);
}

// The cloud: every copy of every point it accepted, by feeding (each
// feeding's amount is unique), as canonical text of the whole point (time,
// value, tags, fields). Only the stub's own success answers print
// "livedata <id>: <body>".
const accepted = new Map();  // amount -> [canonical point, ...]
let stub = null;
let stubPort = 0;
// Adds the points of `clientId` in one line of the stub's output to `into`
// (amount -> [canonical point, ...]); other lines add nothing.
function acceptPoints(into, clientId, line) {
  const prefix = `livedata ${clientId}: `;
  if (!line.startsWith(prefix)) return;
  for (const point of JSON.parse(line.slice(prefix.length))) {
    if (!into.has(point.value)) into.set(point.value, []);
    into.get(point.value).push(canonical(point));
  }
}
const onStubLine = (line) => acceptPoints(accepted, CLIENT_ID, line);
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
const stats = { kills: 0, stops: 0, settingsChanges: 0, starts: 0,
  linkCuts: 0, plcRestarts: 0, plcLostEnds: 0, badStatusReads: 0, refusedWrites: 0,
  unexpectedEnds: [], leftAt20: 0, leftAt20InPlcFault: 0, cloudModes: {} };
let endAsked = null;  // how we asked the running service to end: 'kill', 'stop', 'settings'
let endAskedAt = 0;   // when (Date.now())
const killTimes = [];  // Date.now() of every SIGKILL

// Link faults (cuts and PLC restarts) as [from, over, to] in Date.now()
// time: `over` when the link is back, `to` with the time a client needs to
// notice and reconnect (two 5 s reconnection intervals and a request
// timeout). A graceful stop in one may have to leave a 20 standing (nothing
// can be written without the link), and the service may end with status 1
// when its keep-alive gives up on the PLC: both are the PLC's fault, and the
// next start has to finish the feeding.
const LINK_RECOVERY_MS = 20000;
const linkFaults = [];
function linkFaultBetween(from, to) {
  return linkFaults.some(([a, , b]) => a <= to && from <= b);
}
// The PLC's Bad answers and refusals as [from, to]: a stop within may leave
// a 20 standing too (once stopping, nothing is tried again).
const ANSWER_FAULT_MS = 15000;
const answerFaults = [];
function plcFaultBetween(from, to) {
  return linkFaultBetween(from, to) || answerFaults.some(([a, b]) => a <= to && from <= b);
}
// Whether a link fault is on or ended less than `ms` ago.
function linkFaultWithin(ms) {
  const now = Date.now();
  return linkFaults.some(([a, over]) => a <= now && now < over + ms);
}

// The service ended (or failed to start) with `code` or `signal`: as asked
// for, as a lost PLC (status 1) during a link fault that overlapped [since,
// now], or unexpectedly.
function recordEnd(asked, since, code, signal) {
  const expected = asked === 'kill' ? signal === 'SIGKILL' : asked !== null && code === 0;
  if (expected || !supervising) return;
  if (code === 1 && linkFaultBetween(since, Date.now())) {
    stats.plcLostEnds++;
  } else {
    stats.unexpectedEnds.push(code ?? signal);
  }
}

function onServiceLine(line) {
  tail.push(line);
  if (tail.length > 150) tail.shift();
}
// Starts the service and, as a supervisor, starts it again whenever it ends
// (or fails to start) while the run supervises.
async function startService() {
  for (;;) {
    stats.starts++;
    const startedAt = Date.now();
    try {
      const s = await launch(path.join(root, 'scripts/isolated.sh'),
        [dir, path.join(dir, 'wd'), '--', opts.binary],
        /MONITOR-START/, { TEST_MODE: '0', DEBUG_MODE: '1', OPCUA_IP_ADDRESS: '127.0.0.1',
          OPCUA_PORT: String(simPort), TARVO_API_CONNECTION_STRING: `http://127.0.0.1:${stubPort}/v1`,
          TARVO_CLIENT_ID: CLIENT_ID, TARVO_FEEDING_LOGGER_STORAGE_PATH: path.join(dir, 'buffer') },
        onServiceLine);
      service = s.child;
      serviceUp = true;
      service.once('exit', (code, signal) => onServiceExit(code, signal));
      return;
    } catch (e) {
      // Ended before it was ready: a supervisor starts it again.
      const code = Number(/ended \((\d+)\)/.exec(e.message)?.[1] ?? NaN);
      recordEnd(null, startedAt, Number.isNaN(code) ? e.message : code, null);
      if (!supervising) return;
      await sleep(between(300, 1500));
    }
  }
}
async function onServiceExit(code, signal) {
  service = null;
  serviceUp = false;
  const asked = endAsked;
  const askedAt = endAskedAt;
  endAsked = null;
  recordEnd(asked, asked === null ? Date.now() : askedAt, code, signal);
  if (asked === 'stop' || asked === 'settings') {
    const writes = await goodWrites();
    if (writes.length > 0 && writes[writes.length - 1].value === 20) {
      if (plcFaultBetween(askedAt, Date.now())) stats.leftAt20InPlcFault++;
      else stats.leftAt20++;
    }
  }
  if (!supervising) return;
  await sleep(between(300, 1500));
  await startService();
}

// Ends the running service: SIGKILL, SIGINT or SIGTERM (graceful stops), or a
// change of its settings file (seen from inside its mount namespace).
function endService(how) {
  if (!service || endAsked !== null) return false;
  endAsked = how === 'settings' ? 'settings' : how === 'SIGKILL' ? 'kill' : 'stop';
  endAskedAt = Date.now();
  if (how === 'SIGKILL') {
    stats.kills++;
    killTimes.push(Date.now());
  }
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

// Chaos: the service ended every few seconds, a new cloud mode every few
// seconds, and (unless --link-chaos 0) every 4 to 12 s a link cut of 0.5 to
// 9 s or a restart of the PLC's OPC UA server (values kept).
let chaos = true;
// The writes of the request status the PLC took (not those it refused), from
// the `from`-th write it recorded on.
async function goodWrites(from = 0) {
  return (await request(simControl, 'GET', '/writes')).body.slice(from).filter((w) => w.status === 0);
}
// Waits (at most `ms`) for the service's next write of one of `values` to
// the request status; whether it came.
async function nextWrite(values, ms) {
  const seen = (await request(simControl, 'GET', '/writes')).body.length;
  const deadline = Date.now() + ms;
  while (chaos && Date.now() < deadline) {
    await sleep(20);
    const writes = await goodWrites(seen);
    if (writes.some((w) => values.includes(w.value))) return true;
  }
  return false;
}

// Half of the SIGKILLs are aimed at the handshake: 0 to 0.7 s after a 20,
// while the data block is read, the point made and uploaded. Half of the
// ends wait until the link has been back for 8 s, so that what a service
// does after it reconnects is seen too (not only what the next start does).
async function killer() {
  while (chaos) {
    await sleep(between(2000, 9000));
    if (random() < 0.5) while (chaos && linkFaultWithin(8000)) await sleep(100);
    const how = randomEnd();
    if (how === 'SIGKILL' && random() < 0.5 && await nextWrite([20], 3000)) await sleep(between(0, 700));
    if (chaos) endService(how);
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
async function cutLink(ms) {
  stats.linkCuts++;
  linkFaults.push([Date.now(), Date.now() + ms, Date.now() + ms + LINK_RECOVERY_MS]);
  await request(simControl, 'POST', '/cut', { ms });
}

// A cut the feeding loop makes right before the PLC's next 10: { ms, done }.
let cutBeforeTen = null;
function releaseCutBeforeTen() {
  const pending = cutBeforeTen;
  cutBeforeTen = null;
  if (pending) pending.done();
}

// Most link faults are aimed at a step of the handshake: the PLC's 10 set
// while the link is cut, the 20, the 30, the 0; the others come at any time.
async function linkBreaker() {
  while (chaos && opts.linkChaos) {
    await sleep(between(4000, 12000));
    if (!chaos) break;
    const cut = random() < 0.7;
    const ms = Math.round(between(500, 9000));
    const r = random();
    const aim = r < 0.3 ? 10 : r < 0.5 ? 20 : r < 0.65 ? 30 : r < 0.8 ? 0 : null;
    if (cut && aim === 10) {
      await new Promise((done) => { cutBeforeTen = { ms, done }; });
      continue;
    }
    if (aim !== null && aim !== 10) await nextWrite([aim], 3000);
    if (!chaos) break;
    if (cut) {
      await cutLink(ms);
    } else {
      stats.plcRestarts++;
      const from = Date.now();
      linkFaults.push([from, Infinity, Infinity]);
      await request(simControl, 'POST', '/restart', {});
      linkFaults[linkFaults.length - 1] = [from, Date.now(), Date.now() + LINK_RECOVERY_MS];
    }
  }
}
// The PLC's own answers, aimed at a step of the handshake: Bad answers to
// the next reads of the request status while it holds 10, 20 or 30 (or at
// any time), and writes of 20, 30, 40 or 0 refused once or twice, each for a
// passing reason.
async function answerBreaker() {
  const passing = ['BadWaitingForInitialData', 'BadResourceUnavailable', 'BadTooManyOperations'];
  while (chaos && opts.answerChaos) {
    await sleep(between(5000, 15000));
    if (!chaos) break;
    const status = passing[Math.floor(random() * passing.length)];
    const count = 1 + Math.floor(random() * 3);
    // While the PLC answers so, a stop may have to leave a 20 standing, as
    // in a link fault: the next start finishes the feeding.
    answerFaults.push([Date.now(), Date.now() + ANSWER_FAULT_MS]);
    if (random() < 0.5) {
      const whens = [10, 20, 30, null];
      const when = whens[Math.floor(random() * whens.length)];
      stats.badStatusReads++;
      await request(simControl, 'POST', '/faults/status-reads', { count, status, when });
    } else {
      const values = [20, 30, 40, 0];
      stats.refusedWrites++;
      await request(simControl, 'POST', '/faults/writes',
        { value: values[Math.floor(random() * values.length)], count: Math.min(count, 2), status });
    }
  }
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
// until 30 and the 0 after it, 40, or a 0 before any of them. Resolves with
// { outcome, writes }: outcome '30', '40', 'erased' (a 0 before any 30 or 40,
// with or without a 20 before it) or 'unanswered' (none of these within
// 90 s); writes are the writes seen from the 10 on.
const FEEDING_DEADLINE_MS = 90000;
async function playFeeding(amount) {
  if (cutBeforeTen) {
    await cutLink(cutBeforeTen.ms);
    releaseCutBeforeTen();
  }
  // Only the writes after the 10 answer it (a starting service may write
  // its 0 just before).
  const seen = (await request(simControl, 'POST', '/feeding',
    { materialId: 1, amount, destinationName: 'Fermenter 1', feederName: 'Feeder A' })).body.writes;
  const deadline = Date.now() + FEEDING_DEADLINE_MS;
  let writes = [];
  while (Date.now() < deadline) {
    await sleep(50);
    writes = await goodWrites(seen);
    const values = writes.map((w) => w.value);
    const answer = values.findIndex((v) => v === 30 || v === 40);
    const zero = values.indexOf(0);
    if (zero >= 0 && (answer < 0 || zero < answer)) return { outcome: 'erased', writes };
    if (answer >= 0 && values[answer] === 30) {
      // The PLC sets its next 10 only after the 0 that ends this handshake.
      if (values.indexOf(0, answer) >= 0) return { outcome: '30', writes };
      continue;
    }
    if (answer >= 0) {
      await sleep(1200);
      return { outcome: '40', writes };
    }
  }
  const values = writes.map((w) => w.value);
  return { outcome: values.includes(30) ? '30' : 'unanswered', writes };
}

// SIGKILLs that came between a feeding's first 20 and its answer (30 or 40)
// or the 0 that erased it.
function killsAfter20(writes) {
  const taken = writes.find((w) => w.value === 20);
  if (!taken) return 0;
  const end = writes.find((w) => w.time >= taken.time && [0, 30, 40].includes(w.value));
  const until = end ? end.time : Infinity;
  return killTimes.filter((t) => t > taken.time && t < until).length;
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
    '--control-port', '0', '--exit-with-parent', '--max-sessions', '6', '--max-subscriptions', '6',
    '--status-sampling-ms', '1000'], /plc-sim ready (\d+) (\d+)/, {}, () => {});
  simPort = Number(sim.match[1]);
  simControl = Number(sim.match[2]);
  await startService();

  const outcomes = { 30: [], 40: [], erased: [], unanswered: [] };
  let killedAfter20 = 0;
  const play = async (a) => {
    const { outcome, writes } = await playFeeding(a);
    outcomes[outcome].push(a);
    killedAfter20 += killsAfter20(writes);
    return outcome;
  };
  const chaosDone = Promise.all([killer(), flapper(), linkBreaker(), answerBreaker()]);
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
    await play(amount);
    // The PLC's feedings do not come back to back: a handshake the service
    // starts by itself in the pause (over the 0) shows as such.
    await sleep(between(0, 1500));
  }
  chaos = false;
  releaseCutBeforeTen();
  await chaosDone;
  await request(simControl, 'POST', '/faults/clear');
  await setCloudMode('up');

  // Two last feedings with the cloud up: the first successful upload sends the
  // whole buffer (at most 1000 points) and removes it.
  for (let tries = 0, done = 0; done < 2; tries++) {
    if (tries === 4) throw new Error('the last feedings were not answered 30 with the cloud up');
    await waitForService(60000);
    amount++;
    if (await play(amount) === '30') done++;
  }
  supervising = false;
  const last = service;
  if (last) {
    const gone = new Promise((r) => last.once('exit', r));
    endService('SIGINT');
    await gone;
  }

  // What the PLC is left with: a 10 or a 20 standing is a feeding nobody
  // finished, and so is every feeding that went unanswered.
  const status = (await request(simControl, 'GET', '/values')).body.requestStatus.value;
  const leftStanding = (status === 10 || status === 20 ? 1 : 0) + outcomes.unanswered.length;

  const lost = outcomes[30].filter((a) => !accepted.has(a));
  // A feeding at the cloud as two different points (another time or other
  // values) is doubled; the same point received again is allowed.
  const twice = [...accepted].filter(([, copies]) => new Set(copies).size > 1).map(([a]) => a);
  const repeatedSame = [...accepted].filter(([, copies]) => copies.length > new Set(copies).size).length;
  const summary = { seed: opts.seed, seconds: Math.round((Date.now() - started) / 1000),
    feedings: amount - 100000, announcedWhileDown, answered30: outcomes[30].length,
    answered40: outcomes[40].length, erased: outcomes.erased.length, leftStanding,
    finalRequestStatus: status, killedAfter20, atCloud: accepted.size, lost, twice, repeatedSame,
    linkChaos: Boolean(opts.linkChaos), answerChaos: Boolean(opts.answerChaos), ...stats };
  const failed = lost.length > 0 || twice.length > 0 || stats.unexpectedEnds.length > 0 ||
    outcomes.erased.length > 0 || leftStanding > 0 || stats.leftAt20 > 0;
  if (failed) console.log(`service output, last lines:\n${tail.join('\n')}`);
  console.log(JSON.stringify(summary));
  return failed ? 1 : 0;
}

function run() {
  opts = parseArgs(process.argv.slice(2));
  seedState = opts.seed >>> 0;
  return main();
}

// The process, request and point helpers serve the hostile-input and the
// power-cut benchmarks as well.
module.exports = { root, sleep, launch, request, acceptPoints };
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
