// What the session screen shows after the code proof failed, with a way to enter the code again.

/** A text lookup by key; the key itself or "" means the catalogue has no text. */
export type TextFunction = (key: string) => string;

export function textOr(t: TextFunction, key: string, fallback: string): string {
  const text = t(key);
  return text === key || text === "" ? fallback : text;
}

export interface AuthFailurePanelProps {
  errorCode: string;
  onEnterCode?: () => void;
  t: TextFunction;
}

export function AuthFailurePanel({ errorCode, onEnterCode, t }: AuthFailurePanelProps) {
  const otherAccount = errorCode === "ACCOUNT_AUTH_FAILED";
  const title = otherAccount
    ? textOr(t, "auth.other_account", "This computer is signed in to another account, or its owner turned off account access")
    : textOr(t, "auth.wrong_code", "Wrong PIN or password");
  const hint = otherAccount
    ? null
    : textOr(
        t,
        "auth.wrong_code_hint",
        "Check the code shown on the other computer. If the right code keeps failing, something may be interfering with the connection.",
      );
  const button = otherAccount ? textOr(t, "auth.enter_its_code", "Enter its code") : textOr(t, "auth.enter_again", "Enter code again");
  return (
    <div className="auth-failure" role="alert">
      <h2>{title}</h2>
      {hint && <p>{hint}</p>}
      {onEnterCode && (
        <button type="button" className="primary" onClick={onEnterCode}>
          {button}
        </button>
      )}
    </div>
  );
}
