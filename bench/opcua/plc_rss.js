#!/usr/bin/env node
// Resident memory of the service in PLC mode against the PLC simulator and the
// local cloud stub: connected and subscribed to the request status, idle for a
// while (default 60 s), then while the request status changes until the
// subscription has delivered N notifications (default 10000) to the callback.
// Every 1000 notifications one real feeding is played as well (held at 10
// until the service answers, as the PLC does), so the handshake, the upload
// and the status writes run in between.
//
//   node bench/opcua/plc_rss.js [notifications=10000] [idle-seconds=60]
//
// The subscription asks for queue size 10 and a 1 s publishing interval, so the
// server hands over at most about 10 changes of the one node per second: 10000
// notifications take roughly 17 minutes. The service runs with DEBUG_MODE=1 so
// that every delivered notification shows as a "[callback]" line; its system
// paths are isolated (scripts/isolated.sh, needs root).
'use strict';
const { spawn } = require('child_process');
const http = require('http');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.resolve(__dirname, '../..');
const wanted = Number(process.argv[2] || 10000);
const idleSeconds = Number(process.argv[3] || 60);
const children = [];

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

function memory(pid) {
  const kb = (name) => Number((fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${name}:\\s+(\\d+)`, 'm')) || [])[1]);
  return { rss: kb('VmRSS'), hwm: kb('VmHWM'), anon: kb('RssAnon'), file: kb('RssFile'), threads: kb('Threads') };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mb = (kb) => (kb / 1024).toFixed(2);
let stopping = false;

async function main() {
  let delivered = 0, feedings = 0;
  const stub = await start('node', [path.join(root, 'tools/cloud-stub/cloud-stub.js'), '--port', '0'], /listening on (\d+)/);
  const sim = await start('node', [path.join(root, 'tools/plc-sim/plc-sim.js'), '--port', '0', '--control-port', '0'],
    /plc-sim ready (\d+) (\d+)/);
  const simPort = sim.match[1], ctl = Number(sim.match[2]);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fl-plc-rss-'));
  // isolated.sh and unshare exec the service, so the child's pid is the service's.
  const service = await start(path.join(root, 'scripts/isolated.sh'),
    [dir, path.join(dir, 'wd'), '--', path.join(root, 'build/feeding-logger')], /MONITOR-START/,
    { TEST_MODE: '0', DEBUG_MODE: '1', OPCUA_IP_ADDRESS: '127.0.0.1', OPCUA_PORT: simPort,
      TARVO_API_CONNECTION_STRING: `http://127.0.0.1:${stub.match[1]}/v1`, TARVO_CLIENT_ID: 'bench',
      TARVO_FEEDING_LOGGER_STORAGE_PATH: path.join(dir, 'buffer') },
    (line) => {
      if (line.includes('[callback] sub=')) delivered++;
      if (/msg="?Feeding: /.test(line)) feedings++;
    });
  const pid = service.child.pid;
  const rows = [];
  let peakRss = 0;
  const sample = () => { const m = memory(pid); peakRss = Math.max(peakRss, m.rss); return m; };
  const row = (label) => { const m = sample(); rows.push({ label, delivered, ...m }); console.log(
    `${label.padEnd(22)} notifications ${String(delivered).padStart(6)}  RSS ${mb(m.rss)} MB (anon ${mb(m.anon)}, file ${mb(m.file)})  HWM ${mb(m.hwm)} MB  threads ${m.threads}`); };

  await sleep(2000);
  row('subscribed');
  for (let s = 0; s < idleSeconds; s++) { await sleep(1000); sample(); }
  row(`idle ${idleSeconds} s`);

  // Distinct values that are never 10, written a little faster than the
  // server hands them over, so every publish carries a full queue.
  const began = Date.now();
  let value = 100, nextMark = 1000, lastProgress = Date.now(), lastDelivered = delivered;
  const poll = setInterval(sample, 1000);
  while (delivered < wanted) {
    if (delivered >= nextMark) {
      row(`${nextMark} notifications`);
      nextMark += 1000;
      // Like the PLC, hold the 10 until the service has answered 20, 30, 0.
      const seen = (await control(ctl, 'GET', '/writes')).length;
      await control(ctl, 'POST', '/feeding', { materialId: 1, amount: 100 + feedings, destinationName: 'R1', feederName: 'F1' });
      const asked = Date.now();
      for (;;) {
        const answers = (await control(ctl, 'GET', '/writes')).slice(seen).map((w) => w.value);
        if (answers.join(',') === '20,30,0') break;
        if (answers.includes(40) || Date.now() - asked > 15000) throw new Error(`feeding answered ${answers}`);
        await sleep(50);
      }
      lastProgress = Date.now();
    }
    await control(ctl, 'POST', '/set', { node: 'requestStatus', type: 'UInt16', value });
    value = value >= 60000 ? 100 : value + 1;
    await sleep(80);
    if (delivered !== lastDelivered) { lastDelivered = delivered; lastProgress = Date.now(); }
    if (Date.now() - lastProgress > 60000) throw new Error(`no notification for 60 s (at ${delivered})`);
  }
  clearInterval(poll);
  row(`${delivered} notifications`);
  const seconds = (Date.now() - began) / 1000;
  console.log(`\n${delivered} notifications in ${seconds.toFixed(0)} s (${(delivered / seconds).toFixed(1)}/s), ` +
    `${feedings} feedings handed to delivery`);
  console.log(`peak RSS sampled every second: ${mb(peakRss)} MB; VmHWM at the end: ${mb(memory(pid).hwm)} MB`);
  console.log(`RSS after idle -> end: ${mb(rows[1].rss)} -> ${mb(rows[rows.length - 1].rss)} MB`);
}

main().catch((e) => { console.error(e.message); process.exitCode = 1; })
  .finally(() => { stopping = true; for (const c of children.reverse()) c.kill('SIGINT'); });
