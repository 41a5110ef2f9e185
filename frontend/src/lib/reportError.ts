// One way to report a failed command: a toast with a sentence in the interface language and the
// core's own text as its detail, and a line in the program's log (the page's console reaches it).
import { translate } from "../i18n";
import { toast } from "./toast";

// The text of a failure: a command's error text, a script error's message, or what was thrown.
export function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message || failure.name;
  if (typeof failure === "string") return failure;
  if (failure && typeof failure === "object" && "error" in failure) return String((failure as { error: unknown }).error);
  return String(failure);
}

export function reportError(sentenceKey: string, failure: unknown, values?: Record<string, unknown>): string {
  const detail = failureText(failure);
  console.error(`${sentenceKey}:`, detail);
  toast.error(translate(sentenceKey, values), detail);
  return detail;
}
