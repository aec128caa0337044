#!/usr/bin/env node
// Power cuts of an emulated gateway (driven by powercut.sh, which makes the
// machine, the package and the first job). The gateway's disk is a qcow2
// overlay opened with cache=writeback: the emulator is killed with SIGKILL
// at a chosen instant of a feeding's handshake, so that whatever the guest
// had written but not yet synced (its page cache) is gone, as in a power
// cut; then the machine boots again from the same disk and the service,
// started by systemd, must finish that feeding.
//
// Instants, each aimed at a step the PLC simulator and the cloud stub see:
//   after20  the PLC holds the service's 20 (the data block is being read
//            and kept, the point made and sent);
//   upload   the cloud stub holds the point's upload unanswered (a rule that
//            hangs it once);
//   after30  the PLC holds the 30 (the 0 follows 100 ms later: a cut that
//            comes after the 0 is told as such and tried again).
// A feeding ends "finished once" when the PLC saw it answered 30 and then
// 0, the request status is 0 again, and the cloud accepted its point, every
// accepted copy the same point (same time and values; a copy sent again
// after the cut is allowed, a second, different point is not).
//
//   node bench/emulated/powercut.js --arch A --work DIR --disk QCOW2 --job TAR [--rounds N]
// The last line is a JSON summary; the exit status is 1 when a feeding was
// lost, doubled or left standing.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const { root, sleep, launch, request, acceptPoints } = require('../../tests/e2e/durability_run.js');

const CLIENT_ID = 'powercut';

const opts = { rounds: 2 };
for (let i = 2; i + 1 < process.argv.length; i += 2) {
  opts[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
}
opts.rounds = Number(opts.rounds);
// Every line says what goes on; a wait says so at least every 20 s.
let lastLine = Date.now();
let phase = 'starting';
let phaseStart = Date.now();
const log = (s) => { console.log(`powercut: ${s}`); lastLine = Date.now(); };
setInterval(() => {
  if (Date.now() - lastLine >= 20000) log(`  ... ${phase}: ${Math.round((Date.now() - phaseStart) / 1000)} s`);
}, 1000).unref();

// The cloud: every accepted copy of every point, by amount (unique per
// feeding). Only the stub's success answers print "livedata <id>: <body>".
const accepted = new Map();
const onStubLine = (line) => acceptPoints(accepted, CLIENT_ID, line);

let stubPort = 0; let simPort = 0; let simControl = 0;
const children = [];

// One boot of the machine from the disk, with or without a job; resolves
// at once with the emulator's pid (read from the pid file) and the promise
// of its end.
let bootCount = 0;
async function boot(job) {
  bootCount++;
  const pidfile = path.join(opts.work, `qemu-${bootCount}.pid`);
  const console_ = path.join(opts.work, `console-${bootCount}.log`);
  const script = `source "${root}/scripts/cross/lib.sh"; source "${root}/scripts/emulated/machine.sh";
    FL_BOOT_PIDFILE="${pidfile}" fl_boot "${opts.arch}" system "${job || ''}" "${console_}" "${opts.disk}" \
      10.0.2.100:4840=${simPort} 10.0.2.101:8080=${stubPort} 10.0.2.102:8088=${simControl}`;
  const child = spawn('bash', ['-c', script], { stdio: ['ignore', 'inherit', 'inherit'] });
  const ended = new Promise((r) => child.once('exit', r));
  for (let i = 0; i < 100 && !fs.existsSync(pidfile); i++) await sleep(50);
  const pid = Number(fs.readFileSync(pidfile, 'utf8'));
  running = { pid, ended, console: console_, started: Date.now() };
  return running;
}

let running = null;  // the machine that runs now, killed on the way out
// The guest's never-synced counter (guest-powercut.sh): the last value a
// console showed as written, and the value a boot found kept on the disk.
const consoleText = (m) => (fs.existsSync(m.console) ? fs.readFileSync(m.console, 'utf8') : '');
function counter(m, what) {
  const all = [...consoleText(m).matchAll(new RegExp(`FL-STEP counter ${what} (\\d+)`, 'g'))];
  return all.length ? Number(all[all.length - 1][1]) : null;
}
const unsyncedLost = [];  // per cut: counter values written before the cut that the disk lost
let lastWritten = null;
async function cut(machine) {
  process.kill(machine.pid, 'SIGKILL');
  await machine.ended;
  running = null;
  lastWritten = counter(machine, 'written');
}

async function waitFor(what, seconds, pollMs, test) {
  phase = `waiting for ${what}`;
  phaseStart = Date.now();
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const v = await test();
    if (v) return v;
    if (Date.now() > end) throw new Error(`${what}: not within ${seconds} s`);
    await sleep(pollMs);
  }
}

const writesSince = async (index) => (await request(simControl, 'GET', '/writes')).body.slice(index);
const requestStatus = async () => (await request(simControl, 'GET', '/values')).body.requestStatus.value;

