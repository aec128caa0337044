#!/usr/bin/env node
// The service's threads at rest: started against the local cloud stub (and,
// in PLC mode, the PLC simulator), left alone for a while (default 30 s),
// then its threads by name and its wake-ups (context switches of all its
// threads) per second over that time. Test mode plays its own feeding every
// 5 s, so its wake-ups count those feedings too. System paths are isolated
// (scripts/isolated.sh, needs root).
//
//   node bench/app/threads_at_rest.js [plc|test] [seconds=30]
//
// FL_WATCHDOG_USEC=<n> runs the service as under the unit's watchdog.
'use strict';
const { sleep, startPlcService, startTestService, stopAll, threadsOf } = require('../harness');

const mode = process.argv[2] || 'plc';
const seconds = Number(process.argv[3] || 30);

async function main() {
  const watchdog = process.env.FL_WATCHDOG_USEC
    ? { NOTIFY_SOCKET: '/run/fl-bench-no-listener', WATCHDOG_USEC: process.env.FL_WATCHDOG_USEC }
    : {};
  const start = mode === 'test' ? startTestService : startPlcService;
  const service = await start({ env: watchdog });
  await sleep(2000);
  const began = threadsOf(service.pid);
  await sleep(seconds * 1000);
  const ended = threadsOf(service.pid);
  console.log(`${mode} mode, threads at rest: ${ended.names.length} (${ended.names.join(', ')})`);
  console.log(`wake-ups at rest: ${((ended.switches - began.switches) / seconds).toFixed(2)} per second`);
}

main().catch((e) => { console.error(e.message); process.exitCode = 1; }).finally(stopAll);
