// @vitest-environment node
// The stand-in hands /ws and /api/ice to the signaling server behind it, and serves the pages
// the interface links to.
import http from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startWebService } from "../../../../tests/e2e/web-service/server.mjs";

let upstream: http.Server;
const upgraded = new Set<import("node:net").Socket>();
let service: Awaited<ReturnType<typeof startWebService>>;

beforeAll(async () => {
  // A signaling server in miniature: an ICE answer and a WebSocket handshake that echoes.
  upstream = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ iceServers: [{ urls: ["stun:127.0.0.1:3478"] }], path: req.url }));
  });
  upstream.on("upgrade", (_req, socket) => {
    upgraded.add(socket as import("node:net").Socket);
    socket.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    socket.on("data", (d) => socket.write(d));
  });
  await new Promise<void>((r) => upstream.listen(0, "127.0.0.1", r));
  const { port } = upstream.address() as AddressInfo;
  service = await startWebService({ signalTarget: `127.0.0.1:${port}` });
});

afterAll(async () => {
  await service.close();
  upstream.closeAllConnections();
  for (const socket of upgraded) socket.destroy();
  await new Promise((r) => upstream.close(r));
});

describe("web-service stand-in", () => {
  it("passes /api/ice through with its query", async () => {
    const answer = await (await fetch(`${service.url}/api/ice?viewer=1`)).json();
    expect(answer).toEqual({ iceServers: [{ urls: ["stun:127.0.0.1:3478"] }], path: "/api/ice?viewer=1" });
  });

  it("passes a WebSocket upgrade on /ws through byte for byte", async () => {
    const echoed = await new Promise<string>((resolve, reject) => {
      const req = http.request(`${service.url}/ws`, {
        headers: { Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==" },
      });
      req.on("upgrade", (res, socket) => {
        expect(res.statusCode).toBe(101);
        socket.once("data", (d) => {
          resolve(d.toString());
          socket.destroy();
        });
        socket.write("hello");
      });
      req.on("error", reject);
      req.end();
    });
    expect(echoed).toBe("hello");
  });

  it.each([
    ["/", 200],
    ["/guide.html", 200],
    ["/downloads/version.json", 200],
    ["/api/nothing", 404],
    ["/app/", 404],
  ])("%s answers %d", async (path, status) => {
    expect((await fetch(service.url + path)).status).toBe(status);
  });

  it("a first-aid link's page leads into the program, and says when the link is gone", async () => {
    const link = service.hooks.createHelpLink("<b>Ana</b>");
    const page = await (await fetch(`${service.url}/app/?help=${link.token}`)).text();
    expect(page).toContain(`href="quorvane://help/${link.token}"`);
    expect(page).toContain("&lt;b&gt;Ana&lt;/b&gt; wants to help you.");
    service.hooks.expireHelpLink(link.token);
    for (const token of [link.token, "short", '"><script>']) {
      const gone = await (await fetch(`${service.url}/app/?help=${encodeURIComponent(token)}`)).text();
      expect(gone).toContain("The link has expired.");
      expect(gone).not.toContain("quorvane://");
    }
    const admin = await fetch(`${service.url}/app/admin`);
    expect(admin.status).toBe(200);
    expect(await admin.text()).toContain("Admin panel");
  });

  it("keeps auth keys only as scrypt hashes", () => {
    const user = service.hooks.createUser("hash@example.test", { authKey: "plain-key" });
    expect(JSON.stringify(user)).not.toContain("plain-key");
    expect(user.authKey).toMatchObject({ salt: expect.any(String), hash: expect.stringMatching(/^[0-9a-f]{64}$/) });
  });
});
