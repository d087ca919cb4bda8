// The bare page of the host-screens bench, on the shell's placeholder page: it writes the caller's
// name of each "host://incoming" into the DOM, and keeps the viewer's ID so the bench can decline
// the request through the bridge.
(() => {
  const native = window.__QUORVANE_NATIVE__;
  if (!native) return;
  let viewer = null;
  native.listen("host://incoming", ({ payload }) => {
    viewer = payload.viewer_id;
    let line = document.getElementById("incoming");
    if (!line) {
      line = document.createElement("p");
      line.id = "incoming";
      document.body.append(line);
    }
    line.textContent = payload.caller_name;
  });
  Object.defineProperty(window, "__uiHostAnchor", {
    value: Object.freeze({
      decline: async () => {
        const viewerId = viewer;
        viewer = null;
        document.getElementById("incoming")?.replaceChildren();
        return native.invoke("respond_incoming", { viewerId, accepted: false, permissions: null });
      },
    }),
  });
})();
