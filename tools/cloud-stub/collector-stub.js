#!/usr/bin/env node
// A stand-in for the remote error collector, for tests and demonstrations.
// Built-in modules only.
//
//   node collector-stub.js --port 9000 [--mode ok|stall|refuse|status]
//
// Listens on 127.0.0.1 and accepts envelopes at POST /api/<project>/envelope/.
// It records every envelope it receives (path, X-Sentry-Auth, content type,
// envelope header, item header and event) and then, depending on the mode:
//   ok      answers 200 with the event id;
//   stall   never answers (held until the mode changes, then answered 200);
//   refuse  closes the connection without an answer (nothing is recorded);
//   status  answers with the configured status and headers, for example 429
//           with Retry-After or X-Sentry-Rate-Limits.
//
// Control endpoints:
//   GET  /_stub/events  the recorded envelopes, oldest first, as JSON
//   GET  /_stub/stats   {"received": n, "answered": n, "refused": n, "held": n}
//   POST /_stub/mode    {"mode": "...", "status": 429, "headers": {...}}
// Prints "collector-stub listening on 127.0.0.1:<port>" once it accepts connections.
'use strict';

const http = require('http');

function parseArgs(argv) {
  const args = { port: 0, mode: 'ok' };
  for (let i = 2; i < argv.length; i += 2) {
    if (argv[i] === '--port') args.port = Number(argv[i + 1]);
    else if (argv[i] === '--mode') args.mode = argv[i + 1];
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  return args;
}

const args = parseArgs(process.argv);
const state = {
  mode: { mode: args.mode, status: 200, headers: {} },
  events: [],
  stats: { received: 0, answered: 0, refused: 0 },
  held: [],
};

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function sendJson(res, status, value, headers = {}) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(body);
}

// An envelope: header line, then items, each an item header line and a payload
// of the stated length (or up to the next newline when no length is given).
function parseEnvelope(buf) {
  let pos = buf.indexOf(0x0a);
  if (pos < 0) throw new Error('no envelope header line');
  const header = JSON.parse(buf.subarray(0, pos).toString('utf8'));
  const items = [];
  pos += 1;
  while (pos < buf.length) {
    const end = buf.indexOf(0x0a, pos);
    const itemHeaderEnd = end < 0 ? buf.length : end;
    const itemHeader = JSON.parse(buf.subarray(pos, itemHeaderEnd).toString('utf8'));
    pos = itemHeaderEnd + 1;
    let payloadEnd;
    if (typeof itemHeader.length === 'number') {
      payloadEnd = pos + itemHeader.length;
      if (payloadEnd > buf.length) throw new Error('item payload shorter than its length');
    } else {
      const nl = buf.indexOf(0x0a, pos);
      payloadEnd = nl < 0 ? buf.length : nl;
    }
    items.push({ header: itemHeader, payload: JSON.parse(buf.subarray(pos, payloadEnd).toString('utf8')) });
    pos = payloadEnd + 1;
  }
  return { header, items };
}

function answer(res, status, value, headers) {
  state.stats.answered += 1;
  sendJson(res, status, value, headers);
}

function releaseHeld() {
  for (const { res, id } of state.held.splice(0)) {
    if (!res.destroyed) answer(res, 200, { id });
  }
}

async function handleEnvelope(req, res) {
  if (state.mode.mode === 'refuse') {
    state.stats.refused += 1;
    req.socket.destroy();
    return;
  }
  const body = await readBody(req);
  state.stats.received += 1;
  const record = {
    path: req.url,
    auth: req.headers['x-sentry-auth'] || '',
    contentType: req.headers['content-type'] || '',
  };
  try {
    const envelope = parseEnvelope(body);
    record.header = envelope.header;
    record.items = envelope.items.map((i) => i.header);
    const event = envelope.items.find((i) => i.header.type === 'event');
    record.event = event ? event.payload : null;
  } catch (err) {
    record.error = String(err.message || err);
  }
  state.events.push(record);
  const id = record.header ? record.header.event_id : null;
  if (record.error) return answer(res, 400, { detail: record.error });
  if (!/sentry_key=[^,\s]+/.test(record.auth)) return answer(res, 401, { detail: 'missing sentry_key' });
  switch (state.mode.mode) {
    case 'stall':
      state.held.push({ res, id });
      return undefined;
    case 'status':
      return answer(res, state.mode.status, { id }, state.mode.headers);
    default:
      return answer(res, 200, { id });
  }
}

async function handle(req, res) {
  const url = req.url.split('?')[0];
  if (req.method === 'GET' && url === '/_stub/events') return sendJson(res, 200, state.events);
  if (req.method === 'GET' && url === '/_stub/stats') {
    return sendJson(res, 200, { ...state.stats, held: state.held.length });
  }
  if (req.method === 'POST' && url === '/_stub/mode') {
    const mode = JSON.parse((await readBody(req)).toString('utf8') || '{}');
    state.mode = { mode: mode.mode || 'ok', status: mode.status || 200, headers: mode.headers || {} };
    if (state.mode.mode !== 'stall') releaseHeld();
    return sendJson(res, 200, state.mode);
  }
  if (req.method === 'POST' && /^\/(.+\/)?api\/[0-9]+\/envelope\/$/.test(url)) return handleEnvelope(req, res);
  return sendJson(res, 404, { detail: 'not found' });
}

const server = http.createServer((req, res) => {
  handle(req, res).catch((err) => {
    if (!res.headersSent) sendJson(res, 500, { detail: String(err.message || err) });
  });
});
server.listen(args.port, '127.0.0.1', () => {
  console.log(`collector-stub listening on 127.0.0.1:${server.address().port}`);
});
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(0));
