// Render settings, read once when the page loads: the query parameter first, else the stored
// "quorvane_{name}" value.

export type RenderMode = "canvas" | "2d" | "video";

export interface RenderSettings {
  mode: RenderMode;
  debug: boolean;
}

function read(name: string, search: string, storage: Pick<Storage, "getItem"> | null): string | null {
  const fromQuery = new URLSearchParams(search).get(name);
  if (fromQuery !== null) return fromQuery;
  try {
    return storage?.getItem(`quorvane_${name}`) ?? null;
  } catch {
    return null;
  }
}

function defaultStorage(): Pick<Storage, "getItem"> | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readRenderSettings(
  search: string = globalThis.location?.search ?? "",
  storage: Pick<Storage, "getItem"> | null = defaultStorage(),
): RenderSettings {
  const render = read("render", search, storage);
  const debug = read("debug", search, storage);
  return {
    mode: render === "video" || render === "2d" ? render : "canvas",
    debug: debug !== null && debug !== "0" && debug !== "false",
  };
}

let loaded: RenderSettings | null = null;

/** The settings as read at the first call, for the page's lifetime. */
export function renderSettings(): RenderSettings {
  loaded ??= readRenderSettings();
  return loaded;
}
