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
//   POST /__limits {"maxLogRange": N, "every429": M}
//                                               refuse eth_getLogs over more
//                                               than N blocks, as hosted nodes
//                                               do, and answer every M-th
//                                               request with HTTP 429 (0: off)
//   GET /__stats                                {"requests", "rangeRefusals",
//                                               "tooMany"}
//
// A refused request gets a JSON-RPC error object; everything else is passed
// on unchanged, whatever the path (a hosted node's "/v3/<key>" too). Batches
// count each of their calls. Ends on SIGTERM or when standard input closes.
const http = require('http');

const upstream = new URL(process.argv[2]);
let failing = new Set();
let resetting = false;
const counts = {};
let limits = { maxLogRange: 0, every429: 0 };
const stats = { requests: 0, rangeRefusals: 0, tooMany: 0 };

function forward(body, cb) {
  const up = http.request(upstream, { method: 'POST', headers: { 'Content-Type': 'application/json' } }, (ur) => {
    const parts = [];
    ur.on('data', (c) => parts.push(c));
    ur.on('end', () => cb(null, Buffer.concat(parts)));
  });
  up.on('error', (e) => cb(e));
  up.end(body);
}

// The block range of an eth_getLogs filter, "latest" resolved at the node.
function logRange(filter, cb) {
  const number = (tag, latest) => (tag === undefined || tag === null ? null : tag === 'latest' || tag === 'pending' ? latest : Number(BigInt(tag)));
  forward(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'eth_blockNumber', params: [] }), (err, data) => {
    if (err) return cb(err);
    const latest = Number(BigInt(JSON.parse(data.toString('utf8')).result));
    const from = number(filter.fromBlock, latest) ?? 0;
    const to = number(filter.toBlock, latest) ?? latest;
    cb(null, to - from + 1);
  });
}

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
    if (req.url === '/__limits') {
      limits = { ...limits, ...JSON.parse(body.toString('utf8')) };
      res.end('{}');
      return;
    }
    if (req.url === '/__stats') {
      res.end(JSON.stringify(stats));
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
    stats.requests++;
    if (limits.every429 > 0 && stats.requests % limits.every429 === 0) {
      stats.tooMany++;
      res.writeHead(429, { 'Content-Type': 'text/plain' });
      res.end('Too Many Requests');
      return;
    }
    if (msg && !Array.isArray(msg) && failing.has(msg.method)) {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ jsonrpc: '2.0', id: msg.id, error: { code: -32000, message: `proxy refuses ${msg.method}` } }));
      return;
    }
    const pass = () => {
      const up = http.request(upstream, { method: 'POST', headers: { 'Content-Type': 'application/json' } }, (ur) => {
        res.writeHead(ur.statusCode, { 'Content-Type': ur.headers['content-type'] || 'application/json' });
        ur.pipe(res);
      });
      up.on('error', (e) => {
        res.writeHead(502);
        res.end(String(e));
      });
      up.end(body);
    };
    if (msg && !Array.isArray(msg) && msg.method === 'eth_getLogs' && limits.maxLogRange > 0) {
      logRange((msg.params && msg.params[0]) || {}, (err, blocks) => {
        if (!err && blocks > limits.maxLogRange) {
          stats.rangeRefusals++;
          res.setHeader('Content-Type', 'application/json');
          res.end(JSON.stringify({ jsonrpc: '2.0', id: msg.id, error: { code: -32005, message: `query exceeds max block range ${limits.maxLogRange}` } }));
          return;
        }
        pass();
      });
      return;
    }
    pass();
  });
});

server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
process.on('SIGTERM', () => process.exit(0));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
