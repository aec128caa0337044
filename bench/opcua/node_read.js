#!/usr/bin/env node
// The reference side of opcua_read_bench: node-opcua's client reads the
// 4-node feeding data block `count` times in a row over one session (after
// `warmup` reads) and prints the round-trip times and the process's CPU time
// per read as "node_read <json>"
// (node-opcua prints its own notices on standard output too).
//
//   node node_read.js <endpoint> <count> <warmup>
//
// node-opcua is taken from tools/plc-sim/node_modules (NODE_PATH).
"use strict";
const { OPCUAClient, AttributeIds, MessageSecurityMode, SecurityPolicy } =
  require("node-opcua");

const [endpoint, countText, warmupText] = process.argv.slice(2);
const count = Number(countText);
const warmup = Number(warmupText);
const nodes = ["materialId", "amount", "destinationName", "feederName"].map((m) => ({
  nodeId: `ns=3;s="LogFeedingData"."${m}"`,
  attributeId: AttributeIds.Value,
}));

async function main() {
  const client = OPCUAClient.create({
    endpointMustExist: false,
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    connectionStrategy: { maxRetry: 0 },
  });
  await client.connect(endpoint);
  const session = await client.createSession();
  const times = [];
  let cpu = null;
  for (let i = 0; i < warmup + count; i++) {
    if (i === warmup) cpu = process.cpuUsage();
    const start = process.hrtime.bigint();
    const values = await session.read(nodes, 0);  // max age 0, both time stamps, as ours
    const took = Number(process.hrtime.bigint() - start) / 1000;
    if (values.length !== 4 || !values[0].statusCode.isGood()) throw new Error("read failed");
    if (i >= warmup) times.push(took);
  }
  const used = process.cpuUsage(cpu);
  await session.close();
  await client.disconnect();
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  console.log(`node_read ${JSON.stringify({ n: times.length, median_us: at(0.5), p90_us: at(0.9), min_us: times[0],
    cpu_us_per_read: (used.user + used.system) / count })}`);
}

main().catch((e) => {
  console.error(`node_read: ${e.message}`);
  process.exit(1);
});
