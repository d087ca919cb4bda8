// The screen that answers a first-aid link: it arms this computer for one helper.
import { errorText, type Native } from "../native";
import { parseHelpToken } from "../root/deeplink";

export type FirstAidStep = "paste" | "loading" | "invalid" | "ask" | "arming" | "waiting" | "connected";

export interface HelpInfo {
  state?: string;
  helperName?: string;
}

export interface FirstAidService {
  helpInfo(token: string): Promise<HelpInfo>;
  helpReady(body: {
    token: string;
    deviceId: string;
    deviceKey: string;
    pin: string;
    hostname: string;
    control: boolean;
  }): Promise<unknown>;
}

export interface FirstAidState {
  step: FirstAidStep;
  token: string;
  linkText: string;
  info: HelpInfo | null;
  error: string;
  armed: boolean;
}

type Lookup = (key: string, fallback: string) => string;

export const firstAidTexts = {
  notALink: ["helpjoin.not_a_link", "That does not look like a first-aid link."],
  inUse: ["helpjoin.in_use", "This link was already answered somewhere else."],
  failed: ["helpjoin.failed", "Could not answer the link. Check your connection and try again."],
} as const;

export class FirstAidFlow {
  private state: FirstAidState = { step: "paste", token: "", linkText: "", info: null, error: "", armed: false };
  private attempt = 0;
  private closed = false;

  constructor(
    private readonly native: Native,
    private readonly service: FirstAidService,
    private readonly text: Lookup,
    private readonly onChange: (state: FirstAidState) => void,
  ) {}

  get current(): FirstAidState {
    return this.state;
  }

  private set(patch: Partial<FirstAidState>): void {
    if (this.closed) return;
    this.state = { ...this.state, ...patch };
    this.onChange(this.state);
  }

  /** Opens on a token, or in the paste state without one. */
  start(token: string | null): void {
    if (token) this.setToken(token);
    else this.set({ step: "paste", token: "" });
  }

  typed(linkText: string): void {
    this.set({ linkText, error: "" });
  }

  submitLink(): void {
    const token = parseHelpToken(this.state.linkText);
    if (!token) this.set({ error: this.text(...firstAidTexts.notALink) });
    else this.setToken(token);
  }

  private setToken(token: string): void {
    const attempt = ++this.attempt;
    this.set({ token, step: "loading", info: null, error: "" });
    this.service.helpInfo(token).then(
      (info) => {
        if (attempt !== this.attempt) return;
        if (info && info.state === "waiting") this.set({ step: "ask", info });
        else this.set({ step: "invalid" });
      },
      () => {
        if (attempt === this.attempt) this.set({ step: "invalid" });
      },
    );
  }

  async allow(): Promise<void> {
    if (this.state.step !== "ask") return;
    const attempt = ++this.attempt;
    this.set({ error: "", step: "arming" });
    try {
      const armed = await this.native.invoke("help_arm");
      this.state = { ...this.state, armed: true };
      if (this.closed) {
        this.disarm();
        return;
      }
      await this.service.helpReady({
        token: this.state.token,
        deviceId: armed.device_id,
        deviceKey: armed.device_key,
        pin: armed.secret,
        hostname: armed.hostname,
        control: true,
      });
      if (attempt !== this.attempt) return;
      this.set({ step: "waiting" });
    } catch (error) {
      this.disarm();
      if (attempt !== this.attempt) return;
      const code = (error as { code?: unknown } | null)?.code;
      if (code === "HELP_EXPIRED") {
        this.set({ step: "invalid", armed: false });
        return;
      }
      const message =
        code === "HELP_IN_USE" ? this.text(...firstAidTexts.inUse) : errorText(error) || this.text(...firstAidTexts.failed);
      this.set({ step: "ask", armed: false, error: message });
    }
  }

  /** The number of connected host sessions changed. */
  connectedSessions(count: number): void {
    if (this.state.step === "waiting" && count > 0) this.set({ step: "connected" });
  }

  close(): void {
    if (this.state.armed) this.disarm();
    this.closed = true;
    this.attempt++;
  }

  private disarm(): void {
    this.state = { ...this.state, armed: false };
    this.native.invoke("help_disarm").catch(() => {});
  }
}
