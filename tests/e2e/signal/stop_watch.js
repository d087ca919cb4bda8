// Connections of every stage on the signaling server, watched while the server stops: a host
// and a viewer paired through it, a WebSocket that never registered, and a TCP connection that
// never sent its request. Prints "READY" once all are in place, then "CLOSED <name>" as each
// one closes, and ends once all have closed (or when stdin ends).
// Usage: node stop_watch.js <ws url>
'use strict';
const net = require('node:net');
const WebSocket = require('ws');

const [wsUrl] = process.argv.slice(2);
const port = Number(new URL(wsUrl).port);
const names = ['host', 'viewer', 'unregistered', 'http'];
let closed = 0;
const closedOne = (name) => {
  console.log(`CLOSED ${name}`);
  if (++closed === names.length) process.exit(0);
};

const open = (name) => new Promise((resolve, reject) => {
  const ws = new WebSocket(wsUrl, { perMessageDeflate: false });
  ws.frames = [];
  ws.on('message', (data) => {
    ws.frames.push(JSON.parse(data.toString('utf8')));
    if (ws.wake) ws.wake();
  });
  ws.once('open', () => resolve(ws));
  ws.once('error', reject);
  ws.on('close', () => closedOne(name));
});
const next = (ws) => new Promise((resolve, reject) => {
  const t = setTimeout(() => reject(new Error('no frame within 10 s')), 10000);
  const take = () => {
    if (!ws.frames.length) return;
    clearTimeout(t);
    ws.wake = null;
    resolve(ws.frames.shift());
  };
  ws.wake = take;
  take();
});

(async () => {
  const host = await open('host');
  host.send(JSON.stringify({ type: 'RegisterHost', payload: { device_id: '444555666' } }));
  if ((await next(host)).type !== 'HostRegistered') throw new Error('not registered');
  const viewer = await open('viewer');
  viewer.send(JSON.stringify({ type: 'ConnectToHost',
    payload: { target_id: '444555666', pin: '', auth_kind: 'prompt', caller_name: 'Watcher' } }));
  const request = await next(host);
  if (request.type !== 'IncomingConnectionRequest') throw new Error(`request: ${request.type}`);
  host.send(JSON.stringify({ type: 'ConnectionResponse',
    payload: { viewer_id: request.payload.viewer_id, accepted: true } }));
  if ((await next(viewer)).type !== 'ConnectionResponse') throw new Error('no response');
  await open('unregistered');
  await new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', resolve);
    socket.once('error', reject);
    socket.on('close', () => closedOne('http'));
  });
  console.log('READY');
})().catch((e) => {
  console.log(`FAIL ${e.message}`);
  process.exit(1);
});
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
