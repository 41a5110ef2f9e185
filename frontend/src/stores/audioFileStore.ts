// The audio-file page's state. It lives here rather than in the page, so a result (and a
// transcription still running) survives a visit to another section until the window reloads.
import { createStore } from "./createStore";
import { translate } from "../i18n";
import { toast } from "../lib/toast";
import { bridge } from "../lib/bridge";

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

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export const isTranscribing = (status: AudioFileStatus) =>
  status === "loading" || status === "loading_model" || status === "transcribing";

export async function transcribeFile(filePath: string): Promise<void> {
  audioFileStore.set({ status: "loading", result: null, fileName: null });
  let unlisten: (() => void) | null = null;
  try {
    unlisten = bridge().listen("file-transcription-progress", (e) => {
      const status = e.payload as AudioFileStatus;
      if (PROGRESS_STATUSES.includes(status)) audioFileStore.set({ status });
    });
    const answer = (await bridge().invoke("transcribe_audio_file", { filePath })) as {
      text: string;
      file_name: string;
    };
    audioFileStore.set({ result: answer.text, fileName: answer.file_name, status: "done" });
  } catch (e) {
    audioFileStore.set({ status: "error", result: null, fileName: null });
    toast.error(translate("audioTranscribe.error", { error: errorText(e) }));
  } finally {
    unlisten?.();
  }
}

export async function formatResult(): Promise<void> {
  const { result, isFormatting } = audioFileStore.get();
  if (result === null || isFormatting) return;
  audioFileStore.set({ isFormatting: true });
  try {
    const formatted = (await bridge().invoke("format_transcription_text", { text: result })) as string;
    audioFileStore.set({ result: formatted });
    toast.success(translate("audioTranscribe.formatSuccess"));
  } catch (e) {
    toast.error(translate("audioTranscribe.formatError", { error: errorText(e) }));
  } finally {
    audioFileStore.set({ isFormatting: false });
  }
}

export function resetAudioFileStoreForTests() {
  audioFileStore.set({ status: "idle", result: null, fileName: null, isFormatting: false });
}