async function main() {
  const stub = await launch('node', [path.join(root, 'tools/cloud-stub/cloud-stub.js'), '--port', '0'],
    /listening on (\d+)/, {}, onStubLine);
  children.push(stub.child);
  stubPort = Number(stub.match[1]);
  const sim = await launch('node', [path.join(root, 'tools/plc-sim/plc-sim.js'), '--port', '0',
    '--control-port', '0'], /^plc-sim ready (\d+) (\d+)/, {}, () => {});
  children.push(sim.child);
  simPort = Number(sim.match[1]); simControl = Number(sim.match[2]);

  log(`first boot: the package installed and set to the PLC (job ${path.basename(opts.job)})`);
  let machine = await boot(opts.job);
  await waitFor('the job\'s "ready"', 1800, 500, () =>
    fs.existsSync(machine.console) && /FL-STEP ready/.test(fs.readFileSync(machine.console, 'utf8')));
  log(`ready after ${Math.round((Date.now() - machine.started) / 1000)} s`);

  const feedings = [];
  const plan = [];
  for (let r = 0; r < opts.rounds; r++) plan.push('after20', 'upload', 'after30');
  let amount = 50000;
  const recoveries = [];
  for (const instant of plan) {
    for (let attempt = 0; attempt < 4; attempt++) {
      amount++;
      const feeding = { amount, instant, cutAt: null };
      feedings.push(feeding);
      if (instant === 'upload') {
        await request(stubPort, 'POST', '/_control/respond',
          { method: 'POST', pathPrefix: '/v1/livedata', bodyContains: `"value":${amount}`, hang: true, times: 1 });
      }
      const index = (await request(simControl, 'POST', '/feeding',
        { materialId: 12, amount, destinationName: 'Fermenter 1', feederName: 'Feeder A' })).body.writes;
      await waitFor(`${instant} of ${amount}`, 300, 10, async () => {
        if (instant === 'upload') {
          const reqs = (await request(stubPort, 'GET', '/_control/requests')).body;
          return reqs.some((q) => q.method === 'POST' && String(q.body).includes(`"value":${amount}`));
        }
        const want = instant === 'after20' ? 20 : 30;
        return (await writesSince(index)).some((w) => w.value === want);
      });
      await cut(machine);
      const seen = (await writesSince(index)).map((w) => w.value);
      feeding.cutAt = seen.join(' ') || 'no write';
      log(`${amount}: power cut ${instant}, the PLC had seen: ${feeding.cutAt}`);
      const cutStart = Date.now();
      machine = await boot(null);
      // Finished: answered 30 then 0 after the cut, the request status back at 0.
      await waitFor(`the end of ${amount} after the cut`, 900, 200, async () => {
        const values = (await writesSince(index)).map((w) => w.value).join(' ');
        return /30 0$/.test(values) && (await requestStatus()) === 0;
      });
      recoveries.push(Math.round((Date.now() - cutStart) / 1000));
      const kept = counter(machine, 'kept');
      if (lastWritten !== null && kept !== null) unsyncedLost.push(Math.max(0, lastWritten - kept));
      log(`${amount}: finished ${recoveries[recoveries.length - 1]} s after the cut ` +
        `(writes ${(await writesSince(index)).map((w) => w.value).join(' ')})`);
      await request(stubPort, 'DELETE', '/_control/respond');
      // After the 30 a cut may come after the 0 already: then try again.
      if (instant !== 'after30' || /30$/.test(feeding.cutAt)) break;
      feeding.instant = 'after0';
    }
  }
  await sleep(2000);
  await cut(machine);

  const lost = []; const twice = []; let repeatedSame = 0;
  for (const f of feedings) {
    const copies = accepted.get(f.amount) || [];
    if (copies.length === 0) lost.push(f.amount);
    else if (new Set(copies).size > 1) twice.push(f.amount);
    else if (copies.length > 1) repeatedSame++;
  }
  const byInstant = {};
  for (const f of feedings) byInstant[f.instant] = (byInstant[f.instant] || 0) + 1;
  const summary = { arch: opts.arch, cuts: feedings.length, byInstant, feedings: feedings.length,
    atCloud: feedings.filter((f) => accepted.has(f.amount)).length, lost, twice, repeatedSame,
    finalRequestStatus: await requestStatus(), secondsToFinish: recoveries,
    // at least this many never-synced counter lines (0.2 s each) were lost at each cut
    unsyncedLost,
    cutAt: feedings.map((f) => `${f.instant}: ${f.cutAt}`) };
  console.log(JSON.stringify(summary));
  return lost.length === 0 && twice.length === 0 && summary.finalRequestStatus === 0 ? 0 : 1;
}

main().then((code) => {
  for (const c of children) c.kill('SIGTERM');
  process.exit(code);
}, (err) => {
  console.error(`powercut: ${err.message}`);
  if (running) process.kill(running.pid, 'SIGKILL');
  for (const c of children) c.kill('SIGTERM');
  process.exit(1);
});
