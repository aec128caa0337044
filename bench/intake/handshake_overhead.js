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
const { sleep, startPlcService, playFeeding, stopAll } = require('../harness');

const feedings = Number(process.argv[2] || 20);
const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };

async function main() {
  const service = await startPlcService();
  await sleep(1500);

  const own = [], total = [];
  for (let i = 0; i < feedings; i++) {
    const { writes, sent, answered } = await playFeeding(service,
      { materialId: 1, amount: 100 + i, destinationName: 'R1', feederName: 'F1' });
    const [twenty, , zero] = writes.map((w) => w.time);
    own.push(zero - twenty - 600);
    total.push(zero - (sent + answered) / 2 - 1100);
    await sleep(300);
  }
  console.log(`feedings: ${feedings}`);
  console.log(`own overhead (20 -> 0 minus 600 ms): median ${median(own)} ms, min ${Math.min(...own)} ms, max ${Math.max(...own)} ms`);
  console.log(`10 -> 0 minus 1100 ms (includes the publishing interval): median ${median(total)} ms`);
}

main().catch((e) => { console.error(e.message); process.exitCode = 1; }).finally(stopAll);
