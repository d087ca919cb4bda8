// Debian's Chromium, headless, for every Node peer of the end-to-end tests and benchmarks
// (signaling, ICE, peer connection, and the viewers to come). Import it by relative path; it
// brings its own playwright-core.
//
// WebRTC on loopback needs both the loopback flag and a camera and microphone grant: only
// then does Chromium gather 127.0.0.1. The mDNS feature off keeps host addresses plain. On a
// machine with other interfaces Chromium gathers and may nominate their candidates too.
import { chromium } from 'playwright-core';

export const executablePath = '/usr/bin/chromium';

// Headless without the GPU and without the background traffic a closed network would stall.
export const baseArgs = ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic',
  '--no-first-run', '--disable-background-networking', '--disable-component-update',
  '--disable-sync'];

export const loopbackWebRtcArgs = ['--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns'];

const args = (webrtc, extra) => [...baseArgs, ...(webrtc ? loopbackWebRtcArgs : []), ...extra];

// A browser with a fresh profile of its own; `extra` switches go after the others.
export async function launchBrowser({ webrtc = false, extra = [] } = {}) {
  return chromium.launch({ executablePath, headless: true, args: args(webrtc, extra) });
}

// A browser context on the given (fresh) user data folder.
export async function launchPersistent(userDataDir, { webrtc = false, extra = [] } = {}) {
  return chromium.launchPersistentContext(userDataDir,
    { executablePath, headless: true, args: args(webrtc, extra) });
}

// A WebRTC peer: a browser that gathers loopback candidates and a page of its own on
// http://localhost/ (served from memory). The page gets `window.gathered(pc)`, which resolves
// once pc's gathering is complete, or after 5 seconds. With `hideAddresses` the browser is as
// a user runs it: no grant and no flags, so its host candidates carry ".local" names.
// `isolated` serves the page cross-origin isolated (COOP and COEP), so that performance.now()
// is not coarsened.
export async function launch({ title = 'peer', hideAddresses = false, isolated = false } = {}) {
  const browser = await launchBrowser({ webrtc: !hideAddresses });
  const context = await browser.newContext();
  if (!hideAddresses) {
    await context.grantPermissions(['camera', 'microphone'], { origin: 'http://localhost' });
  }
  const page = await context.newPage();
  const headers = isolated
    ? { 'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp' }
    : {};
  await page.route('http://localhost/**', (route) =>
    route.fulfill({ contentType: 'text/html', headers, body: `<!doctype html><title>${title}</title>` }));
  await page.goto('http://localhost/');
  await page.evaluate(() => {
    window.gathered = (pc) => new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') resolve();
      });
      setTimeout(resolve, 5000);
    });
  });
  return { browser, page };
}
