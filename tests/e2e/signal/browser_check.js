// Headless Chromium as a signaling peer: a host and a viewer in one page meet on the server.
// Usage: node browser_check.js <ws url> <user data dir>
'use strict';
const path = require('node:path');
const { pathToFileURL } = require('node:url');

(async () => {
  const [wsUrl, userDataDir] = process.argv.slice(2);
  const { launchPersistent } =
    await import(pathToFileURL(path.join(__dirname, '../chromium/chromium.mjs')).href);
  const context = await launchPersistent(userDataDir);
  try {
    const page = context.pages()[0] || (await context.newPage());
    const result = await page.evaluate(async (url) => {
      const open = () => new Promise((resolve, reject) => {
        const ws = new WebSocket(url);
        ws.frames = [];
        ws.onmessage = (e) => { ws.frames.push(e.data); if (ws.wake) ws.wake(); };
        ws.onopen = () => resolve(ws);
        ws.onerror = () => reject(new Error('websocket error'));
      });
      const next = (ws) => new Promise((resolve, reject) => {
        const t = setTimeout(() => reject(new Error('no frame')), 5000);
        const take = () => { if (ws.frames.length) { clearTimeout(t); ws.wake = null; resolve(JSON.parse(ws.frames.shift())); } };
        ws.wake = take;
        take();
      });
      const host = await open();
      host.send(JSON.stringify({ type: 'RegisterHost', payload: { device_id: '555 666 777' } }));
      const reg = await next(host);
      const viewer = await open();
      viewer.send(JSON.stringify({ type: 'ConnectToHost', payload: { target_id: '555666777', pin: '', auth_kind: 'prompt', caller_name: 'Chromium', session_kind: 'desktop' } }));
      const req = await next(host);
      host.send(JSON.stringify({ type: 'Offer', payload: { target_id: req.payload.viewer_id, sdp: 'v=0' } }));
      const offer = await next(viewer);
      return { reg, req, offer };
    }, wsUrl);
    const ok = result.reg.type === 'HostRegistered' && result.reg.payload.device_id === '555666777' &&
      result.req.type === 'IncomingConnectionRequest' && result.req.payload.caller_name === 'Chromium' &&
      result.offer.type === 'Offer' && result.offer.payload.target_id === '555666777';
    console.log(ok ? 'PASS browser' : `FAIL browser: ${JSON.stringify(result)}`);
    process.exitCode = ok ? 0 : 1;
  } catch (e) {
    console.log(`FAIL browser: ${e.message}`);
    process.exitCode = 1;
  } finally {
    await context.close();
  }
})();
