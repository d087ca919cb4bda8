// @vitest-environment node
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { defaultIceServers } from "./constants";
import {
  applyIceServers,
  createPeerConnection,
  fetchIceServers,
  httpOriginOf,
  iceFromSignalingOr,
  iceServersOrDefault,
  normalizeIceServers,
  normalizeRemoteCandidate,
  rememberingIceSource,
  stunOnlyServers,
  toRtcIceServers,
} from "./ice";
import type { ViewerSignaling } from "./signaling";

describe("normalizeIceServers", () => {
  const many = (n: number, make: (i: number) => unknown) => Array.from({ length: n }, (_, i) => make(i));
  it.each<[string, unknown, unknown]>([
    ["not a list", { urls: "stun:a" }, []],
    ["a single text URL", [{ urls: "stun:a" }], [{ urls: ["stun:a"] }]],
    ["entries that are no objects, or without usable URLs", [null, 3, [], { urls: ["", 5] }, { urls: "stun:b" }], [{ urls: ["stun:b"] }]],
    ["texts only for user name and credential", [{ urls: ["turn:a"], username: "u", credential: 7 }], [{ urls: ["turn:a"], username: "u" }]],
    ["at most 8 URLs", [{ urls: many(10, (i) => `stun:h${i}`) }], [{ urls: many(8, (i) => `stun:h${i}`) }]],
  ])("%s", (_n, input, output) => expect(normalizeIceServers(input)).toEqual(output));

  it("keeps the first 16 usable servers of 20", () => {
    const list = [{ urls: [] }, ...Array.from({ length: 20 }, (_, i) => ({ urls: `stun:h${i}` }))];
    const kept = normalizeIceServers(list);
    expect(kept).toHaveLength(16);
    expect(kept[0].urls).toEqual(["stun:h0"]);
    expect(kept[15].urls).toEqual(["stun:h15"]);
  });
});

describe("httpOriginOf", () => {
  it.each([
    ["wss://10.0.0.5:8443/ws", "https://10.0.0.5:8443"],
    ["ws://10.0.0.2:3000/ws", "http://10.0.0.2:3000"],
    ["ws://localhost/ws", "http://localhost"],
    ["not a url", ""],
    ["", ""],
  ])("%j", (url, origin) => expect(httpOriginOf(url)).toBe(origin));
});

describe("ICE lists over /api/ice", () => {
  let server: Server;
  let answer: { status: number; body: string; delayMs?: number } = { status: 200, body: "{}" };
  const hits: Array<{ url: string; cache: string | undefined }> = [];
  let signalUrl = "";

  beforeAll(async () => {
    server = createServer((req, res) => {
      hits.push({ url: req.url ?? "", cache: req.headers["cache-control"] });
      const reply = () => {
        res.writeHead(answer.status, { "content-type": "application/json" });
        res.end(answer.body);
      };
      if (answer.delayMs) setTimeout(reply, answer.delayMs);
      else reply();
    });
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    signalUrl = `ws://127.0.0.1:${(server.address() as AddressInfo).port}/ws`;
  });
  afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

  const served = { iceServers: [{ urls: ["stun:10.0.0.1:3478", "turn:10.0.0.1:3478"] }, { urls: "turn:10.0.0.1", username: "u", credential: "c" }], success: true };

  it("reads the list from the server's origin", async () => {
    answer = { status: 200, body: JSON.stringify(served) };
    hits.length = 0;
    expect(await fetchIceServers(signalUrl)).toEqual(normalizeIceServers(served.iceServers));
    expect(hits[0].url).toBe("/api/ice");
    expect(hits[0].cache).toBe("no-cache");
  });

  it.each([
    ["404", { status: 404, body: "not found" }],
    ["an empty list", { status: 200, body: '{"iceServers":[]}' }],
    ["no JSON", { status: 200, body: "<html>" }],
    ["no iceServers member", { status: 200, body: '{"success":true}' }],
  ])("falls back to the built-in list on %s", async (_n, a) => {
    answer = a;
    expect(await fetchIceServers(signalUrl)).toBeNull();
    expect(await iceServersOrDefault(signalUrl)).toEqual(defaultIceServers);
  });

  it("gives up after its time-out", async () => {
    answer = { status: 200, body: JSON.stringify(served), delayMs: 2_000 };
    expect(await fetchIceServers(signalUrl, 100)).toBeNull();
  });

  it("fetches nothing for a text that is no URL", async () => {
    hits.length = 0;
    expect(await fetchIceServers("nothing")).toBeNull();
    expect(hits).toHaveLength(0);
  });

  it("remembers only the STUN part of the last good answer", async () => {
    const source = rememberingIceSource(signalUrl);
    answer = { status: 404, body: "" };
    expect(await source()).toEqual(defaultIceServers);
    answer = { status: 200, body: JSON.stringify(served) };
    expect(await source()).toEqual(normalizeIceServers(served.iceServers));
    answer = { status: 500, body: "" };
    expect(await source()).toEqual([{ urls: ["stun:10.0.0.1:3478"] }]);
  });
});

