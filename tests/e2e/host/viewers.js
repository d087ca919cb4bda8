// A burst of viewers (npm ws): opens `count` WebSocket connections to the signaling server,
// then sends ConnectToHost on all of them at once. Prints "SENT" once all are sent and
// "MSG <i> <json>" for every frame a viewer receives. Ends when stdin ends.
// Usage: node viewers.js <ws-url> <target-id> <count> <auth-kind> [session-kind]
'use strict';
const WebSocket = require('../signal/node_modules/ws');

const [url, target, countText, authKind, sessionKind] = process.argv.slice(2);
const count = Number(countText);
const sockets = [];
let opened = 0;

for (let i = 0; i < count; i++) {
  const ws = new WebSocket(url);
  sockets.push(ws);
  ws.on('open', () => {
    if (++opened === count) {
      for (const s of sockets) {
        const payload = { target_id: target, pin: '', auth_kind: authKind, caller_name: 'Viewer' };
        if (sessionKind) payload.session_kind = sessionKind;
        s.send(JSON.stringify({ type: 'ConnectToHost', payload }));
      }
      console.log('SENT');
    }
  });
  ws.on('message', (data) => console.log(`MSG ${i} ${data.toString('utf8')}`));
  ws.on('error', (e) => console.log(`ERROR ${i} ${e.message}`));
}
process.stdin.resume();
process.stdin.on('end', () => {
  for (const s of sockets) s.terminate();
  process.exit(0);
});
