// When the root restarts hosting: the native side already hosts from its own start, so the
// first change after the identity is known is skipped and every later one restarts it.

export interface HostingInputs {
  deviceId: string | null;
  /** The URL the person chose (stored), not one learned from the running host. */
  chosenSignalUrl: string;
  displayId: number;
}

export class HostingWatcher {
  private last: HostingInputs | undefined;
  private skipped = false;

  /** True when these inputs call for a `startHosting`. */
  observe(inputs: HostingInputs): boolean {
    const prev = this.last;
    this.last = { ...inputs };
    const changed =
      !prev ||
      prev.deviceId !== inputs.deviceId ||
      prev.chosenSignalUrl !== inputs.chosenSignalUrl ||
      prev.displayId !== inputs.displayId;
    if (!changed || inputs.deviceId === null) return false;
    if (!this.skipped) {
      this.skipped = true;
      return false;
    }
    return true;
  }
}
