// The signaling URL in use, and the maker's web site and web service that follow from it.
import { defaultSignalUrl, defaultWebSite } from "../config";
import { readText, storageKeys } from "../storage";

/** A stored value counts only as a WebSocket URL. */
export function storedSignalUrl(value: string | null = readText(storageKeys.signalUrl)): string | null {
  return value !== null && (value.startsWith("ws://") || value.startsWith("wss://")) ? value : null;
}

/** The stored URL, else the one the running host uses, else the build's default. */
export function effectiveSignalUrl(stored: string | null, hostSignalUrl: string | null | undefined): string {
  return stored ?? (hostSignalUrl ? hostSignalUrl : defaultSignalUrl);
}

/** "http:" for a "ws:" URL and "https:" otherwise, with its host and port; no final "/". */
export function serviceBase(signalUrl: string): string | null {
  try {
    const url = new URL(signalUrl);
    if (!url.host) return null;
    return `${url.protocol === "ws:" ? "http:" : "https:"}//${url.host}`;
  } catch {
    return null;
  }
}

export function webSite(signalUrl: string): string {
  const base = serviceBase(signalUrl);
  return base ? `${base}/` : defaultWebSite;
}

/** The site's address as the settings button shows it: no scheme, no final "/". */
export function webSiteLabel(site: string): string {
  return site.replace(/^[a-z][a-z0-9+.-]*:\/\//i, "").replace(/\/$/, "");
}

/** The host part of the URL; the text itself when it is not a URL. */
export function signalHostLabel(signalUrl: string): string {
  if (!signalUrl) return "";
  try {
    return new URL(signalUrl).host || signalUrl;
  } catch {
    return signalUrl;
  }
}
