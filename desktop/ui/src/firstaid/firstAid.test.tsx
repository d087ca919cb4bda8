import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../i18n/I18nProvider";
import { ServiceError } from "../service/client";
import { FirstAidLinkDialog } from "./FirstAidLinkDialog";
import { countdownText, helpLinkText, HelpLinkRun, type HelpClient, type HelpReady } from "./link";

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.setItem("remote_app_language_v1", "en");
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  localStorage.clear();
});

const link = { token: "tok_en-123456", secret: "s3cret", remainingMs: 300_000 };
type Status = Awaited<ReturnType<HelpClient["helpStatus"]>>;

function client(opts: { create?: () => Promise<typeof link>; statuses?: Array<Status | Error> } = {}) {
  const statuses = opts.statuses ?? [];
  return {
    createHelpLink: vi.fn(opts.create ?? (async () => ({ ...link }))),
    helpStatus: vi.fn(async () => {
      const next = statuses.length > 1 ? statuses.shift()! : (statuses[0] ?? { state: "waiting" });
      if (next instanceof Error) throw next;
      return next;
    }),
    cancelHelpLink: vi.fn(async () => {}),
  };
}

function run(c: ReturnType<typeof client>) {
  const ready = vi.fn<(r: HelpReady) => void>();
  const signIn = vi.fn();
  const r = new HelpLinkRun({ client: c, token: "account", helperName: "Ana", now: () => Date.now(), onChange: () => {}, onReady: ready, onSignInRequired: signIn });
  return { r, ready, signIn };
}

describe("texts", () => {
  it.each([
    ["http://127.0.0.1:8080", "tok", "http://127.0.0.1:8080/app/?help=tok"],
    ["https://x.test/?v=1#", "a b", "https://x.test/?v=1#/app/&help=a%20b"],
  ])("link of %j with %j", (base, token, text) => expect(helpLinkText(base, token)).toBe(text));

  it.each([[300_000, "5:00"], [299_001, "5:00"], [61_000, "1:01"], [59_999, "1:00"], [1, "0:01"], [0, "0:00"], [-5_000, "0:00"]])(
    "%d ms left reads %s", (ms, text) => expect(countdownText(ms)).toBe(text),
  );
});

describe("the link's run", () => {
  it("asks at once and every 2 s; ready without a PIN keeps waiting; ready is never cancelled", async () => {
    const c = client({ statuses: [{ state: "waiting" }, { state: "ready", deviceId: "123456789" }, { state: "ready", deviceId: "123456789", pin: "h3lp", hostname: "", control: true }] });
    const t = run(c);
    await t.r.make();
    await vi.advanceTimersByTimeAsync(0);
    expect(c.createHelpLink).toHaveBeenCalledWith("account", "Ana");
    expect(c.helpStatus).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(t.ready).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(2_000);
    expect(t.ready).toHaveBeenCalledWith({ deviceId: "123456789", pin: "h3lp", hostname: "", control: true });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(c.helpStatus).toHaveBeenCalledTimes(3);
    t.r.close();
    expect(c.cancelHelpLink).not.toHaveBeenCalled();
  });

  it("a dialog closed before the answer cancels the link that arrives later", async () => {
    let answer!: (l: typeof link) => void;
    const c = client({ create: () => new Promise((resolve) => (answer = resolve)) });
    const t = run(c);
    const made = t.r.make();
    t.r.close();
    answer({ ...link });
    await made;
    expect(c.cancelHelpLink).toHaveBeenCalledWith(link.token, link.secret);
    expect(c.helpStatus).not.toHaveBeenCalled();
  });

  it("closing a waiting link cancels it; 404 and expired end the countdown; other failures keep asking", async () => {
    const c = client({ statuses: [new Error("offline"), new ServiceError("gone", 404)] });
    const t = run(c);
    await t.r.make();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.r.current.deadline).toBeGreaterThan(0);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(t.r.current.deadline).toBe(0);
    t.r.close();
    expect(c.cancelHelpLink).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["401 leads to the sign-in", new ServiceError("Unauthorized", 401), true, ""],
    ["another failure shows its text", new ServiceError("Too many links", 429), false, "Too many links"],
  ])("%s", async (_n, error, signIn, text) => {
    const t = run(client({ create: () => Promise.reject(error) }));
    await t.r.make();
    expect(t.signIn).toHaveBeenCalledTimes(signIn ? 1 : 0);
    expect(t.r.current.error).toBe(text);
  });
});

describe("the dialog", () => {
  function show(c: ReturnType<typeof client>, share?: (d: ShareData) => Promise<void>) {
    const onReady = vi.fn();
    const onClose = vi.fn();
    const view = render(
      <I18nProvider>
        <FirstAidLinkDialog client={c} token="account" helperName="Ana" base="http://127.0.0.1:8080" share={share}
          onReady={onReady} onSignInRequired={() => {}} onClose={onClose} />
      </I18nProvider>,
    );
    return { onReady, onClose, view };
  }
  const settle = (ms = 0) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

  it("shows the link and its countdown, then the expiry with a new link", async () => {
    const c = client();
    show(c);
    expect(screen.getByText("Creating the link...")).toBeTruthy();
    await settle();
    expect((screen.getByTestId("help-link") as HTMLInputElement).value).toBe("http://127.0.0.1:8080/app/?help=tok_en-123456");
    expect(screen.getByTestId("help-countdown").textContent).toBe("5:00");
    expect(screen.queryByText("Share")).toBeNull();
    await settle(61_000);
    expect(screen.getByTestId("help-countdown").textContent).toBe("3:59");
    await settle(240_000);
    expect(screen.getByText("The link has expired.")).toBeTruthy();
    fireEvent.click(screen.getByText("New link"));
    await settle();
    expect(c.createHelpLink).toHaveBeenCalledTimes(2);
    expect(screen.getByTestId("help-countdown").textContent).toBe("5:00");
  });

  it("shares through the platform's sheet where there is one, and a refused copy says so", async () => {
    const share = vi.fn(async () => {});
    show(client(), share);
    await settle();
    fireEvent.click(screen.getByText("Share"));
    expect(share).toHaveBeenCalledWith({
      title: "Quorvane", text: "Ana wants to help you. Open this link on your computer:", url: "http://127.0.0.1:8080/app/?help=tok_en-123456",
    });
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: () => Promise.reject(new Error("denied")) } });
    fireEvent.click(screen.getByText("Copy"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Could not copy. Select the link and copy it yourself.");
  });

  it("a failure without text shows the dialog's own, and a click beside it closes it", async () => {
    const t = show(client({ create: () => Promise.reject(new Error("")) }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Could not create the link.");
    fireEvent.click(t.view.container.querySelector(".modal-layer")!);
    expect(t.onClose).toHaveBeenCalled();
  });
});
