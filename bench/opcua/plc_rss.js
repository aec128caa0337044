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
const fs = require('fs');
const { sleep, startPlcService, playFeeding, stopAll, threadsOf } = require('../harness');

const wanted = Number(process.argv[2] || 10000);
const idleSeconds = Number(process.argv[3] || 60);

function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (name) => Number((status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm')) || [])[1]);
  return { rss: kb('VmRSS'), hwm: kb('VmHWM'), anon: kb('RssAnon'), file: kb('RssFile'), threads: kb('Threads') };
}

const mb = (kb) => (kb / 1024).toFixed(2);

async function main() {
  let delivered = 0, feedings = 0;
  // FL_WATCHDOG_USEC=<n>: the service runs as under the unit's watchdog (its
  // notifications go to a socket nobody reads).
  const watchdog = process.env.FL_WATCHDOG_USEC
    ? { NOTIFY_SOCKET: '/run/fl-bench-no-listener', WATCHDOG_USEC: process.env.FL_WATCHDOG_USEC }
    : {};
  const service = await startPlcService({
    env: { DEBUG_MODE: '1', ...watchdog },
    onLine: (line) => {
      if (line.includes('[callback] sub=')) delivered++;
      if (/msg="?Feeding: /.test(line)) feedings++;
    },
  });
  const rows = [];
  let peakRss = 0;
  const sample = () => { const m = memory(service.pid); peakRss = Math.max(peakRss, m.rss); return m; };
  const row = (label) => {
    const m = sample();
    rows.push({ label, delivered, ...m });
    console.log(`${label.padEnd(22)} notifications ${String(delivered).padStart(6)}  RSS ${mb(m.rss)} MB ` +
      `(anon ${mb(m.anon)}, file ${mb(m.file)})  HWM ${mb(m.hwm)} MB  threads ${m.threads}`);
  };

  await sleep(2000);
  row('subscribed');
  const restBegan = threadsOf(service.pid);
  for (let s = 0; s < idleSeconds; s++) { await sleep(1000); sample(); }
  const restEnded = threadsOf(service.pid);
  row(`idle ${idleSeconds} s`);
  console.log(`threads at rest: ${restEnded.names.length} (${restEnded.names.join(', ')})`);
  console.log(`wake-ups at rest: ${((restEnded.switches - restBegan.switches) / idleSeconds).toFixed(2)} per second`);

  // Distinct values that are never 10, written a little faster than the
  // server hands them over, so every publish carries a full queue.
  const began = Date.now();
  let value = 100, nextMark = 1000, lastProgress = Date.now(), lastDelivered = delivered;
  const poll = setInterval(sample, 1000);
  while (delivered < wanted) {
    if (delivered >= nextMark) {
      row(`${nextMark} notifications`);
      nextMark += 1000;
      await playFeeding(service, { materialId: 1, amount: 100 + feedings, destinationName: 'R1', feederName: 'F1' });
      lastProgress = Date.now();
    }
    await service.control('POST', '/set', { node: 'requestStatus', type: 'UInt16', value });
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
  console.log(`peak RSS sampled every second: ${mb(peakRss)} MB; VmHWM at the end: ${mb(memory(service.pid).hwm)} MB`);
  console.log(`RSS after idle -> end: ${mb(rows[1].rss)} -> ${mb(rows[rows.length - 1].rss)} MB`);
}

main().catch((e) => { console.error(e.message); process.exitCode = 1; }).finally(stopAll);
