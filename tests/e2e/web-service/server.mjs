// A stand-in for the maker's web service: accounts, the synced address book, presence and
// first-aid links under /api/, the published version, the pages the interface links to, and
// /ws and /api/ice handed through to a real signaling server. Only Node's own modules.
//
//   import { startWebService } from "./server.mjs";
//   const service = await startWebService({ port: 0, appDir, signalTarget: "127.0.0.1:3000" });
//   service.url, service.hooks..., await service.close()
// Options: appDir, signalTarget, admins (e-mails of administrator accounts), resetByMail (false:
// "forgot" answers not configured), appOrigins (origins besides loopback pages allowed by CORS).
//
// Run alone: node server.mjs [port] [appDir] [signalHost:port]
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Accounts, secretMatches, hashSecret } from "./accounts.mjs";
import { HelpLinks } from "./help.mjs";
import { Registrations } from "./registrations.mjs";

export const appPolicy = [
  "base-uri 'self'",
  "connect-src 'self' ipc: http://ipc.localhost ws: wss: https: http://127.0.0.1:* http://localhost:*",
  "default-src 'self'",
  "font-src 'self' data:",
  "frame-src 'none'",
  "img-src 'self' data: blob: asset: http://asset.localhost https:",
  "media-src 'self' blob: mediastream:",
  "object-src 'none'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
].join("; ");

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".jpg": "image/jpeg",
};

const escapeHtml = (text) =>
  String(text).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);

const adminPage =
  '<!doctype html><meta charset="utf-8"><title>Quorvane admin</title><h1>Admin panel</h1>' +
  "<p>Accounts and administrators are managed in the server's settings file.</p>";

class Failure extends Error {
  constructor(status, error, code) {
    super(error);
    this.status = status;
    this.code = code;
  }
}

const fail = (status, error, code) => {
  throw new Failure(status, error, code);
};

/**
 * An upload replaces the device list. A sealed field left out keeps the stored value, the empty
 * text deletes it; plain codes of older apps go for every uploaded device.
 */
export function mergeUpload(stored, uploaded) {
  const digits = (d) => String(d?.deviceId ?? "").replace(/\D/g, "");
  const before = new Map(stored.map((d) => [digits(d), d]));
  const out = [];
  for (const device of uploaded) {
    if (!device || typeof device !== "object" || !digits(device)) continue;
    const old = before.get(digits(device)) ?? {};
    const { pin: _pin, unattendedPassword: _up, ...rest } = device;
    const merged = { ...rest, deviceId: digits(device) };
    for (const field of ["pinEnc", "unattendedEnc"]) {
      if (!(field in device) && typeof old[field] === "string" && old[field]) merged[field] = old[field];
      if (merged[field] === "" || merged[field] === undefined) delete merged[field];
    }
    out.push(merged);
  }
  return out;
}

function send(res, status, body, headers = {}) {
  const text = typeof body === "string" ? body : JSON.stringify(body);
  res.writeHead(status, { "Content-Type": "application/json", "Cache-Control": "no-store", ...headers });
  res.end(text);
}

async function readBody(req) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > 1 << 20) fail(413, "Request too large");
    chunks.push(chunk);
  }
  if (size === 0) return {};
  try {
    const value = JSON.parse(Buffer.concat(chunks).toString("utf8"));
    return value && typeof value === "object" && !Array.isArray(value) ? value : {};
  } catch {
    fail(400, "Bad JSON");
  }
}

/** Pages on this computer, and the program's own origins, may call the API from a browser. */
export function corsOrigin(origin, appOrigins = []) {
  if (!origin) return null;
  if (appOrigins.includes(origin)) return origin;
  try {
    const url = new URL(origin);
    const host = url.hostname.replace(/^\[|\]$/g, "");
    const loopback = host === "localhost" || host === "::1" || /^127\.\d+\.\d+\.\d+$/.test(host);
    return loopback && (url.protocol === "http:" || url.protocol === "https:") ? origin : null;
  } catch {
    return null;
  }
}

const bearer = (req) => {
  const h = req.headers.authorization ?? "";
  return h.startsWith("Bearer ") ? h.slice(7) : "";
};

