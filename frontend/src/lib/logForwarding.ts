// The page's console reaches no log file of its own: its errors and warnings, and script failures
// nobody caught, are sent to the program's log as well, so a bug report holds them.
type Level = "error" | "warn";

function describe(value: unknown): string {
  if (value instanceof Error) {
    const head = `${value.name}: ${value.message}`;
    if (!value.stack) return head;
    return value.stack.includes(value.message) ? value.stack : `${head}\n${value.stack}`;
  }
  if (typeof value === "string") return value;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

export function installLogForwarding(target: Window & typeof globalThis = window): () => void {
  let sending = false;
  const send = (level: Level, parts: unknown[]) => {
    // A failure while sending must not loop back into the console it came from.
    if (sending) return;
    const bridge = (target as unknown as { __SORVI__?: { invoke(cmd: string, args: unknown): Promise<unknown> } }).__SORVI__;
    if (!bridge) return;
    sending = true;
    try {
      void bridge.invoke("shell:log", { level, message: parts.map(describe).join(" ") }).catch(() => {});
    } catch {
      // The bridge itself is gone; the console still has the line.
    } finally {
      sending = false;
    }
  };
  const console = target.console;
  const original = { error: console.error, warn: console.warn };
  console.error = (...parts: unknown[]) => {
    original.error.apply(console, parts);
    send("error", parts);
  };
  console.warn = (...parts: unknown[]) => {
    original.warn.apply(console, parts);
    send("warn", parts);
  };
  const onError = (e: ErrorEvent) => send("error", ["Uncaught", e.error ?? e.message]);
  const onRejection = (e: PromiseRejectionEvent) => send("error", ["Unhandled rejection:", e.reason]);
  target.addEventListener("error", onError);
  target.addEventListener("unhandledrejection", onRejection);
  return () => {
    console.error = original.error;
    console.warn = original.warn;
    target.removeEventListener("error", onError);
    target.removeEventListener("unhandledrejection", onRejection);
  };
}
