'use strict';
// A JSON-RPC proxy in front of the development node that can refuse chosen
// methods, so a test can make the node fail one question of the relay's
// while the others go through:
//
//   node e2e/ops_rpc_proxy.js <upstream URL>    prints "listening <port>"
//   POST /__fail ["eth_gasPrice", ...]          refuse these from now on
//                                               ([] refuses none)
//   POST /__reset true                          reset every connection that
//                                               brings a request (false: stop)
//   POST /__counts                              {"method": requests so far}
//
// A refused request gets a JSON-RPC error object; everything else is passed
// on unchanged, whatever the path (a hosted node's "/v3/<key>" too). Batches
// count each of their calls. Ends on SIGTERM or when standard input closes.
const http = require('http');

const upstream = new URL(process.argv[2]);
let failing = new Set();
let resetting = false;
const counts = {};

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    if (req.url === '/__fail') {
      failing = new Set(JSON.parse(body.toString('utf8')));
      res.end('{}');
      return;
    }
    if (req.url === '/__reset') {
      resetting = JSON.parse(body.toString('utf8')) === true;
      res.end('{}');
      return;
    }
    if (req.url === '/__counts') {
      res.end(JSON.stringify(counts));
      return;
    }
    let msg = null;
    try {
      msg = JSON.parse(body.toString('utf8'));
    } catch (_) {}
    for (const m of Array.isArray(msg) ? msg : [msg]) {
      if (m && typeof m.method === 'string') counts[m.method] = (counts[m.method] || 0) + 1;
    }
    if (resetting) {
      req.socket.resetAndDestroy();
      return;
    }
    if (msg && !Array.isArray(msg) && failing.has(msg.method)) {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ jsonrpc: '2.0', id: msg.id, error: { code: -32000, message: `proxy refuses ${msg.method}` } }));
      return;
    }
    const up = http.request(upstream, { method: 'POST', headers: { 'Content-Type': 'application/json' } }, (ur) => {
      res.writeHead(ur.statusCode, { 'Content-Type': ur.headers['content-type'] || 'application/json' });
      ur.pipe(res);
    });
    up.on('error', (e) => {
      res.writeHead(502);
      res.end(String(e));
    });
    up.end(body);
  });
});

server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
process.on('SIGTERM', () => process.exit(0));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