export function createWebService(options = {}) {
  const accounts = new Accounts();
  const help = new HelpLinks(options.now);
  // Set by a test hook, on top of the hosts registered through the /ws tunnels.
  const presence = { online: new Set(), accountAccess: new Set() };
  const registrations = new Registrations();
  if (options.resetByMail === false) accounts.resetByMail = false;
  /** Test switches: every upgradeable call answers "PASSWORD_UPGRADE"; `me` answers 403. */
  const switches = { alwaysUpgrade: false, meForbidden: false };
  /** Tokens of deleted accounts, which `me` answers with 404. */
  const deletedTokens = new Set();
  /** @type {{ version: string, requests: Array<{ method?: string, path: string, headers: http.IncomingHttpHeaders, body?: any }> }} */
  const state = { version: options.version ?? "0.1.36", requests: [] };

  function signedIn(req) {
    const user = accounts.byToken(bearer(req));
    if (!user) fail(401, "Signed out. Please sign in again.");
    return user;
  }

  // Proves the account's key, or its old password once (which then becomes the key).
  function prove(user, key, password, newKey = key) {
    if (switches.alwaysUpgrade) fail(409, "Password upgrade needed", "PASSWORD_UPGRADE");
    if (user.authKey && secretMatches(key, user.authKey)) return;
    if (!user.authKey && user.password) {
      if (password === undefined) fail(409, "Password upgrade needed", "PASSWORD_UPGRADE");
      if (secretMatches(password, user.password)) {
        user.authKey = hashSecret(newKey);
        user.password = null;
        return;
      }
    }
    accounts.failed(user.email);
    fail(401, "The email or password is not correct.");
  }

  function guard(email) {
    if (accounts.limited(email)) fail(429, "Too many attempts. Try again in a minute.");
  }

  const routes = {
    "POST /api/auth/login": async (req, body) => {
      const email = accounts.normal(body.email);
      guard(email);
      const user = accounts.users.get(email);
      if (!user) {
        accounts.failed(email);
        fail(401, "The email or password is not correct.");
      }
      prove(user, body.authKey, body.password);
      if (!user.verified) {
        accounts.mailCode(email);
        fail(403, "Confirm your email first.", "EMAIL_NOT_VERIFIED");
      }
      accounts.succeeded(email);
      return accounts.issueToken(user);
    },
    "POST /api/auth/register": async (req, body) => {
      const email = accounts.normal(body.email);
      guard(email);
      if (!/^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(email) || typeof body.authKey !== "string") {
        fail(400, "Enter a valid email address.");
      }
      if (accounts.users.has(email)) {
        accounts.failed(email);
        fail(409, "An account with this email already exists. Sign in instead.");
      }
      const confirm = body.confirm === 1;
      const admin = (options.admins ?? []).map((e) => accounts.normal(e)).includes(email);
      const user = accounts.create(email, { name: String(body.name ?? ""), authKey: body.authKey, verified: !confirm, admin });
      if (!confirm) return accounts.issueToken(user);
      if (accounts.mailConfigured) accounts.mailCode(email);
      return { verify: true, sent: accounts.mailConfigured };
    },
    "POST /api/auth/verify": async (req, body) => {
      const email = accounts.normal(body.email);
      guard(email);
      const user = accounts.users.get(email);
      if (!user) fail(401, "The email or password is not correct.");
      if (accounts.mail.get(email) !== body.code) {
        accounts.failed(email);
        fail(400, "The code is not correct or has expired.", "BAD_CODE");
      }
      prove(user, body.authKey, undefined);
      accounts.mail.delete(email);
      user.verified = true;
      accounts.succeeded(email);
      return accounts.issueToken(user);
    },
    "POST /api/auth/verify/resend": async (req, body) => {
      const email = accounts.normal(body.email);
      if (accounts.users.get(email)?.verified === false && accounts.mailConfigured) accounts.mailCode(email);
      return {};
    },
    "POST /api/auth/forgot": async (req, body) => {
      const email = accounts.normal(body.email);
      const configured = accounts.mailConfigured && accounts.resetByMail;
      if (configured && accounts.users.has(email)) accounts.mailCode(email);
      return { configured };
    },
    "POST /api/auth/reset": async (req, body) => {
      const email = accounts.normal(body.email);
      guard(email);
      const user = accounts.users.get(email);
      if (!user || accounts.mail.get(email) !== body.code || typeof body.newAuthKey !== "string") {
        accounts.failed(email);
        fail(400, "The code is not correct or has expired.", "BAD_CODE");
      }
      accounts.mail.delete(email);
      user.authKey = hashSecret(body.newAuthKey);
      user.password = null;
      accounts.dropTokens(email);
      return {};
    },
    "POST /api/auth/change-password": async (req, body) => {
      const user = signedIn(req);
      guard(user.email);
      if (typeof body.newAuthKey !== "string") fail(400, "Missing new key");
      prove(user, body.currentAuthKey, body.currentPassword, body.newAuthKey);
      user.authKey = hashSecret(body.newAuthKey);
      // The device that changed it stays signed in; every other one must sign in again.
      accounts.dropTokens(user.email, bearer(req));
      return {};
    },
    "POST /api/auth/delete-account": async (req, body) => {
      const user = signedIn(req);
      if (user.admin) fail(403, "Administrator accounts are managed in the server's settings file.", "ADMIN");
      guard(user.email);
      prove(user, body.authKey, body.password);
      for (const [token, owner] of accounts.tokens) if (owner === user.email) deletedTokens.add(token);
      accounts.dropTokens(user.email);
      accounts.users.delete(user.email);
      accounts.addressBooks.delete(user.email);
      return {};
    },
    "POST /api/auth/logout": async (req) => {
      const token = bearer(req);
      signedIn(req);
      accounts.tokens.delete(token);
      return {};
    },
    "GET /api/auth/me": async (req) => {
      if (deletedTokens.has(bearer(req))) fail(404, "This account no longer exists.");
      const user = signedIn(req);
      if (switches.meForbidden) fail(403, "Signed out. Please sign in again.");
      // As the service does: `me` names the account, and the caller keeps its token.
      return { name: user.name, email: user.email, admin: user.admin };
    },
    "POST /api/help/create": async (req, body) => {
      const user = signedIn(req);
      const link = help.create(String(body.name ?? user.name), user.email);
      return { token: link.token, secret: link.secret, remainingMs: link.expiresAt - help.now() };
    },
    "POST /api/help/status": async (req, body) => {
      const link = help.withSecret(body.token, body.secret);
      if (!link) fail(404, "The link has expired.");
      if (!link.ready) return { state: "waiting" };
      return { state: "ready", ...link.ready };
    },
    "POST /api/help/cancel": async (req, body) => {
      const link = help.withSecret(body.token, body.secret);
      if (link) link.cancelled = true;
      return {};
    },
    "GET /api/help/info": async (req, body, url) => {
      const link = help.live(url.searchParams.get("token"));
      if (!link) fail(404, "The link has expired.");
      return { state: link.ready ? "ready" : "waiting", helperName: link.helperName };
    },
    "POST /api/help/ready": async (req, body) => {
      const link = help.live(body.token);
      if (!link) fail(410, "This link has expired or was already used", "HELP_EXPIRED");
      if (link.ready) fail(409, "This link was already answered somewhere else.", "HELP_IN_USE");
      const fields = ["deviceId", "deviceKey", "pin", "hostname"];
      if (!fields.every((f) => typeof body[f] === "string" && body[f] !== "")) fail(400, "Missing device fields");
      link.ready = {
        deviceId: body.deviceId,
        deviceKey: body.deviceKey,
        pin: body.pin,
        hostname: body.hostname,
        control: body.control === true,
      };
      return {};
    },
    "GET /api/addressbook": async (req, body, url) => {
      const user = signedIn(req);
      if (!url.searchParams.get("instance")) fail(400, "Missing instance");
      return { devices: accounts.addressBooks.get(user.email) ?? [] };
    },
    "POST /api/addressbook": async (req, body) => {
      const user = signedIn(req);
      if (body.seal !== 2 || typeof body.instance !== "string" || !Array.isArray(body.devices)) {
        fail(400, "Bad address book");
      }
      const devices = mergeUpload(accounts.addressBooks.get(user.email) ?? [], body.devices);
      accounts.addressBooks.set(user.email, devices);
      return { devices };
    },
    "POST /api/presence": async (req, body) => {
      const ids = Array.isArray(body.ids) ? body.ids.filter((id) => typeof id === "string") : [];
      const withToken = Boolean(accounts.byToken(bearer(req)));
      if (ids.length > (withToken ? 200 : 20)) fail(400, "Too many IDs");
      return {
        online: ids.filter((id) => presence.online.has(id) || registrations.online(id)),
        accountAccess: ids.filter(
          (id) => presence.accountAccess.has(id) || (withToken && registrations.accountAccess(id)),
        ),
      };
    },
  };

  /** The page a first-aid link opens: the way into the program that answers it. */
  function helpPage(token) {
    const link = /^[A-Za-z0-9_-]{8,}$/.test(token ?? "") ? help.live(token) : undefined;
    const body = link
      ? `<h1>First aid</h1><p>${escapeHtml(link.helperName)} wants to help you.</p>` +
        `<p><a id="open" href="quorvane://help/${link.token}">Open in Quorvane</a></p>`
      : "<h1>First aid</h1><p>The link has expired.</p>";
    return `<!doctype html><meta charset="utf-8"><title>Quorvane first aid</title>${body}`;
  }

  function servePage(res, file, policy, text) {
    if (text !== undefined) {
      res.writeHead(200, { "Content-Type": types[".html"], "Content-Security-Policy": policy, "Cache-Control": "no-store" });
      return res.end(text);
    }
    fs.readFile(file, (err, data) => {
      if (err) return send(res, 404, { success: false, error: "Not found" });
      const headers = { "Content-Type": types[path.extname(file)] ?? "application/octet-stream" };
      if (policy) headers["Content-Security-Policy"] = policy;
      res.writeHead(200, { ...headers, "Cache-Control": "no-store" });
      res.end(data);
    });
  }

  function serveApp(res, rest) {
    if (!options.appDir) return send(res, 404, { success: false, error: "No app here" });
    const root = path.resolve(options.appDir);
    const file = path.resolve(root, "." + path.posix.normalize("/" + (rest || "index.html")));
    if (file !== root && !file.startsWith(root + path.sep)) return send(res, 404, { success: false, error: "Not found" });
    servePage(res, file, path.extname(file) === ".html" ? appPolicy : undefined);
  }

  function proxyHttp(req, res) {
    const [host, port] = options.signalTarget.split(":");
    const upstream = http.request({ host, port, method: req.method, path: req.url, headers: req.headers }, (up) => {
      res.writeHead(up.statusCode ?? 502, up.headers);
      up.pipe(res);
    });
    upstream.on("error", () => send(res, 502, { success: false, error: "Signaling server unreachable" }));
    req.pipe(upstream);
  }

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://stand-in");
    // The program's page reads the published version from another origin, as it calls the API.
    const crossOrigin = url.pathname.startsWith("/api/") || url.pathname === "/downloads/version.json";
    const allowed = crossOrigin ? corsOrigin(req.headers.origin, options.appOrigins) : null;
    if (allowed) {
      res.setHeader("Access-Control-Allow-Origin", allowed);
      res.setHeader("Vary", "Origin");
    }
    if (req.method === "OPTIONS" && url.pathname.startsWith("/api/")) {
      if (allowed) {
        res.setHeader("Access-Control-Allow-Methods", "GET, POST");
        res.setHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
        res.setHeader("Access-Control-Max-Age", "600");
      }
      res.writeHead(allowed ? 204 : 403);
      return res.end();
    }
    state.requests.push({ method: req.method, path: url.pathname, headers: req.headers });
    try {
      if (options.signalTarget && url.pathname === "/api/ice") return proxyHttp(req, res);
      const route = routes[`${req.method} ${url.pathname}`];
      if (route) {
        const body = req.method === "POST" ? await readBody(req) : {};
        state.requests.at(-1).body = body;
        const answer = await route(req, body, url);
        return send(res, 200, { success: true, ...answer });
      }
      if (url.pathname.startsWith("/api/")) return send(res, 404, { success: false, error: "Unknown call" });
      if (url.pathname === "/downloads/version.json") return send(res, 200, { version: state.version });
      if (url.pathname === "/app") return send(res, 301, "", { Location: "/app/" });
      if (url.pathname === "/app/" && url.searchParams.has("help")) return servePage(res, null, appPolicy, helpPage(url.searchParams.get("help")));
      if (url.pathname === "/app/admin") return servePage(res, null, appPolicy, adminPage);
      if (url.pathname.startsWith("/app/")) return serveApp(res, url.pathname.slice(5));
      if (url.pathname === "/" || url.pathname === "/guide.html") {
        res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
        return res.end(`<!doctype html><title>Quorvane</title><h1>${url.pathname === "/" ? "Quorvane" : "Guide"}</h1>`);
      }
      send(res, 404, { success: false, error: "Not found" });
    } catch (error) {
      if (error instanceof Failure) {
        return send(res, error.status, { success: false, error: error.message, ...(error.code ? { code: error.code } : {}) });
      }
      send(res, 500, { success: false });
    }
  });

  // A WebSocket upgrade on /ws goes to the signaling server byte for byte.
  const tunnels = new Set();
  server.on("upgrade", (req, socket, head) => {
    if (!options.signalTarget || !req.url?.startsWith("/ws")) return socket.destroy();
    tunnels.add(socket);
    const [host, port] = options.signalTarget.split(":");
    const upstream = net.connect(Number(port), host, () => {
      const lines = [`${req.method} ${req.url} HTTP/1.1`];
      for (let i = 0; i < req.rawHeaders.length; i += 2) lines.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
      upstream.write(lines.join("\r\n") + "\r\n\r\n");
      if (head.length) upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
      registrations.watch(socket, upstream, head);
    });
    const end = () => {
      upstream.destroy();
      socket.destroy();
      tunnels.delete(socket);
    };
    // Either side ending ends the other, so no half of a tunnel outlives its peer.
    upstream.on("error", end);
    socket.on("error", end);
    upstream.on("close", end);
    socket.on("close", end);
    socket.on("end", end);
    upstream.on("end", end);
  });

  const hooks = {
    /** The last code mailed to an address. */
    mailedCode: (email) => accounts.mail.get(accounts.normal(email)),
    setMailConfigured: (on) => (accounts.mailConfigured = on),
    createUser: (email, opts) => accounts.create(accounts.normal(email), opts),
    setPresence: (online = [], accountAccess = []) => {
      presence.online = new Set(online);
      presence.accountAccess = new Set(accountAccess);
    },
    createHelpLink: (helperName = "Helper", owner = "") => help.create(helperName, owner),
    helpReady: (token) => help.links.get(token)?.ready ?? null,
    expireHelpLink: (token) => {
      const link = help.links.get(token);
      if (link) link.expiresAt = 0;
    },
    setVersion: (version) => (state.version = version),
    /** Every upgradeable call answers "PASSWORD_UPGRADE" while on. */
    setAlwaysUpgrade: (on) => (switches.alwaysUpgrade = on),
    setMeForbidden: (on) => (switches.meForbidden = on),
    /** Devices as an older app stored them (plain `pin`, "v1:" codes). */
    seedDevices: (email, devices) => accounts.addressBooks.set(accounts.normal(email), devices),
    addressBook: (email) => accounts.addressBooks.get(accounts.normal(email)) ?? [],
    requests: () => state.requests,
    /** The `ConnectToHost` payloads that went through the /ws tunnels. */
    connectRequests: () => registrations.requests,
  };

  /** Ends the WebSocket tunnels, which the HTTP server no longer tracks. */
  const endTunnels = () => {
    for (const socket of tunnels) socket.destroy();
    tunnels.clear();
  };

  return { server, hooks, accounts, help, endTunnels };
}

/** Starts the stand-in on 127.0.0.1 and resolves once it listens. */
export async function startWebService(options = {}) {
  const service = createWebService(options);
  await new Promise((resolve, reject) => {
    service.server.once("error", reject);
    service.server.listen(options.port ?? 0, options.host ?? "127.0.0.1", resolve);
  });
  const { port } = service.server.address();
  const host = options.host ?? "127.0.0.1";
  return {
    ...service,
    port,
    url: `http://${host.includes(":") ? `[${host}]` : host}:${port}`,
    close: () =>
      new Promise((resolve) => {
        service.endTunnels();
        service.server.closeAllConnections?.();
        service.server.close(() => resolve());
      }),
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [port = "8080", appDir, signalTarget] = process.argv.slice(2);
  const service = await startWebService({ port: Number(port), appDir, signalTarget });
  console.log(`web-service stand-in on ${service.url}`);
}
