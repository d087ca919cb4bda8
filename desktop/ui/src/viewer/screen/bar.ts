// The session bar's folding and the auto-hiding of the session's controls.

export const foldOrder = [
  "id", "platform", "save", "screens", "send", "pointer", "keys", "modes", "end", "bitrate", "rtt", "syskeys", "name", "displays", "host",
] as const;
export type FoldGroup = (typeof foldOrder)[number];

/**
 * The groups to fold: the first 0, 1, 2, ... of the fixed order until the content fits its
 * visible width (0.5 px tolerance). `contentWidth` gives the content's width with a fold list.
 */
export function foldFor(visibleWidth: number, contentWidth: (folded: readonly FoldGroup[]) => number, phone = false): FoldGroup[] {
  if (phone) return [];
  for (let n = 0; n <= foldOrder.length; n++) {
    const folded = foldOrder.slice(0, n);
    if (contentWidth(folded) <= visibleWidth + 0.5) return [...folded];
  }
  return [...foldOrder];
}

/** A phone in landscape: a coarse pointer, at most 1,024 px wide, wider than high. */
export function phoneLandscape(coarse: boolean, width: number, height: number): boolean {
  return coarse && width <= 1024 && width > height;
}

/** How long shown controls stay before they hide, or null when they stay. */
export function hideAfterMs(fullscreen: boolean, landscapePhone: boolean): number | null {
  if (fullscreen) return 2_500;
  if (landscapePhone) return 4_000;
  return null;
}

/** Scroll step of the bar's arrow buttons. */
export const barScrollStep = (visibleWidth: number) => Math.max(80, visibleWidth * 0.6);

/** A menu's left edge: under its button's left edge, at least 8 px inside the window. */
export const menuLeft = (buttonLeft: number, menuWidth: number, windowWidth: number) =>
  Math.max(8, Math.min(buttonLeft, windowWidth - menuWidth - 8));
