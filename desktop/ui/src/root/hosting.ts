// When the root restarts hosting: the native side already hosts from its own start, so the
// first change after the identity is known is skipped and every later one restarts it. A
// stored URL is the person's choice: when the running host turns out to use another one, hosting
// moves there once, whichever of the identity and the displays came first.

export interface HostingInputs {
  deviceId: string | null;
  /** The URL the person chose (stored), not one learned from the running host. */
  chosenSignalUrl: string;
  displayId: number;
  /** The URL the running host reports, once a host status is known. */
  hostSignalUrl?: string | null;
}

export class HostingWatcher {
  private last: HostingInputs | undefined;
  private skipped = false;
  /** The chosen URL a start was last asked with. */
  private askedWith: string | null = null;

  /** True when these inputs call for a `startHosting`. */
  observe(inputs: HostingInputs): boolean {
    const prev = this.last;
    this.last = { ...inputs };
    if (inputs.deviceId === null) return false;
    const changed =
      !prev ||
      prev.deviceId !== inputs.deviceId ||
      prev.chosenSignalUrl !== inputs.chosenSignalUrl ||
      prev.displayId !== inputs.displayId;
    let start = false;
    if (changed) {
      if (this.skipped) start = true;
      else this.skipped = true;
    }
    const chosen = inputs.chosenSignalUrl;
    const host = inputs.hostSignalUrl;
    if (!start && chosen && host && host !== chosen && this.askedWith !== chosen) start = true;
    if (start) this.askedWith = chosen;
    return start;
  }
}
