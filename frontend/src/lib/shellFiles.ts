// The app shell's file facilities: a yes/no question, the open-file dialog, the bytes of a
// recording, and the files dragged onto this window. They travel over the page bridge under
// names the shell reserves for itself.
import { bridge } from "./bridge";

export type DialogKind = "info" | "warning" | "error";

export interface FileFilter {
  name: string;
  extensions: string[];
}

export type DragDropEvent =
  | { type: "over"; paths: string[] }
  | { type: "leave"; paths: string[] }
  | { type: "cancel"; paths: string[] }
  | { type: "drop"; paths: string[] };

export const DRAG_DROP_EVENT = "sorvi://drag-drop";

// base64 text as the shell sends bytes, back to bytes.
export function decodeBase64(text: string): Uint8Array<ArrayBuffer> {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export const shellFiles = {
  // A modal question on this window; true for Yes.
  ask: (message: string, options: { title?: string; kind?: DialogKind } = {}) =>
    bridge().invoke("shell:ask", { message, title: options.title ?? "", kind: options.kind ?? "info" }) as Promise<boolean>,
  // One file; null when the user cancelled.
  openFile: (filters: FileFilter[], title?: string) =>
    bridge().invoke("shell:open_file", { filters, title: title ?? "" }) as Promise<string | null>,
  // The bytes of a recording of the history; the shell refuses any other file.
  readRecording: async (path: string): Promise<Uint8Array<ArrayBuffer>> =>
    decodeBase64((await bridge().invoke("shell:read_recording", { path })) as string),
  // Files dragged over this window; returns the function that stops listening.
  onDragDrop: (handler: (event: DragDropEvent) => void): (() => void) =>
    bridge().listen(DRAG_DROP_EVENT, (e) => handler(e.payload as DragDropEvent)),
};
