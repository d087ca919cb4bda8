/** Whether version `a` is newer than `b`, piece by piece; a piece that is not a number counts 0. */
export function isNewerVersion(a: string, b: string): boolean {
  const pa = a.split(".");
  const pb = b.split(".");
  const piece = (p: string | undefined) => {
    const n = Number.parseInt(p ?? "0", 10);
    return Number.isNaN(n) ? 0 : n;
  };
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = piece(pa[i]);
    const y = piece(pb[i]);
    if (x > y) return true;
    if (x < y) return false;
  }
  return false;
}
