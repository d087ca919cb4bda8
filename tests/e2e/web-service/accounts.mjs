// Accounts of the web-service stand-in: auth keys kept as scrypt hashes, mailed codes, tokens,
// and a lock-out that answers 429 after repeated failures.
import crypto from "node:crypto";

const scryptParams = { N: 1024, r: 8, p: 1 };

export function hashSecret(secret, salt = crypto.randomBytes(16)) {
  const hash = crypto.scryptSync(String(secret), salt, 32, scryptParams);
  return { salt: salt.toString("hex"), hash: hash.toString("hex") };
}

export function secretMatches(secret, stored) {
  if (!stored || typeof secret !== "string") return false;
  const hash = crypto.scryptSync(secret, Buffer.from(stored.salt, "hex"), 32, scryptParams);
  return crypto.timingSafeEqual(hash, Buffer.from(stored.hash, "hex"));
}

export const maxFailures = 5;

export class Accounts {
  constructor() {
    this.users = new Map(); // e-mail -> record
    this.tokens = new Map(); // token -> e-mail
    this.failures = new Map(); // e-mail -> count
    this.mail = new Map(); // e-mail -> last mailed code
    this.mailConfigured = true;
    this.resetByMail = true;
    this.addressBooks = new Map(); // e-mail -> devices
  }

  normal(email) {
    return typeof email === "string" ? email.trim().toLowerCase() : "";
  }

  limited(email) {
    return (this.failures.get(email) ?? 0) >= maxFailures;
  }

  failed(email) {
    this.failures.set(email, (this.failures.get(email) ?? 0) + 1);
  }

  succeeded(email) {
    this.failures.delete(email);
  }

  create(email, { name = "", authKey, password, verified = true, admin = false } = {}) {
    const record = {
      email,
      name,
      admin,
      verified,
      authKey: authKey !== undefined ? hashSecret(authKey) : null,
      // Accounts of older apps hold only a password; the first sign-in moves them to an auth key.
      password: password !== undefined ? hashSecret(password) : null,
    };
    this.users.set(email, record);
    return record;
  }

  mailCode(email) {
    const code = String(crypto.randomInt(0, 1_000_000)).padStart(6, "0");
    this.mail.set(email, code);
    return code;
  }

  issueToken(record) {
    const token = crypto.randomBytes(24).toString("base64url");
    this.tokens.set(token, record.email);
    return { token, name: record.name, email: record.email, admin: record.admin };
  }

  byToken(token) {
    const email = token ? this.tokens.get(token) : undefined;
    return email ? this.users.get(email) : undefined;
  }

  /** Ends the account's tokens, all but `keep`. */
  dropTokens(email, keep) {
    for (const [token, owner] of this.tokens) if (owner === email && token !== keep) this.tokens.delete(token);
  }
}
