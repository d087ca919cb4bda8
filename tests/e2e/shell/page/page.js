// Listens before anything else so the test sees events from the start.
window.seen = [];
window.clicks = 0;
for (const name of ["host://signaling", "host://registered", "host://incoming", "host://auto-accepted",
  "host://incoming-expired", "host://session-started", "host://session-connected", "host://session-ended",
  "host://call-signal", "deep-link://new-url", "test://echo"]) {
  window.__QUORVANE_NATIVE__.listen(name, (e) => window.seen.push(e));
}
document.addEventListener("pointerdown", () => window.clicks++);
window.ready = true;
