// Debian's Chromium, headless, able to use loopback candidates: the loopback flag and a
// camera and microphone grant together let it gather 127.0.0.1; the mDNS feature off keeps
// host addresses plain.
import { chromium } from 'playwright-core';

export async function launch() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--allow-loopback-in-peer-connection',
      '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  const context = await browser.newContext();
  await context.grantPermissions(['camera', 'microphone'], { origin: 'http://localhost' });
  const page = await context.newPage();
  await page.route('http://localhost/**', (route) =>
    route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>peer</title>' }));
  await page.goto('http://localhost/');
  return { browser, page };
}
