// The tunnel form's rules over a scripted program, and the screen's list and texts.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../i18n/I18nProvider";
import { NativeContext } from "../native";
import { scriptedNative, type Handler } from "../testing/scriptedNative";
import { isRefused } from "../viewer/refusals";
import { formatBytes, initialRows, otherAccountRefusal, startTunnel, type TunnelFormState } from "./tunnelForm";
import { TunnelScreen } from "./TunnelScreen";

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const form = (change: Partial<TunnelFormState> = {}): TunnelFormState => ({
  targetId: "123 456 789",
  targetName: "",
  credential: "",
  kind: null,
  fromSaved: false,
  rows: initialRows(),
  ...change,
});

function deps(connect: Handler, secret: string | null = null) {
  const s = scriptedNative({ tunnel_connect: connect });
  return { s, deps: { native: s.native, signalUrl: "ws://127.0.0.1:3000", accountSecret: async () => secret, accountToken: () => "tok" } };
}

describe("starting a tunnel", () => {
  it.each([
    [{ targetId: "12 345" }, "Enter the remote device ID"],
    [{ rows: [{ id: "f1", local_port: 0, remote_host: "h", remote_port: 1 }, { id: "f2", local_port: 1, remote_host: "  ", remote_port: 1 }] }, "Add at least one port forward"],
    [{}, "Enter the remote PIN or unattended password"],
  ])("refuses %j before any call", async (change, text) => {
    const d = deps(() => ({}));
    expect(await startTunnel(form(change), d.deps)).toEqual({ ok: false, error: text });
    expect(d.s.calls).toEqual([]);
  });

  it("sends the digits, the valid rows only, the kind and the name falling back to the digits", async () => {
    const d = deps(() => ({ session_id: "s1" }));
    const rows = [...initialRows(), { id: "f9", local_port: 8080, remote_host: "", remote_port: 80 }];
    const outcome = await startTunnel(form({ credential: "abc123", kind: "pin", rows }), d.deps);
    expect(outcome.ok).toBe(true);
    expect(d.s.calls[0]!.args).toEqual({
      args: {
        targetId: "123456789",
        targetName: "123456789",
        password: "abc123",
        authKind: "pin",
        accountSecret: null,
        accountToken: "tok",
        forwards: [{ id: "f1", local_port: 2222, remote_host: "127.0.0.1", remote_port: 22 }],
        signalUrl: "ws://127.0.0.1:3000",
      },
    });
  });

  it.each([
    { name: "saved code: refusal recorded, retried with the code alone", credential: "savedpw", fromSaved: true, secrets: ["S", null], ok: true },
    { name: "empty credential: refusal recorded, no retry", credential: "", fromSaved: false, secrets: ["S"], ok: false },
  ])("account access refused, $name", async ({ credential, fromSaved, secrets, ok }) => {
    const sent: unknown[] = [];
    const d = deps((a) => {
      const secret = (a.args as { accountSecret: string | null }).accountSecret;
      sent.push(secret);
      if (secret) throw otherAccountRefusal;
      return { session_id: "s" };
    }, "S");
    const outcome = await startTunnel(form({ credential, fromSaved, kind: fromSaved ? "unattended" : null }), d.deps);
    expect(sent).toEqual(secrets);
    expect(outcome.ok).toBe(ok);
    if (!outcome.ok) expect(outcome).toMatchObject({ textKey: "auth.other_account", focusCredential: true });
    expect(isRefused("123456789", "S")).toBe(true);
  });

  it("a typed code never asks for the account secret", async () => {
    const lookup = vi.fn(async () => "S");
    const d = deps(() => ({}));
    await startTunnel(form({ credential: "typed1" }), { ...d.deps, accountSecret: lookup });
    expect(lookup).not.toHaveBeenCalled();
  });

  it.each([
    ["Wrong PIN or password", { textKey: "auth.wrong_code", focusCredential: true }],
    ["Host rejected the tunnel request", { error: "Host rejected the tunnel request" }],
    [new Error("boom"), { error: "boom" }],
    [{}, { error: "Tunnel failed" }],
  ])("failure %j", async (thrown, expected) => {
    const d = deps(() => {
      throw thrown;
    });
    expect(await startTunnel(form({ credential: "x" }), d.deps)).toMatchObject({ ok: false, ...expected });
  });

  it.each([
    [0, "0 B"], [1023, "1023 B"], [1024, "1.0 KB"], [1536, "1.5 KB"], [1024 ** 2 * 3.25, "3.3 MB"], [1024 ** 3 * 1.5, "1.50 GB"],
  ])("formatBytes(%d) is %s", (n, text) => expect(formatBytes(n)).toBe(text));
});

describe("tunnel screen", () => {
  const tunnel = { session_id: "s1", target_device_id: "123456789", target_name: "<i>box</i>", state: "connected", forwards: [{ id: "f1", local_port: 2222, remote_host: "127.0.0.1", remote_port: 22 }], active_connections: 1, bytes_sent: 2048, bytes_received: 10, last_error: null };

  function mount(handlers: Record<string, Handler>) {
    const s = scriptedNative(handlers);
    render(
      <NativeContext.Provider value={s.native}>
        <I18nProvider>
          <TunnelScreen signalUrl="" accountSecret={async () => null} accountToken={() => null} />
        </I18nProvider>
      </NativeContext.Provider>,
    );
    return s;
  }

  it("polls the list every 2 s and keeps the last one when a read fails", async () => {
    vi.useFakeTimers();
    let fail = false;
    const s = mount({ tunnel_list: () => (fail ? Promise.reject("gone") : [tunnel]) });
    await act(async () => {});
    expect(screen.getByText("<i>box</i>")).toBeTruthy();
    expect(screen.getByText("1 conn")).toBeTruthy();
    expect(screen.getByText("↑ 2.0 KB")).toBeTruthy();
    fail = true;
    await act(async () => void vi.advanceTimersByTime(2_000));
    expect(s.names().filter((n) => n === "tunnel_list")).toHaveLength(2);
    expect(screen.getByText("<i>box</i>")).toBeTruthy();
  });

  it("a wrong code shows its text with the hint and focuses the credential field", async () => {
    mount({ tunnel_list: () => [], tunnel_connect: () => Promise.reject("Wrong PIN or password") });
    localStorage.setItem("quorvane.language", "en");
    fireEvent.change(screen.getByPlaceholderText("000 000 000"), { target: { value: "123 456 789" } });
    const credential = document.querySelector('input[type="password"]') as HTMLInputElement;
    fireEvent.change(credential, { target: { value: "bad123" } });
    await act(async () => void fireEvent.submit(credential.form!));
    expect(screen.getByRole("alert").textContent).not.toBe("");
    expect(document.activeElement).toBe(credential);
  });

  it("'Add forward' adds 10000 plus the rows to port 80; a preset adds its ports", () => {
    mount({ tunnel_list: () => [] });
    fireEvent.click(screen.getByText(/Add forward|Yönlendirme ekle/i));
    const locals = () => screen.getAllByLabelText("local port").map((i) => (i as HTMLInputElement).value);
    expect(locals()).toEqual(["2222", "10001"]);
    fireEvent.click(screen.getByText(/^SSH/));
    expect(locals()).toEqual(["2222", "10001", "2222"]);
  });
});
