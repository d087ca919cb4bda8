// The person at this computer decides; a viewer's click on it does not count.
import { errorText, type Native } from "../native";

export const viewerDecision = "VIEWER_DECISION";

export function isViewerDecision(error: unknown): boolean {
  return errorText(error).includes(viewerDecision);
}

/** True when the decision may go ahead; false (with the notice shown) after a viewer's press. */
export async function confirmLocalAction(native: Native, showNotice: () => void): Promise<boolean> {
  let pressed = false;
  try {
    pressed = (await native.invoke("viewer_pressed_recently")) === true;
  } catch {
    pressed = false;
  }
  if (pressed) showNotice();
  return !pressed;
}

export const noticeMs = 4000;

/** The one shared notice: each showing restarts its time. */
export class DecisionNotice {
  private timer: ReturnType<typeof setTimeout> | undefined;
  constructor(private readonly onChange: (visible: boolean) => void) {}

  show(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.onChange(true);
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.onChange(false);
    }, noticeMs);
  }

  dispose(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
  }
}
