import { describe, expect, it, vi } from "vitest";
import { FilesClient } from "./filesClient";
import { PointerTracker } from "./pointer";
import { FakeChannel } from "./testing/fakePeer";

describe("FilesClient channel start", () => {
  it("queues what is written before the channel opens, then sends it in order", () => {
    const ch = new FakeChannel("files");
    const files = new FilesClient(ch as unknown as RTCDataChannel);
    const ready = vi.fn();
    files.on("ready", ready);
    expect(ch.binaryType).toBe("arraybuffer");
    files.listDirectory("");
    files.listDirectory("quorvane-logs:");
    expect(files.isReady).toBe(false);
    ch.open();
    files.listDirectory("/home");
    expect(ready).toHaveBeenCalledTimes(1);
    expect(ch.messages().map((m) => m.payload.path)).toEqual(["", "quorvane-logs:", "/home"]);
  });

  it("is ready at once on an open channel and keeps the host's roots", () => {
    const ch = new FakeChannel("files");
    ch.readyState = "open";
    const files = new FilesClient(ch as unknown as RTCDataChannel);
    const roots = vi.fn();
    files.on("roots", roots);
    expect(files.isReady).toBe(true);
    const home = { name: "Home", path: "/home/u", size: 0, is_dir: true, modified_at: 0, readonly: false };
    ch.receive("junk");
    ch.receive(new TextEncoder().encode(JSON.stringify({ type: "Roots", payload: { roots: [home] } })).buffer);
    expect(files.roots).toEqual([home]);
    expect(roots).toHaveBeenCalledWith([home]);
  });
});

describe("PointerTracker", () => {
  const shape = (id: number, keyword = "text") => ({ type: "CursorShape", payload: { id, keyword } });

  it("keeps 256 shapes, the newest definition of an id counting as newest", () => {
    const p = new PointerTracker();
    for (let id = 0; id < 256; id++) p.apply(shape(id));
    p.apply(shape(0, "pointer"));
    p.apply(shape(256));
    p.apply({ type: "CursorRef", payload: { id: 0 } });
    expect(p.state.shape?.keyword).toBe("pointer");
    p.apply({ type: "CursorRef", payload: { id: 1 } });
    expect(p.state.shape).toMatchObject({ id: -1, keyword: "default", css: "default" });
  });

  it("accepts only known keywords and Base64 images", () => {
    const p = new PointerTracker();
    p.apply({ type: "CursorShape", payload: { id: 3, keyword: "url(x)", image: { png: "not base64!", width: 32, height: 32, hot_x: 0, hot_y: 0, scale: 2 } } });
    expect(p.state.shape).toMatchObject({ keyword: "default", width: 0 });
    p.apply({ type: "CursorShape", payload: { id: 4, keyword: "move", image: { png: "iVBORw0KGgo=", width: 32, height: 32, hot_x: 8, hot_y: 4, scale: 9 } } });
    expect(p.state.shape).toMatchObject({ keyword: "move", width: 8, height: 8, hotX: 2, hotY: 1, url: "data:image/png;base64,iVBORw0KGgo=" });
  });

  it("shows the dot once this viewer moved a hidden pointer for 1 s", () => {
    const p = new PointerTracker();
    expect(p.apply({ type: "Hello", payload: {} })).toBe(false);
    p.apply({ type: "CursorState", payload: { visible: false, embedded: false, x: Number.NaN, y: 0.5 } });
    expect(p.state).toMatchObject({ known: true, visible: false });
    expect(p.state.x).toBeUndefined();
    expect(p.noteLocalMove(0.1, 0.1, 1_000)).toBe(false);
    expect(p.noteLocalMove(0.2, 0.1, 1_999)).toBe(false);
    expect(p.noteLocalMove(0.3, 0.1, 2_000)).toBe(true);
    expect(p.state.hiddenWhileMoving).toBe(true);
    // Still hidden: the dot stays; shown again: it goes.
    p.apply({ type: "CursorState", payload: { visible: false, embedded: false } });
    expect(p.state.hiddenWhileMoving).toBe(true);
    p.apply({ type: "CursorState", payload: { visible: true, embedded: false } });
    expect(p.state.hiddenWhileMoving).toBe(false);
    p.reset();
    expect(p.state).toEqual({ known: false, embedded: false, visible: true, shape: null, movedByHost: false, hiddenWhileMoving: false });
  });
});
