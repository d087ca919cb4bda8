// In the program: listens, asks the event plug-in to emit, reports the first event with
// log_ui_event, then measures bridge round trips and emit-to-handler times and reports those.
// Plain Chromium (no bridge): reports its first script line on the console.
(() => {
  const native = window.__QUORVANE_NATIVE__;
  if (!native) { console.log("BENCH first-line"); return; }
  const report = (message) => native.invoke("log_ui_event", { source: "bench", failed: false, message });
  const pct = (list, p) => { const s = [...list].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
  let waiting = null;
  native.listen("bench://ping", () => { if (waiting) { const w = waiting; waiting = null; w(); } });
  const emitted = () => new Promise((r) => { waiting = r; native.invoke("plugin:event|emit", { event: "bench://ping", payload: 1 }); });
  (async () => {
    await emitted();
    await report("first-event");
    const rounds = 200;
    const time = async (f) => { const out = []; for (let i = 0; i < rounds; i++) { const t = performance.now(); await f(); out.push(performance.now() - t); } return out; };
    const loop = await time(() => native.invoke("viewer_pressed_recently", {}));
    const task = await time(() => native.invoke("get_signaling_status", {}));
    const emit = await time(emitted);
    const ms = (l) => [pct(l, 0.5), pct(l, 0.99)].map((v) => v.toFixed(3));
    await report(`stats ${JSON.stringify({ loop: ms(loop), task: ms(task), emit: ms(emit) })}`);
  })();
})();