describe("choosing between signaling and the fallback", () => {
  const client = (answer: unknown) => ({ requestIceServers: vi.fn(async () => answer) }) as unknown as ViewerSignaling;
  it("takes the signaling answer, else the fallback", async () => {
    const fallback = vi.fn(() => [{ urls: ["stun:fallback"] }]);
    const withList = client([{ urls: ["stun:sig"] }]);
    expect(await iceFromSignalingOr(withList, fallback, 1_000, "123")).toEqual([{ urls: ["stun:sig"] }]);
    expect(withList.requestIceServers).toHaveBeenCalledWith(1_000, "123");
    expect(await iceFromSignalingOr(client(null), fallback)).toEqual([{ urls: ["stun:fallback"] }]);
    expect(await iceFromSignalingOr(null, fallback)).toEqual([{ urls: ["stun:fallback"] }]);
    expect(fallback).toHaveBeenCalledTimes(2);
  });
});

describe("peer connection and ICE lists the platform refuses", () => {
  const refusing = (refuse: (servers: RTCIceServer[]) => boolean) => {
    const made: RTCConfiguration[] = [];
    class Peer {
      config: RTCConfiguration;
      constructor(config: RTCConfiguration) {
        if (refuse(config.iceServers ?? [])) throw new Error("refused");
        this.config = config;
        made.push(config);
      }
    }
    return { made, Peer: Peer as unknown as typeof RTCPeerConnection };
  };
  const hasTurn = (servers: RTCIceServer[]) => servers.some((s) => [s.urls].flat().some((u) => u.startsWith("turn")));
  const turnOnly = [{ urls: ["turns:10.0.0.1:5349"], username: "u", credential: "c" }];

  it("falls back to the STUN part, then the built-in list", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const list = toRtcIceServers([{ urls: ["stun:10.0.0.1", "TURN:10.0.0.1"] }, ...turnOnly]);
    const { made, Peer } = refusing(hasTurn);
    createPeerConnection(list, { bundlePolicy: "max-bundle" }, Peer);
    expect(made).toEqual([{ bundlePolicy: "max-bundle", iceServers: [{ urls: ["stun:10.0.0.1"], username: undefined, credential: undefined }] }]);
    expect(warn).toHaveBeenCalledWith("RTCPeerConnection refused the ICE list; trying a simpler one:", "refused");
  });

  it("gives an empty list for a refused TURN-only list, not the built-in one", () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { made, Peer } = refusing(hasTurn);
    createPeerConnection(toRtcIceServers(turnOnly), {}, Peer);
    expect(made[0].iceServers).toEqual([]);
  });

  it("throws the last error when every list is refused", () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { Peer } = refusing(() => true);
    expect(() => createPeerConnection(null, {}, Peer)).toThrow("refused");
  });

  it("changes a running connection's list, simpler when refused", () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const set = vi.fn((c: RTCConfiguration) => {
      if (hasTurn(c.iceServers ?? [])) throw new Error("no turn");
    });
    const pc = { getConfiguration: () => ({ bundlePolicy: "max-bundle" }), setConfiguration: set } as unknown as RTCPeerConnection;
    expect(applyIceServers(pc, [{ urls: ["stun:a", "turn:a"] }])).toBe(true);
    expect(set).toHaveBeenLastCalledWith({ bundlePolicy: "max-bundle", iceServers: [{ urls: ["stun:a"], username: undefined, credential: undefined }] });
    expect(applyIceServers(pc, turnOnly)).toBe(false);
    expect(applyIceServers(pc, [])).toBe(false);
    expect(applyIceServers({} as RTCPeerConnection, [{ urls: ["stun:a"] }])).toBe(false);
  });

  it("keeps only credential-free, non-TURN URLs", () => {
    expect(stunOnlyServers([{ urls: ["stun:a", "Turns:b", "turn:c", ""] }, { urls: ["stun:d"], username: "" }])).toEqual([{ urls: ["stun:a"] }]);
  });
});

describe("normalizeRemoteCandidate", () => {
  it.each<[string, Record<string, unknown>, RTCIceCandidateInit]>([
    ["only sdp_mline_index", { candidate: "c", sdp_mline_index: 1 }, { candidate: "c", sdpMid: null, sdpMLineIndex: 1 }],
    ["neither field", { candidate: "c" }, { candidate: "c", sdpMid: null, sdpMLineIndex: 0 }],
    ["a media id only", { candidate: "c", sdp_mid: 0 }, { candidate: "c", sdpMid: "0", sdpMLineIndex: null }],
    ["camel case wins, null counts as absent", { candidate: "c", sdpMid: null, sdp_mid: "v", sdpMLineIndex: "2", sdp_mline_index: 5 }, { candidate: "c", sdpMid: "v", sdpMLineIndex: 2 }],
  ])("%s", (_n, payload, init) => expect(normalizeRemoteCandidate(payload)).toEqual(init));
});
