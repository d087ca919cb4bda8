// An "/api/ice" endpoint (Node's own http): answers GET /api/ice with the JSON body given as
// the first argument, anything else with 404. Prints "PORT <n>" once listening and
// "GET <n> <path>" for the n-th request.
'use strict';
const http = require('http');

const body = process.argv[2];
let requests = 0;
const server = http.createServer((req, res) => {
  console.log(`GET ${++requests} ${req.url}`);
  if (req.method === 'GET' && req.url === '/api/ice') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(body);
  } else {
    res.writeHead(404);
    res.end();
  }
});
server.listen(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
