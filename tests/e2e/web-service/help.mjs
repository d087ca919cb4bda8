// First-aid links: made by a signed-in helper, answered once by the computer that opens them.
import crypto from "node:crypto";

export const linkLifetimeMs = 300_000;

export class HelpLinks {
  constructor(now = () => Date.now()) {
    this.now = now;
    this.links = new Map(); // token -> link
  }

  create(helperName, owner) {
    const link = {
      token: crypto.randomBytes(12).toString("base64url"),
      secret: crypto.randomBytes(18).toString("base64url"),
      helperName,
      owner,
      expiresAt: this.now() + linkLifetimeMs,
      ready: null,
    };
    this.links.set(link.token, link);
    return link;
  }

  live(token) {
    const link = typeof token === "string" ? this.links.get(token) : undefined;
    if (!link || link.cancelled || this.now() >= link.expiresAt) return undefined;
    return link;
  }

  withSecret(token, secret) {
    const link = this.live(token);
    return link && typeof secret === "string" && link.secret === secret ? link : undefined;
  }
}
