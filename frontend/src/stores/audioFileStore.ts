// The audio-file page's state. It lives here rather than in the page, so a result (and a
// transcription still running) survives a visit to another section until the window reloads.
import { createStore } from "./createStore";
import { translate } from "../i18n";
import { failureText } from "../lib/reportError";
import { toast } from "../lib/toast";
import { commands, listen } from "../bindings";

export type AudioFileStatus = "idle" | "loading" | "loading_model" | "transcribing" | "done" | "error";

export interface AudioFileState {
  status: AudioFileStatus;
  result: string | null;
  fileName: string | null;
  isFormatting: boolean;
}

const PROGRESS_STATUSES: AudioFileStatus[] = ["loading", "loading_model", "transcribing", "done"];

export const audioFileStore = createStore<AudioFileState>({
  status: "idle",
  result: null,
  fileName: null,
  isFormatting: false,
});

export const isTranscribing = (status: AudioFileStatus) =>
  status === "loading" || status === "loading_model" || status === "transcribing";

export async function transcribeFile(filePath: string): Promise<void> {
  audioFileStore.set({ status: "loading", result: null, fileName: null });
  let unlisten: (() => void) | null = null;
  try {
    unlisten = await listen("file-transcription-progress", (e) => {
      if (PROGRESS_STATUSES.includes(e.payload)) audioFileStore.set({ status: e.payload });
    });
    const answer = await commands.transcribeAudioFile(filePath);
    if (answer.status === "error") throw new Error(answer.error);
    audioFileStore.set({ result: answer.data.text, fileName: answer.data.file_name, status: "done" });
  } catch (e) {
    audioFileStore.set({ status: "error", result: null, fileName: null });
    toast.error(translate("audioTranscribe.error", { error: failureText(e) }));
  } finally {
    unlisten?.();
  }
}

export async function formatResult(): Promise<void> {
  const { result, isFormatting } = audioFileStore.get();
  if (result === null || isFormatting) return;
  audioFileStore.set({ isFormatting: true });
  try {
    const formatted = await commands.formatTranscriptionText(result);
    if (formatted.status === "error") throw new Error(formatted.error);
    audioFileStore.set({ result: formatted.data });
    toast.success(translate("audioTranscribe.formatSuccess"));
  } catch (e) {
    toast.error(translate("audioTranscribe.formatError", { error: failureText(e) }));
  } finally {
    audioFileStore.set({ isFormatting: false });
  }
}

export function resetAudioFileStoreForTests() {
  audioFileStore.set({ status: "idle", result: null, fileName: null, isFormatting: false });
}
