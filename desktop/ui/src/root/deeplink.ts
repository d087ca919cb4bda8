// First-aid tokens from links, pasted text and deep links.

const tokenChars = /^[A-Za-z0-9_-]+/;

export function parseHelpToken(text: string): string | null {
  const s = text.trim();
  if (!s) return null;
  const link = /^quorvane:\/\/help\/?\??(?:token=)?([A-Za-z0-9_-]{8,})/i.exec(s);
  if (link) return link[1];
  const query = /[?&]help=([A-Za-z0-9_-]{8,})/.exec(s);
  if (query) return query[1];
  if (s.length >= 12 && tokenChars.exec(s)?.[0].length === s.length) return s;
  return null;
}

/** The token of the first URL in a deep-link list that holds one. */
export function firstHelpToken(urls: unknown): string | null {
  if (!Array.isArray(urls)) return null;
  for (const url of urls) {
    if (typeof url !== "string") continue;
    const token = parseHelpToken(url);
    if (token) return token;
  }
  return null;
}
