import { describe, expect, it } from "vitest";
import { cursorCssValue, cursorKeywords } from "./cursor";
import { HiddenPointerNotice, cursorOverPicture, showsHostPointer, trackpadPointer } from "./show";
import { PointerTracker, dotShape, type PointerState } from "./tracker";

const img = (scale: number, extra: Partial<{ width: number; height: number; hotX: number; hotY: number; png: string }> = {}) => ({
  png: "iVBORw0KGgo=", width: 64, height: 64, hotX: 10, hotY: 63, scale, ...extra,
});
const u = 'url("data:image/png;base64,iVBORw0KGgo=")';

describe("cursorCssValue", () => {
  const only = (prefix: string) => (_p: string, v: string) => v.startsWith(prefix);
  it.each([
    ["keyword alone", "text", null, null, "text"],
    ["unknown keyword", "url(evil)", null, null, "default"],
    ["vertical-text is known", "vertical-text", null, null, "vertical-text"],
    ["not Base64", "move", img(1, { png: "a\"b" }), null, "move"],
    ["scale 1, hot spot clamped into the image", "text", img(1, { hotX: 99, hotY: -3 }), null, `${u} 63 0, text`],
    ["scale 2: image-set first", "pointer", img(2), only("image-set"), `image-set(${u} 2x) 5 31, pointer`],
    ["scale 2: the prefixed form next", "pointer", img(2), only("-webkit"), `-webkit-image-set(${u} 2x) 5 31, pointer`],
    ["scale 2: the plain image last", "pointer", img(2), only("url"), `${u} 10 63, pointer`],
    ["none accepted", "pointer", img(2), () => false, "pointer"],
    ["a throwing test rejects", "pointer", img(1), () => { throw new Error("x"); }, "pointer"],
    ["scale clamped to 4", "default", img(9), null, `image-set(${u} 4x) 3 15, default`],
  ])("%s", (_name, keyword, image, supports, want) => {
    expect(cursorCssValue(keyword, image, supports)).toBe(want);
  });
  it("knows 27 keywords", () => expect(cursorKeywords.size).toBe(27));
});

describe("what the picture shows of the host's pointer", () => {
  const dot = dotShape(null);
  const shape = new PointerTracker();
  shape.apply({ type: "CursorShape", payload: { id: 1, keyword: "text" } });
  const text = shape.state.shape!;
  const st = (s: Partial<PointerState>): PointerState => ({
    known: true, embedded: false, visible: true, shape: text, movedByHost: false, hiddenWhileMoving: false, x: 0.5, y: 0.5, ...s,
  });
  const direct = { controls: true, direct: true, over: true };

  it("picks the cursor over the picture", () => {
    expect(dot).toMatchObject({ id: -2, keyword: "default", width: 9, height: 9, hotX: 4.5, hotY: 4.5 });
    const cases: Array<[Partial<PointerState>, typeof direct, string]> = [
      [{}, { ...direct, controls: false }, "default"],
      [{}, { ...direct, over: false }, "default"],
      [{}, { ...direct, direct: false }, "default"],
      [{ known: false }, direct, "none"],
      [{ embedded: true }, direct, "none"],
      [{}, direct, "text"],
      [{ shape: null }, direct, "default"],
      [{ visible: false, hiddenWhileMoving: true }, direct, dot.css],
      [{ visible: false }, direct, "none"],
    ];
    for (const [s, c, want] of cases) expect(cursorOverPicture(st(s), c, dot)).toBe(want);
  });

  it("draws the host's pointer only where this viewer's own is not it", () => {
    const cases: Array<[Partial<PointerState>, { controls: boolean; direct: boolean }, boolean]> = [
      [{}, { controls: false, direct: true }, true],
      [{}, { controls: true, direct: true }, false],
      [{ movedByHost: true }, { controls: true, direct: true }, true],
      [{ movedByHost: true }, { controls: true, direct: false }, false],
      [{ x: undefined }, { controls: false, direct: true }, false],
      [{ visible: false }, { controls: false, direct: true }, false],
      [{ shape: { ...text, keyword: "none", css: "none" } }, { controls: false, direct: true }, false],
    ];
    for (const [s, c, want] of cases) expect(showsHostPointer(st(s), c), JSON.stringify(s)).toBe(want);
    expect(trackpadPointer(st({ known: false }), dot)).toBe("arrow");
    expect(trackpadPointer(st({}), dot)).toBe(text);
    expect(trackpadPointer(st({ visible: false, hiddenWhileMoving: true }), dot)).toBe(dot);
    expect(trackpadPointer(st({ visible: false }), dot)).toBeNull();
  });

  it("logs the dot once when it comes and why it went", () => {
    const n = new HiddenPointerNotice();
    expect(n.next(st({ visible: false }), 0)).toBeNull();
    expect(n.next(st({ visible: false, hiddenWhileMoving: true }), 1_000)).toBe(
      "the host kept its pointer hidden while it was moved here for 1 s; a dot shows instead",
    );
    expect(n.next(st({ visible: false, hiddenWhileMoving: true }), 2_000)).toBeNull();
    expect(n.next(st({ visible: true }), 3_250)).toBe("the dot went after 2.3 s: the host shows its pointer again");
    const ends: Array<[Partial<PointerState>, string]> = [
      [{ known: false }, "the connection started over"],
      [{ embedded: true, visible: false }, "the pointer is in the picture"],
      [{ visible: false }, "the pointer changed"],
    ];
    for (const [s, why] of ends) {
      n.next(st({ visible: false, hiddenWhileMoving: true }), 0);
      expect(n.next(st(s), 500)).toBe(`the dot went after 0.5 s: ${why}`);
    }
  });
});
