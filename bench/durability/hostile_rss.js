#!/usr/bin/env node
// Peak resident memory and times of the service fed hostile input: huge or
// deeply nested settings and node map files, a huge substrate list file, and
// cloud answers that are huge, endless or gzip bombs (for the upload and for
// the substrate-list synchronisation). Each case starts a fresh service in PLC
// mode (isolated with scripts/isolated.sh, so it needs root) under
// /usr/bin/time, plays one feeding where the service gets that far, stops it
// with SIGINT and prints one line:
//   <case>  start <ms>  feeding <answer> in <ms>  peak <MB>
//
//   node bench/durability/hostile_rss.js [case-name-part]
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { root, sleep, launch, request } = require('../../tests/e2e/durability_run.js');

const MB = 1000 * 1000;

// `count` lines made by `line(i)`, as one text.
function lines(count, line) {
  const parts = [];
  for (let i = 0; i < count; i++) parts.push(line(i));
  return parts.join('');
}

// Each case: files to put into the isolated system directories, or one cloud
// rule (applied once), and extra settings.
const cases = [
  { name: 'settings 50 MB, 4.1 M keys',
    files: { '/etc/tarvo-gateway/logger-config.yaml': () => lines(4100000, (i) => `k${i}: ${i % 10}\n`) } },
  { name: 'settings nested 60 K deep',
    files: { '/etc/tarvo-gateway/logger-config.yaml': () => 'x: ' + '['.repeat(60000) } },
  { name: 'node map 50 MB, 4.1 M keys',
    files: { '/etc/tarvo-gateway/feeding-logger-nodes.yaml':
      () => 'LogFeedingNode:\n' + lines(4100000, (i) => `  k${i}: ${i % 10}\n`) } },
  { name: 'node map nested 60 K deep',
    files: { '/etc/tarvo-gateway/feeding-logger-nodes.yaml': () => 'LogFeedingNode: ' + '['.repeat(60000) } },
  { name: 'substrate list 50 MB',
    files: { '/var/lib/tarvo-gateway/substrate_list.csv':
      () => 'id;title;titleGerman;titleEnglish\n' + lines(1250000, (i) => `${i};Substrate ${i};Substrat ${i};S ${i}\n`) } },
  { name: 'substrate list 512 KiB of empty records',
    files: { '/var/lib/tarvo-gateway/substrate_list.csv':
      () => 'id;title;titleGerman;titleEnglish\n' + lines((512 * 1024 - 34) / 4 - 1, () => ';;;\n') } },
  { name: 'upload answer 300 MB', rule: { method: 'POST', bodyBytes: 300 * MB } },
  { name: 'upload answer endless chunked', rule: { method: 'POST', endless: true } },
  { name: 'upload answer gzip bomb 1 MB -> 1 GiB', rule: { method: 'POST', gzipBytes: 2 ** 30 } },
  { name: 'substrate list answer gzip bomb 1 MB -> 1 GiB', rule: { method: 'GET', gzipBytes: 2 ** 30 },
    env: { SYNC_SUBSTRATELIST: '1' } },
];

// The service's pid: the child of /usr/bin/time (isolated.sh execs into it).
function childOf(pid) {
  const text = fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim();
  return Number(text.split(' ')[0]);
}

async function runCase(c, stubPort, sim) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fl-hostile-'));
  let prepare = '';
  for (const [target, make] of Object.entries(c.files || {})) {
    const file = path.join(dir, path.basename(target));
    fs.writeFileSync(file, make());
    prepare += `mkdir -p ${path.dirname(target)} && cp ${file} ${target}\n`;
  }
  fs.writeFileSync(path.join(dir, 'prepare.sh'), prepare);
  await request(stubPort, 'DELETE', '/_control/respond');
  if (c.rule) await request(stubPort, 'POST', '/_control/respond', { ...c.rule, times: 1 });

  let peak = null;
  let ended = false;
  const t0 = Date.now();
  const output = [];
  const started = launch('/usr/bin/time', ['-f', 'peak-rss-kb %M',
    path.join(root, 'scripts/isolated.sh'), dir, path.join(dir, 'wd'), '--', path.join(root, 'build/feeding-logger')],
  /MONITOR-START|peak-rss-kb/, { TEST_MODE: '0', OPCUA_IP_ADDRESS: '127.0.0.1', OPCUA_PORT: String(sim.port),
    TARVO_API_CONNECTION_STRING: `http://127.0.0.1:${stubPort}/v1`, TARVO_CLIENT_ID: 'hostile',
    TARVO_FEEDING_LOGGER_STORAGE_PATH: path.join(dir, 'buffer'), ...(c.env || {}) },
  (line) => {
    output.push(line);
    const m = line.match(/peak-rss-kb (\d+)/);
    if (m) { peak = Number(m[1]) / 1024; ended = true; }
  });
  const { child } = await started;
  const startMs = Date.now() - t0;
  let feeding = 'none (service ended at start)';
  if (!ended) {
    await sleep(1500);  // the first 0 settles
    const seen = (await request(sim.control, 'GET', '/writes')).body.length;
    const t1 = Date.now();
    await request(sim.control, 'POST', '/feeding',
      { materialId: 7, amount: 1500, destinationName: 'Fermenter 1', feederName: 'Feeder A' });
    let values = [];
    while (!values.includes(30) && !values.includes(40) && Date.now() - t1 < 120000) {
      await sleep(20);
      values = (await request(sim.control, 'GET', '/writes')).body.slice(seen).map((w) => w.value);
    }
    feeding = `${values.join(',')} in ${Date.now() - t1} ms`;
    process.kill(childOf(child.pid), 'SIGINT');
  }
  while (peak === null) await sleep(50);
  const named = output.find((l) => /Error reading|error loading|larger than|Error while syncing/.test(l));
  console.log(`${c.name.padEnd(48)} start ${String(startMs).padStart(6)} ms  feeding ${feeding}` +
    `  peak ${peak.toFixed(1)} MB${named ? `\n    ${named.slice(0, 200)}` : ''}`);
  fs.rmSync(dir, { recursive: true, force: true });
}

async function main() {
  const filter = process.argv[2] || '';
  const stub = await launch('node', [path.join(root, 'tools/cloud-stub/cloud-stub.js'), '--port', '0'],
    /listening on (\d+)/, {}, () => {});
  const simProc = await launch('node', [path.join(root, 'tools/plc-sim/plc-sim.js'), '--port', '0',
    '--control-port', '0', '--exit-with-parent'], /plc-sim ready (\d+) (\d+)/, {}, () => {});
  const sim = { port: Number(simProc.match[1]), control: Number(simProc.match[2]) };
  for (const c of cases.filter((x) => x.name.includes(filter))) {
    await runCase(c, Number(stub.match[1]), sim);
  }
  stub.child.kill('SIGTERM');
  simProc.child.kill('SIGTERM');
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
