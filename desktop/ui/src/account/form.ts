// The sign-in form's rules: what each mode checks before it calls the service, what it calls,
// and the text each failure shows. The dialog renders the outcome.
import type { TextKey } from "../i18n/keys";
import { ServiceError } from "../service/client";
import type { AccountClient, SignIn } from "./client";

export type FormMode = "login" | "register" | "confirm" | "forgot" | "reset";

export interface FormFields {
  name: string;
  email: string;
  password: string;
  passwordAgain: string;
  code: string;
}

/** A text to show: a catalogue key, or the service's own words. */
export type Shown = { key: TextKey } | { text: string };

export interface Outcome {
  error?: Shown;
  note?: Shown;
  mode?: FormMode;
  /** The fields to clear. */
  clear?: Array<keyof FormFields>;
  signIn?: SignIn;
}

const key = (k: TextKey): Shown => ({ key: k });

/** The failure's text by the table shared by the dialog's flows, first match. */
export function failureShown(error: unknown, on401: TextKey = "account.err_credentials"): Shown {
  if (error instanceof ServiceError) {
    if (error.code === "BAD_CODE") return key("account.err_code_wrong");
    if (error.status === 401) return key(on401);
    if (error.status === 409 && error.code !== "PASSWORD_UPGRADE") return key("account.err_exists");
    if (error.status === 429) return key("account.err_rate");
    if (error.message) return { text: error.message };
  }
  return key("account.err_generic");
}

function newPasswordError(f: FormFields): Shown | undefined {
  if (f.password.length < 8) return key("account.err_password_short");
  if (f.password !== f.passwordAgain) return key("account.err_password_match");
  return undefined;
}

export async function submitForm(mode: FormMode, f: FormFields, client: AccountClient): Promise<Outcome> {
  const email = f.email.trim();
  if (!email.includes("@")) return { error: key("account.err_email") };
  try {
    switch (mode) {
      case "forgot":
        if (!(await client.forgotPassword(email))) return { error: key("account.reset_unavailable") };
        return { note: key("account.reset_sent"), mode: "reset" };
      case "confirm": {
        if (!f.code.trim()) return { error: key("account.err_code") };
        if (!f.password) return { error: key("account.err_password") };
        const signIn = await client.verifyEmail(email, f.code.trim(), f.password);
        return { signIn, mode: "login", clear: ["password", "passwordAgain", "code"] };
      }
      case "reset": {
        if (!f.code.trim()) return { error: key("account.err_code") };
        const bad = newPasswordError(f);
        if (bad) return { error: bad };
        await client.resetPassword(email, f.code.trim(), f.password);
        const signIn = await client.login(email, f.password);
        return { signIn, mode: "login", clear: ["password", "passwordAgain", "code"] };
      }
      case "register": {
        if (!f.name.trim()) return { error: key("account.err_name") };
        const bad = newPasswordError(f);
        if (bad) return { error: bad };
        const answer = await client.register(email, f.password, f.name.trim());
        if ("pending" in answer) {
          return { mode: "confirm", clear: ["code"], note: key(answer.sent ? "account.confirm_sent" : "account.confirm_not_sent") };
        }
        return { signIn: answer, clear: ["password", "passwordAgain"] };
      }
      case "login": {
        if (!f.password) return { error: key("account.err_password") };
        return { signIn: await client.login(email, f.password), clear: ["password", "passwordAgain"] };
      }
    }
  } catch (error) {
    if (error instanceof ServiceError && error.code === "EMAIL_NOT_VERIFIED" && (mode === "login" || mode === "register")) {
      return { mode: "confirm", clear: ["code"], note: key("account.confirm_needed") };
    }
    return { error: failureShown(error) };
  }
}

export async function resend(email: string, client: AccountClient): Promise<Outcome> {
  try {
    await client.resendConfirmation(email.trim());
    return { note: key("account.confirm_resent") };
  } catch (error) {
    return { error: error instanceof ServiceError && error.message ? { text: error.message } : key("account.err_generic") };
  }
}

/** The badge: the first two characters of the name, else of the e-mail, upper-cased. */
export const badge = (name: string, email: string) => [...(name || email)].slice(0, 2).join("").toUpperCase();
