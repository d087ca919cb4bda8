// The session bar's behaviour in the page: folding its groups to fit, scrolling what still does
// not fit, and hiding the controls in full screen and on a phone in landscape.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { barScrollStep, foldFor, hideAfterMs, phoneLandscape, type FoldGroup } from "./bar";

export interface BarFolding {
  folded: readonly FoldGroup[];
  canScrollLeft: boolean;
  canScrollRight: boolean;
  scroll(direction: -1 | 1): void;
}

/**
 * Folds the bar after every layout change. The content's width is measured with each candidate
 * fold list set on it (`data-fold`), which the style sheet turns into hidden groups and labels.
 */
export function useBarFolding(bar: RefObject<HTMLElement | null>, content: RefObject<HTMLElement | null>, phone: boolean): BarFolding {
  const [folded, setFolded] = useState<readonly FoldGroup[]>([]);
  const [edges, setEdges] = useState({ left: false, right: false });
  const last = useRef("");
  const foldedRef = useRef(folded);
  foldedRef.current = folded;

  const measureEdges = useCallback(() => {
    const c = content.current;
    if (!c) return;
    const left = c.scrollLeft > 1;
    const right = c.scrollWidth - c.clientWidth - c.scrollLeft > 1;
    setEdges((e) => (e.left === left && e.right === right ? e : { left, right }));
  }, [content]);

  const fold = useCallback(() => {
    const b = bar.current;
    const c = content.current;
    if (!b || !c) return;
    const key = [window.innerWidth, b.clientWidth, c.clientWidth, c.scrollWidth, phone].join("|");
    if (key === last.current) return;
    // The bar takes its content's width up to its limit, so each candidate is measured as the
    // part of the content left over beyond what the bar shows.
    const chosen = foldFor(0, (groups) => {
      c.dataset.fold = groups.join(" ");
      return c.scrollWidth - c.clientWidth;
    }, phone);
    c.dataset.fold = chosen.join(" ");
    last.current = [window.innerWidth, b.clientWidth, c.clientWidth, c.scrollWidth, phone].join("|");
    if (chosen.join(" ") !== foldedRef.current.join(" ")) setFolded(chosen);
    measureEdges();
  }, [bar, content, phone, measureEdges]);

  useLayoutEffect(() => {
    fold();
  });
  useEffect(() => {
    const c = content.current;
    const b = bar.current;
    if (!c || !b) return;
    const ro = typeof ResizeObserver === "function" ? new ResizeObserver(() => fold()) : null;
    ro?.observe(b);
    ro?.observe(c);
    for (const child of Array.from(c.children)) ro?.observe(child);
    window.addEventListener("resize", fold);
    c.addEventListener("scroll", measureEdges);
    const onWheel = (e: WheelEvent) => {
      if (Math.abs(e.deltaY) <= Math.abs(e.deltaX)) return;
      e.preventDefault();
      c.scrollLeft += e.deltaMode === 1 ? e.deltaY * 16 : e.deltaY;
    };
    c.addEventListener("wheel", onWheel, { passive: false });
    return () => {
      ro?.disconnect();
      window.removeEventListener("resize", fold);
      c.removeEventListener("scroll", measureEdges);
      c.removeEventListener("wheel", onWheel);
    };
  }, [bar, content, fold, measureEdges]);

  return {
    folded,
    canScrollLeft: edges.left,
    canScrollRight: edges.right,
    scroll: (direction) => {
      const c = content.current;
      if (!c) return;
      c.scrollBy?.({ left: direction * barScrollStep(c.clientWidth), behavior: "smooth" });
    },
  };
}

const coarseQuery = "(pointer: coarse)";
export const isCoarse = () => typeof matchMedia === "function" && matchMedia(coarseQuery).matches;

/** Whether the page shows its phone layout: a coarse pointer on a small screen, or data-phone. */
export const isPhone = () =>
  (typeof matchMedia === "function" && matchMedia("(pointer: coarse) and (max-width: 1024px)").matches) ||
  document.documentElement.hasAttribute("data-phone");

/** Follows the window's size and pointer: phone layout and phone-in-landscape. */
export function usePhoneLayout(): { phone: boolean; landscape: boolean } {
  const read = () => ({ phone: isPhone(), landscape: phoneLandscape(isCoarse(), window.innerWidth, window.innerHeight) });
  const [layout, setLayout] = useState(read);
  useEffect(() => {
    const update = () => {
      const next = read();
      setLayout((l) => (l.phone === next.phone && l.landscape === next.landscape ? l : next));
    };
    window.addEventListener("resize", update);
    window.addEventListener("orientationchange", update);
    update();
    return () => {
      window.removeEventListener("resize", update);
      window.removeEventListener("orientationchange", update);
    };
  }, []);
  return layout;
}

/** Whether this element is the document's full-screen element, following its changes. */
export function useFullscreen(element: RefObject<HTMLElement | null>): boolean {
  const [on, setOn] = useState(false);
  useEffect(() => {
    const update = () => setOn(document.fullscreenElement !== null && document.fullscreenElement === element.current);
    document.addEventListener("fullscreenchange", update);
    return () => document.removeEventListener("fullscreenchange", update);
  }, [element]);
  return on;
}

/**
 * The controls' visibility: `show` (re)arms the hide timer where one applies; without one they
 * stay shown.
 */
export function useControlsHiding(fullscreen: boolean, landscape: boolean): { shown: boolean; show(): void } {
  const [shown, setShown] = useState(true);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const after = hideAfterMs(fullscreen, landscape);
  const show = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    setShown(true);
    if (after !== null) timer.current = setTimeout(() => setShown(false), after);
  }, [after]);
  useEffect(() => {
    show();
    return () => {
      if (timer.current !== null) clearTimeout(timer.current);
    };
  }, [show]);
  return { shown, show };
}
