// A minimal signaling relay on npm ws, the benchmark's anchor: hosts register, viewers are
// paired, and Offer/Answer/IceCandidate/EndSession are relayed with the target rewritten.
// Prints "PORT <n>" once listening on 127.0.0.1.
'use strict';
const WebSocket = require('ws');

const hosts = new Map();   // device id -> ws
const viewers = new Map(); // viewer id -> { host, ws }
let nextViewer = 1;

const server = new WebSocket.Server({ host: '127.0.0.1', port: 0, perMessageDeflate: false,
  maxPayload: 524288 }, () => console.log(`PORT ${server.address().port}`));

server.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    let m;
    try { m = JSON.parse(data.toString('utf8')); } catch (e) { return; }
    const p = m.payload || {};
    switch (m.type) {
      case 'Ping': ws.send('{"type":"Pong"}'); break;
      case 'RegisterHost': {
        const id = String(p.device_id || '').replace(/[^0-9]/g, '');
        hosts.set(id, ws);
        ws.clientId = id;
        ws.send(JSON.stringify({ type: 'HostRegistered', payload: { device_id: id } }));
        break;
      }
      case 'ConnectToHost': {
        const id = String(p.target_id || '').replace(/[^0-9]/g, '');
        const host = hosts.get(id);
        if (!host) {
          ws.send(JSON.stringify({ type: 'Error', payload: { code: 'CONNECTION_FAILED', message: `Device ${id} is offline or not found` } }));
          break;
        }
        const vid = `viewer-${nextViewer++}`;
        viewers.set(vid, { host: id, ws });
        ws.clientId = vid;
        host.send(JSON.stringify({ type: 'IncomingConnectionRequest', payload: { viewer_id: vid, auth_type: p.auth_kind || 'prompt', caller_name: p.caller_name ?? null, session_kind: 'desktop' } }));
        break;
      }
      case 'ConnectionResponse': {
        const v = viewers.get(p.viewer_id);
        if (v && v.host === ws.clientId) v.ws.send(JSON.stringify(m));
        break;
      }
      case 'Offer': case 'Answer': case 'IceCandidate': case 'EndSession': {
        let peer = null;
        const v = viewers.get(ws.clientId);
        if (v) {
          peer = hosts.get(v.host);
        } else {
          const t = viewers.get(p.target_id);
          if (t && t.host === ws.clientId) peer = t.ws;
        }
        if (!peer) break;
        p.target_id = ws.clientId;
        if (m.type === 'Offer') delete p.ice_servers;
        peer.send(JSON.stringify({ type: m.type, payload: p }));
        break;
      }
      default: break;
    }
  });
  ws.on('close', () => {
    const id = ws.clientId;
    if (!id) return;
    if (viewers.has(id)) {
      const v = viewers.get(id);
      viewers.delete(id);
      const h = hosts.get(v.host);
      if (h) h.send(JSON.stringify({ type: 'EndSession', payload: { target_id: id, reason: 'Viewer disconnected' } }));
    } else if (hosts.get(id) === ws) {
      hosts.delete(id);
      for (const [vid, v] of viewers) {
        if (v.host === id) {
          v.ws.send(JSON.stringify({ type: 'EndSession', payload: { target_id: id, reason: 'Host went offline' } }));
          viewers.delete(vid);
        }
      }
    }
  });
});
