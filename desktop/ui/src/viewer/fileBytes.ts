// Base64 of file chunks. The bytes become a binary string in pieces, so no single call takes
// more arguments than the engine allows, and the string is encoded once: a piece's own Base64
// would end in padding wherever its length is not a multiple of 3.
const piece = 32_768;

export function toBase64Chunked(bytes: Uint8Array): string {
  let binary = "";
  for (let start = 0; start < bytes.length; start += piece) {
    binary += String.fromCharCode(...bytes.subarray(start, start + piece));
  }
  return btoa(binary);
}

/** Standard Base64 with padding; throws on anything else. */
export function fromBase64(text: string): Uint8Array {
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) throw new Error("invalid Base64 data");
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}
