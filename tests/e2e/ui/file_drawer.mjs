// The session screen's file drawer as the file tests drive it: opened from the bar, and its
// transfer list watched for the states each item shows.

/**
 * Opens the session screen's file drawer from the bar's "Send". The bar folds itself again as the
 * host's greeting fills it, so a click can land beside the button as it moves: it is pressed
 * again until it reads pressed, and the number of presses is logged past the first.
 */
export async function openFileDrawer(page, run, ms = 90_000) {
  const sendButton = page.locator('.session-bar button:has(.l-send)');
  const drawer = page.locator('.session-files .file-browser');
  let presses = 0;
  await run.deadline('the file drawer open', ms, async () => {
    if ((await sendButton.getAttribute('aria-pressed')) !== 'true') {
      presses++;
      await sendButton.click({ force: true, timeout: 10_000 }).catch(() => {});
    }
    await new Promise((r) => setTimeout(r, 1000));
    return (await drawer.count()) === 1;
  });
  if (presses > 1) console.log(`the bar's "Send" took ${presses} presses`);
  return drawer;
}

/**
 * The drawer's transfer list: from now on the page records every state each item shows, by
 * direction and name (`seen`); `stateOf` reads an item's state now; `settled` waits for its last
 * state (not a percentage), failing only once the item stops changing for `ms`.
 */
export async function watchTransfers(page, drawer, run) {
  await page.evaluate(() => {
    window.seen = {};
    const note = () => {
      for (const li of document.querySelectorAll('.transfers li[data-status]')) {
        const key = li.querySelector('.direction').textContent + li.querySelector('.name').textContent;
        const text = li.querySelector('.state').textContent;
        const list = (window.seen[key] ??= []);
        if (list[list.length - 1] !== text) list.push(text);
      }
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  const exactly = (name) => new RegExp(`^${name.replace(/[.()]/g, '\\$&')}$`);
  const item = (dir, name) => drawer.locator('.transfers li', { has: page.locator('.name', { hasText: exactly(name) }) })
    .filter({ has: page.locator('.direction', { hasText: dir === 'down' ? '↓' : '↑' }) }).first();
  const stateOf = async (dir, name) => (await item(dir, name).locator('.state').textContent({ timeout: 5000 }).catch(() => null))?.trim() ?? null;
  const seen = (dir, name) => page.evaluate((k) => window.seen[k] ?? [], `${dir === 'down' ? '↓' : '↑'}${name}`);
  const settled = (dir, name, what, ms = 90_000) => {
    let last = null;
    let end = Date.now() + ms;
    return run.deadline(what, 600_000, async () => {
      const t = await stateOf(dir, name);
      if (t !== last) {
        last = t;
        end = Date.now() + ms;
      }
      if (Date.now() > end) throw new Error(`stuck at ${t}`);
      return t !== null && !/%/.test(t) ? t : null;
    }).catch(() => null);
  };
  const percents = (list) => list.map((t) => /^(\d+)% • /.exec(t)?.[1]).filter((p) => p !== undefined).map(Number);
  const rising = (list) => {
    const p = percents(list);
    return p.some((v) => v > 0 && v < 100) && p.every((v, i) => i === 0 || v >= p[i - 1]);
  };
  return { exactly, item, stateOf, seen, settled, percents, rising };
}
