// Calls of core commands by their wire names, for the pages whose commands the generated
// bindings do not cover yet. A rejection with a text is the command's error envelope; anything
// thrown is a failure of the call itself.
import { bridge } from "./bridge";

export type Envelope<T> = { status: "ok"; data: T } | { status: "error"; error: string };

export async function callEnvelope<T>(cmd: string, args: Record<string, unknown> = {}): Promise<Envelope<T>> {
  try {
    return { status: "ok", data: (await bridge().invoke(cmd, args)) as T };
  } catch (e) {
    if (typeof e === "string") return { status: "error", error: e };
    throw e;
  }
}

export async function callCore<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await bridge().invoke(cmd, args)) as T;
}

export function listenCore<T>(event: string, handler: (payload: T) => void): () => void {
  return bridge().listen(event, (e) => handler(e.payload as T));
}
