import { createStore } from "../stores/createStore";

export interface Toast {
  id: number;
  kind: "error" | "success" | "info";
  text: string;
}

let nextId = 1;
export const toastStore = createStore<{ toasts: Toast[] }>({ toasts: [] });

const LIFETIME_MS = 5000;

function push(kind: Toast["kind"], text: string) {
  const id = nextId++;
  toastStore.set((s) => ({ toasts: [...s.toasts, { id, kind, text }] }));
  setTimeout(() => dismiss(id), LIFETIME_MS);
}

export function dismiss(id: number) {
  toastStore.set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
}

export const toast = {
  error: (text: string) => push("error", text),
  success: (text: string) => push("success", text),
  info: (text: string) => push("info", text),
};
