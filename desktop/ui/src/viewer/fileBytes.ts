// Base64 of file chunks. Encoding runs in pieces so no single string-building step grows with
// the chunk; 32,768 is a multiple of 3, so the pieces' Base64 joins as it is.
const piece = 32_768;

export function toBase64Chunked(bytes: Uint8Array): string {
  let out = "";
  for (let start = 0; start < bytes.length; start += piece) {
    out += btoa(String.fromCharCode(...bytes.subarray(start, start + piece)));
  }
  return out;
}

/** Standard Base64 with padding; throws on anything else. */
export function fromBase64(text: string): Uint8Array {
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) throw new Error("invalid Base64 data");
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}
