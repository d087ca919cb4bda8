// Sends each argument after the URL as one text frame, then a Ping; prints "PONG" when the
// answer comes, so every frame before it has been read.
'use strict';
const WebSocket = require('ws');

const [url, ...frames] = process.argv.slice(2);
const ws = new WebSocket(url);
ws.on('open', () => {
  for (const f of frames) ws.send(f);
  ws.send('{"type":"Ping"}');
});
ws.on('message', (data) => {
  if (data.toString('utf8') === '{"type":"Pong"}') {
    console.log('PONG');
    ws.close(1000);
  }
});
ws.on('close', () => process.exit(0));
ws.on('error', (e) => {
  console.log(`ERROR ${e.message}`);
  process.exit(1);
});
