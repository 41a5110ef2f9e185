import { createStore } from "../stores/createStore";

export interface Toast {
  id: number;
  kind: "error" | "success" | "info";
  text: string;
  // The core's own words behind a failure, shown under the sentence.
  detail?: string;
}

let nextId = 1;
export const toastStore = createStore<{ toasts: Toast[] }>({ toasts: [] });

// Errors stay until closed: a failure must not vanish before it is read.
const LIFETIME_MS = 5000;

function push(kind: Toast["kind"], text: string, detail?: string) {
  const id = nextId++;
  const shown: Toast = detail ? { id, kind, text, detail } : { id, kind, text };
  toastStore.set((s) => ({ toasts: [...s.toasts, shown] }));
  if (kind !== "error") setTimeout(() => dismiss(id), LIFETIME_MS);
}

export function dismiss(id: number) {
  toastStore.set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
}

export const toast = {
  error: (text: string, detail?: string) => push("error", text, detail),
  success: (text: string) => push("success", text),
  info: (text: string) => push("info", text),
};
