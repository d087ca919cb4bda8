// Listens before anything else so the test sees events from the start.
window.seen = [];
window.clicks = 0;
window.__QUORVANE_NATIVE__.listen("host://signaling", (e) => window.seen.push(e));
window.__QUORVANE_NATIVE__.listen("test://echo", (e) => window.seen.push(e));
document.addEventListener("pointerdown", () => window.clicks++);
window.ready = true;
