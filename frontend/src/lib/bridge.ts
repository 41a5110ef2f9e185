// The page bridge the program installs as `window.__SORVI__`: commands, shell operations and
// events all travel over it.
export interface Bridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: { event: string; payload: unknown }) => void): () => void;
}

export function bridge(): Bridge {
  const b = (window as unknown as { __SORVI__?: Bridge }).__SORVI__;
  if (!b) throw new Error("The native bridge is not available");
  return b;
}
