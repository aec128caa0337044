// Shared by the Node.js benchmarks: the local cloud stub, the PLC simulator and
// the service in PLC mode (its system paths isolated with scripts/isolated.sh,
// so it needs root), feedings played through the simulator's control
// interface, and the clean-up at the end.
'use strict';
const { spawn } = require('child_process');
const http = require('http');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.resolve(__dirname, '..');
const children = [];
let stopping = false;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts `cmd` and resolves with { child, match } once its output matches
// `readyPattern`; `onLine` (optional) sees every output line, before and after.
function start(cmd, args, readyPattern, env, onLine) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(child);
    let head = '';
    let ready = false;
    let partial = '';
    const onData = (d) => {
      if (!ready) {
        head += d;
        const m = head.match(readyPattern);
        if (m) { ready = true; head = ''; resolve({ child, match: m }); }
      }
      if (onLine) {
        const lines = (partial + d).split('\n');
        partial = lines.pop();
        for (const l of lines) onLine(l);
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => {
      if (!ready) reject(new Error(`${cmd} ended (${code}):\n${head}`));
      else if (!stopping) { console.error(`${path.basename(cmd)} ended unexpectedly (${code})`); process.exit(1); }
    });
  });
}

// One JSON request to the simulator's control interface.
function control(port, method, p, body) {
  return new Promise((resolve, reject) => {
    const data = body ? JSON.stringify(body) : '';
    const req = http.request({ host: '127.0.0.1', port, method, path: p,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => (res.statusCode === 200 ? resolve(text ? JSON.parse(text) : null)
        : reject(new Error(`${p}: ${res.statusCode} ${text}`))));
    });
    req.on('error', reject);
    req.end(data);
  });
}

// Starts the stub, the simulator and build/feeding-logger (or $FL_BINARY) in PLC mode with
// `env` added, and resolves once the service has subscribed to the request
// status: { pid, control(method, path, body) }. The isolation script and
// unshare exec the service, so the child's pid is the service's.
async function startPlcService({ env = {}, onLine } = {}) {
  const stub = await start('node', [path.join(root, 'tools/cloud-stub/cloud-stub.js'), '--port', '0'],
    /listening on (\d+)/);
  const sim = await start('node', [path.join(root, 'tools/plc-sim/plc-sim.js'), '--port', '0', '--control-port', '0'],
    /plc-sim ready (\d+) (\d+)/);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fl-bench-'));
  const service = await start(path.join(root, 'scripts/isolated.sh'),
    [dir, path.join(dir, 'wd'), '--', process.env.FL_BINARY || path.join(root, 'build/feeding-logger')], /MONITOR-START/,
    { TEST_MODE: '0', OPCUA_IP_ADDRESS: '127.0.0.1', OPCUA_PORT: sim.match[1],
      TARVO_API_CONNECTION_STRING: `http://127.0.0.1:${stub.match[1]}/v1`, TARVO_CLIENT_ID: 'bench',
      TARVO_FEEDING_LOGGER_STORAGE_PATH: path.join(dir, 'buffer'), ...env },
    onLine);
  const port = Number(sim.match[2]);
  return { pid: service.child.pid, control: (method, p, body) => control(port, method, p, body) };
}

// Starts the stub and build/feeding-logger (or $FL_BINARY) in test mode with
// `env` added, and resolves once the service has handed its first generated
// feeding to the delivery: { pid }.
async function startTestService({ env = {}, onLine } = {}) {
  const stub = await start('node', [path.join(root, 'tools/cloud-stub/cloud-stub.js'), '--port', '0'],
    /listening on (\d+)/);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fl-bench-'));
  const service = await start(path.join(root, 'scripts/isolated.sh'),
    [dir, path.join(dir, 'wd'), '--', process.env.FL_BINARY || path.join(root, 'build/feeding-logger')],
    /msg="?Feeding: /,
    { TEST_MODE: '1', TARVO_API_CONNECTION_STRING: `http://127.0.0.1:${stub.match[1]}/v1`,
      TARVO_CLIENT_ID: 'bench', TARVO_FEEDING_LOGGER_STORAGE_PATH: path.join(dir, 'buffer'), ...env },
    onLine);
  return { pid: service.child.pid };
}

// Plays one feeding and holds the 10, as the PLC does, until the service has
// answered; resolves with the answers ({value, time} each, 20, 30 and 0) and
// the times just before and just after the 10 was set.
async function playFeeding(service, fields, timeoutMs = 15000) {
  const seen = (await service.control('GET', '/writes')).length;
  const sent = Date.now();
  await service.control('POST', '/feeding', fields);
  const answered = Date.now();
  for (;;) {
    const writes = (await service.control('GET', '/writes')).slice(seen);
    const values = writes.map((w) => w.value).join(',');
    if (values === '20,30,0') return { writes, sent, answered };
    if (writes.some((w) => w.value === 40) || writes.length >= 3 || Date.now() - sent > timeoutMs) {
      throw new Error(`feeding answered ${values || 'nothing'}`);
    }
    await sleep(20);
  }
}

// Stops everything started here, the service first.
function stopAll() {
  stopping = true;
  for (const child of [...children].reverse()) child.kill('SIGINT');
}

// The process's threads by name (sorted), and the context switches of all of
// them: each sleep of a thread ends in one, so their growth over an idle time
// is the process's wake-ups.
function threadsOf(pid) {
  const names = [];
  let switches = 0;
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      names.push((status.match(/^Name:\s+(.*)$/m) || [])[1]);
      for (const key of ['voluntary_ctxt_switches', 'nonvoluntary_ctxt_switches']) {
        switches += Number((status.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm')) || [])[1] || 0);
      }
    } catch (e) { /* a thread that just ended */ }
  }
  return { names: names.sort(), switches };
}

module.exports = { root, sleep, startPlcService, startTestService, playFeeding, stopAll, threadsOf };
