// The frame observer of the host-screens bench, served beside the page it watches (the same
// file in both pages). While a watch is armed it looks on every animation frame for the watch's
// texts in the watch's element; on the first frame that holds them it keeps the wall-clock time
// (ms since the epoch) at which that frame's drawing work is done, and the time the texts reached
// the DOM. The bench reads the times through the DevTools attach, with the arrival of each
// request's event and the document's navigation and first paint, which show where the time goes.
// The first watch (this computer's ID and PIN) is armed from the document's start; its sighting
// is also written to the program's log, so that the bench attaches only after it and its attach
// never competes with the start it times.
(() => {
  const expected = /*EXPECTED*/ null;
  const now = () => performance.timeOrigin + performance.now();
  const squash = (s) => s.replace(/\s+/g, "");
  const seen = new Map();
  const waiters = new Map();
  let armed = null;

  const done = (key, value) => {
    seen.set(key, value);
    for (const resolve of waiters.get(key) ?? []) resolve(value);
    waiters.delete(key);
  };
  const holds = (w) => {
    const element = document.querySelector(w.selector);
    const text = element ? squash(element.textContent) : "";
    return w.texts.every((t) => text.includes(t));
  };
  const frame = () => {
    const w = armed;
    if (!w) return;
    if (!holds(w)) {
      requestAnimationFrame(frame);
      return;
    }
    armed = null;
    w.mutations.disconnect();
    // A message posted from the frame's callback is handled once that frame's style, layout
    // and paint have run.
    const channel = new MessageChannel();
    channel.port1.onmessage = () => done(w.key, { at: now(), start: w.start, dom: w.dom ?? now() });
    channel.port2.postMessage(null);
  };
  /**
   * Watches for `texts` (white space aside) in the first element matching `selector`. With
   * `startOn` (event types), the first such event the window sees from now on is the start.
   */
  const arm = (key, selector, texts, startOn = []) => {
    seen.delete(key);
    armed?.mutations.disconnect();
    const w = { key, selector, texts: texts.map(squash), start: null, dom: null };
    // When the texts reached the DOM (the page's own work), apart from the frame that drew them.
    w.mutations = new MutationObserver(() => {
      if (w.dom !== null || !holds(w)) return;
      w.dom = now();
      w.mutations.disconnect();
    });
    w.mutations.observe(document, { subtree: true, childList: true, characterData: true });
    const mark = () => {
      if (w.start === null) w.start = now();
      for (const type of startOn) window.removeEventListener(type, mark, true);
    };
    for (const type of startOn) window.addEventListener(type, mark, true);
    armed = w;
    requestAnimationFrame(frame);
  };
  const when = (key) => (seen.has(key) ? Promise.resolve(seen.get(key))
    : new Promise((resolve) => waiters.set(key, [...(waiters.get(key) ?? []), resolve])));
  // Where a request's time goes: its event's arrival in the page, by caller's name.
  const arrivals = new Map();
  window.__QUORVANE_NATIVE__?.listen("host://incoming", ({ payload }) => arrivals.set(payload?.caller_name, now()));
  // Where a start's time goes: the document's navigation and first contentful paint.
  const page = () => ({
    navigation: performance.timeOrigin,
    firstPaint: performance.timeOrigin + (performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? NaN),
  });
  Object.defineProperty(window, "__uiHostBench", {
    value: Object.freeze({ arm, when, arrival: (name) => arrivals.get(name) ?? null, page }),
  });

  arm("id", "body", expected.id);
  when("id").then(() => window.__QUORVANE_NATIVE__?.invoke("log_ui_event",
    { source: "bench", failed: false, message: "ui-host: the ID and PIN are on screen" }).catch(() => {}));
})();
