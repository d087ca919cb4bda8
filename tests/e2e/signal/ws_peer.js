// A scripted signaling server for the client tests (npm ws). Prints "PORT <n>" once
// listening, "RECV <text>" for every text frame and "CLOSED <code>" when a client goes.
// An EndSession whose reason starts with "cmd:" makes it act: "cmd:ping" sends a JSON Ping,
// "cmd:pong" a JSON Pong, "cmd:junk" a frame of an unknown type followed by HostRegistered,
// "cmd:close" closes the connection.
'use strict';
const WebSocket = require('ws');

const server = new WebSocket.Server({ host: '127.0.0.1', port: 0 }, () => {
  console.log(`PORT ${server.address().port}`);
});
server.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const text = data.toString('utf8');
    console.log(`RECV ${text}`);
    let m;
    try { m = JSON.parse(text); } catch (e) { return; }
    if (m.type !== 'EndSession' || !m.payload || typeof m.payload.reason !== 'string') return;
    switch (m.payload.reason) {
      case 'cmd:ping': ws.send('{"type":"Ping"}'); break;
      case 'cmd:pong': ws.send('{"type":"Pong"}'); break;
      case 'cmd:junk':
        ws.send('{"type":"NoSuch\\nType","payload":{}}');
        ws.send('{"type":"HostRegistered","payload":{"device_id":"42"}}');
        break;
      case 'cmd:close': ws.close(1000); break;
      default: break;
    }
  });
  ws.on('close', (code) => console.log(`CLOSED ${code}`));
});
