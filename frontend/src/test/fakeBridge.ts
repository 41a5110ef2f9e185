// A fake of the page bridge with the same surface as the shell's: `invoke(cmd, args)` answers
// from per-command handlers (a thrown string is a rejection the bindings turn into an error
// envelope), and `emit` plays a core event to the listeners.
import { act } from "@testing-library/react";

type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  on(cmd: string, handler: Handler | unknown): void;
  emit(event: string, payload: unknown): Promise<void>;
  count(cmd: string): number;
  argsOf(cmd: string): Record<string, unknown>[];
}

export const reject = (text: string) => () => {
  throw text;
};

export function installFakeBridge(defaults: Record<string, Handler | unknown> = {}): FakeBridge {
  const handlers = new Map<string, Handler>();
  const listeners = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();
  const calls: FakeBridge["calls"] = [];
  const on = (cmd: string, handler: Handler | unknown) =>
    handlers.set(cmd, typeof handler === "function" ? (handler as Handler) : () => handler);
  for (const [cmd, h] of Object.entries(defaults)) on(cmd, h);

  const bridge = {
    invoke(cmd: string, args: Record<string, unknown> = {}) {
      calls.push({ cmd, args });
      const h = handlers.get(cmd);
      if (!h) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(h(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event: string, handler: (e: { event: string; payload: unknown }) => void) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set!.delete(handler);
    },
  };
  Object.defineProperty(window, "__SORVI__", { value: bridge, configurable: true, writable: true });

  return {
    calls,
    on,
    async emit(event, payload) {
      await act(async () => {
        for (const h of Array.from(listeners.get(event) ?? [])) h({ event, payload });
        await Promise.resolve();
      });
    },
    count: (cmd) => calls.filter((c) => c.cmd === cmd).length,
    argsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
  };
}

export const flush = () => act(async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
});
