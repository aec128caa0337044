#!/usr/bin/env node
// Handshake overhead against the PLC simulator and the local cloud stub, median
// over N feedings; the service runs in PLC mode with its system paths isolated.
//
//   node bench/intake/handshake_overhead.js [feedings=20]
//
// Two figures:
// - own overhead: from the service's 20 to its final 0, minus the mandated
//   500 + 100 ms that lie between them: the read of the data block, the check,
//   the handler (naming, point, upload to the stub) and the three writes. The
//   20 itself follows the notification by the mandated 500 ms.
// - 10 to 0 minus all waits (1100 ms): adds the time the server takes to
//   report the 10, which the 1 s publishing interval of the subscription
//   dominates (0 to 1000 ms, about 500 ms on average).
'use strict';
const { spawn } = require('child_process');
const http = require('http');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.resolve(__dirname, '../..');
const feedings = Number(process.argv[2] || 20);
const children = [];

function start(cmd, args, readyPattern, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(child);
    let out = '';
    const onData = (d) => {
      out += d;
      const m = out.match(readyPattern);
      if (m) resolve(m);
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', () => reject(new Error(`${cmd} ended:\n${out}`)));
  });
}

function control(port, method, p, body) {
  return new Promise((resolve, reject) => {
    const data = body ? JSON.stringify(body) : '';
    const req = http.request({ host: '127.0.0.1', port, method, path: p,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve(text ? JSON.parse(text) : null));
    });
    req.on('error', reject);
    req.end(data);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };

async function main() {
  const stub = await start('node', [path.join(root, 'tools/cloud-stub/cloud-stub.js'), '--port', '0'], /listening on (\d+)/);
  const sim = await start('node', [path.join(root, 'tools/plc-sim/plc-sim.js'), '--port', '0', '--control-port', '0'],
    /plc-sim ready (\d+) (\d+)/);
  const simPort = sim[1], ctl = Number(sim[2]);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fl-hs-bench-'));
  await start(path.join(root, 'scripts/isolated.sh'), [dir, path.join(dir, 'wd'), '--', path.join(root, 'build/feeding-logger')],
    /MONITOR-START/, { TEST_MODE: '0', OPCUA_IP_ADDRESS: '127.0.0.1', OPCUA_PORT: simPort,
      TARVO_API_CONNECTION_STRING: `http://127.0.0.1:${stub[1]}/v1`, TARVO_CLIENT_ID: 'bench' });
  await sleep(1500);

  const own = [], total = [];
  for (let i = 0; i < feedings; i++) {
    const seen = (await control(ctl, 'GET', '/writes')).length;
    const sent = Date.now();
    await control(ctl, 'POST', '/feeding', { materialId: 1, amount: 100 + i, destinationName: 'R1', feederName: 'F1' });
    const answered = Date.now();
    let writes;
    for (;;) {
      writes = (await control(ctl, 'GET', '/writes')).slice(seen);
      if (writes.length >= 3 && writes[writes.length - 1].value === 0) break;
      await sleep(20);
    }
    if (writes.map((w) => w.value).join(',') !== '20,30,0') throw new Error(`unexpected writes ${JSON.stringify(writes)}`);
    const [twenty, , zero] = writes.map((w) => w.time);
    own.push(zero - twenty - 600);
    total.push(zero - (sent + answered) / 2 - 1100);
    await sleep(300);
  }
  console.log(`feedings: ${feedings}`);
  console.log(`own overhead (20 -> 0 minus 600 ms): median ${median(own)} ms, min ${Math.min(...own)} ms, max ${Math.max(...own)} ms`);
  console.log(`10 -> 0 minus 1100 ms (includes the publishing interval): median ${median(total)} ms`);
}

main().catch((e) => { console.error(e.message); process.exitCode = 1; })
  .finally(() => { for (const c of children) c.kill('SIGINT'); });
