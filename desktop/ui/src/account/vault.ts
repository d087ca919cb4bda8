// The vault between the address book and the service: opens the sealed codes of a pull, seals the
// local codes for an upload, and remembers which fields the service's copy holds, so that a code
// removed here is removed there once.
import { digitsOf } from "../addressbook/book";
import type { Device } from "../service/client";
import { openCode, sealCode, sealContext, type AccountKeys, type SealField } from "./keys";

/** A device as the vault sees it: plain codes, the ID in any form. */
export interface VaultDevice {
  deviceId: string;
  name?: string;
  os?: string;
  location?: string;
  wallpaper?: string;
  isFavorite?: boolean;
  pin?: string;
  unattendedPassword?: string;
}

export type OpenedDevice = Omit<Device, "pinEnc" | "unattendedEnc">;

export interface Held {
  pin: boolean;
  unattended: boolean;
}

export class VaultLockedError extends Error {
  readonly code = "VAULT_LOCKED";
  constructor() {
    super("Sign in again to sync saved codes");
    this.name = "VaultLockedError";
  }
}

const fields = [
  { field: "pin", sealed: "pinEnc", plain: "pin" },
  { field: "unattended", sealed: "unattendedEnc", plain: "unattendedPassword" },
] as const satisfies ReadonlyArray<{ field: SealField; sealed: keyof Device; plain: keyof Device }>;

const present = (v: unknown): v is string => typeof v === "string" && v !== "";

export class CodeVault {
  private held = new Map<string, Held>();

  /** Which fields the service's copy holds for a device (a copy, for tests and screens). */
  heldFor(deviceId: string): Held | undefined {
    const h = this.held.get(digitsOf(deviceId));
    return h && { ...h };
  }

  async open(devices: readonly Device[], keys: AccountKeys | null): Promise<{ devices: OpenedDevice[]; olderCodes: number }> {
    let olderCodes = 0;
    const out: OpenedDevice[] = [];
    for (const device of devices) {
      const digits = digitsOf(device.deviceId);
      const held: Held = { pin: false, unattended: false };
      const { pinEnc: _p, unattendedEnc: _u, pin: _pin, unattendedPassword: _up, ...rest } = device;
      const opened: OpenedDevice = { ...rest };
      for (const { field, sealed, plain } of fields) {
        const sealedValue = device[sealed];
        let code: string | null = null;
        if (!present(sealedValue)) {
          if (present(device[plain])) code = device[plain];
        } else if (keys) {
          code = await openCode(keys, sealContext(digits, field), sealedValue);
          if (code === null && !keys.legacy && sealedValue.startsWith("v1:")) olderCodes++;
        }
        if (code !== null) {
          opened[plain] = code;
          held[field] = true;
        }
      }
      this.held.set(digits, held);
      out.push(opened);
    }
    return { devices: out, olderCodes };
  }

  /**
   * The upload of the whole list: each code sealed, a field the service holds but that has no code
   * here sent as the empty text, any other field left out. `commit` runs once the service took it.
   */
  async seal(devices: readonly VaultDevice[], keys: AccountKeys | null): Promise<{ devices: Device[]; commit(): void }> {
    if (!keys) throw new VaultLockedError();
    const notes = new Map<string, Held>();
    const upload: Device[] = [];
    for (const device of devices) {
      const digits = digitsOf(device.deviceId);
      const before = this.held.get(digits) ?? { pin: false, unattended: false };
      const after: Held = { ...before };
      const item: Device = {
        deviceId: digits,
        name: device.name,
        os: device.os,
        location: device.location,
        wallpaper: device.wallpaper,
        isFavorite: device.isFavorite === true,
      };
      for (const { field, sealed, plain } of fields) {
        const code = device[plain];
        if (present(code)) {
          item[sealed] = await sealCode(keys, sealContext(digits, field), code);
          after[field] = true;
        } else if (before[field]) {
          item[sealed] = "";
          after[field] = false;
        }
      }
      notes.set(digits, after);
      upload.push(item);
    }
    const existing = [...this.held.keys()];
    return {
      devices: upload,
      commit: () => {
        for (const digits of existing) if (!notes.has(digits)) this.held.delete(digits);
        for (const [digits, held] of notes) this.held.set(digits, held);
      },
    };
  }

  reset(): void {
    this.held.clear();
  }
}
