'use strict';
// The frame every e2e driver script shares: one JSON command on standard
// input, named by its "op"; its answer as one JSON document on standard
// output. A failure is answered as {driverError: text} with status 0, so the
// C++ side reports the script's own reason instead of a bare exit status.

const fs = require('fs');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A value with its big integers as decimal strings, ready for JSON.
const plain = (v) => JSON.parse(JSON.stringify(v, (_, x) => (typeof x === 'bigint' ? x.toString() : x)));

// One HTTP request; the status, the headers (lower-case names) and the body
// as text.
async function http({ url, method, path: p, body }) {
  const res = await fetch(new URL(p, url), { method, body: body === undefined ? undefined : body });
  const headers = {};
  res.headers.forEach((v, k) => (headers[k] = v));
  return { status: res.status, headers, body: await res.text() };
}

// Reads the command, runs ops[command.op] and prints its answer. An "info"
// given as a file name is read as the development chain's info.json.
// Leaves at once after printing (writes to a pipe are synchronous on Linux):
// the client's idle keep-alive connections would otherwise hold the process.
function runDriver(ops) {
  (async () => {
    let out;
    try {
      const cmd = JSON.parse(fs.readFileSync(0, 'utf8'));
      const op = ops[cmd.op];
      if (!op) throw new Error(`unknown op ${cmd.op}`);
      if (typeof cmd.info === 'string') cmd.info = JSON.parse(fs.readFileSync(cmd.info, 'utf8'));
      out = await op(cmd);
    } catch (e) {
      out = { driverError: String(e && e.stack ? e.stack : e) };
    }
    process.stdout.write(JSON.stringify(out));
    process.exit(0);
  })();
}

module.exports = { sleep, plain, http, runDriver };
