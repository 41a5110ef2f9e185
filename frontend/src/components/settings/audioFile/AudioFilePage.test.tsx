import { fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { resetTranslationForTests } from "../../../i18n";
import { toastStore } from "../../../lib/toast";
import { DRAG_DROP_EVENT } from "../../../lib/shellFiles";
import { flush, installFakeBridge, reject, type FakeBridge } from "../../../test/fakeBridge";
import { audioFileStore, resetAudioFileStoreForTests } from "../../../stores/audioFileStore";
import { AudioFilePage } from "./AudioFilePage";

let bridge: FakeBridge;

beforeEach(() => {
  resetTranslationForTests();
  resetAudioFileStoreForTests();
  toastStore.set({ toasts: [] });
  bridge = installFakeBridge({
    transcribe_audio_file: (a: Record<string, unknown>) => ({ text: "hello there", file_name: String(a.filePath).split("/").pop() }),
    format_transcription_text: (a: Record<string, unknown>) => `${a.text}.`,
  });
});

const toasts = () => toastStore.get().toasts.map((t) => t.text);
const drop = (paths: string[]) => bridge.emit(DRAG_DROP_EVENT, { type: "drop", paths });

describe("audio-file page", () => {
  it("transcribes a dropped .M4A and refuses a .txt without touching the page", async () => {
    render(<AudioFilePage />);
    await drop(["/home/u/Talk.M4A"]);
    await flush();
    expect(bridge.argsOf("transcribe_audio_file")).toEqual([{ filePath: "/home/u/Talk.M4A" }]);
    expect(screen.getByText("hello there")).toBeTruthy();
    await drop(["/home/u/notes.txt"]);
    await drop([]);
    await flush();
    expect(bridge.count("transcribe_audio_file")).toBe(1);
    expect(toasts()).toEqual(["Unsupported audio format. Use WAV, MP3, FLAC, OGG, or AAC."]);
    expect(screen.getByText("hello there")).toBeTruthy();
  });

  it("highlights the zone while a file is over the window", async () => {
    render(<AudioFilePage />);
    const zone = document.querySelector(".drop-zone")!;
    await bridge.emit(DRAG_DROP_EVENT, { type: "over", paths: [] });
    expect(zone.classList.contains("dragging")).toBe(true);
    await bridge.emit(DRAG_DROP_EVENT, { type: "cancel", paths: [] });
    expect(zone.classList.contains("dragging")).toBe(false);
  });

  it("a failed transcription shows one error and leaves no result, not even the previous one", async () => {
    audioFileStore.set({ status: "done", result: "old text", fileName: "old.wav" });
    bridge.on("transcribe_audio_file", reject("No model selected"));
    render(<AudioFilePage />);
    await drop(["/a/b.wav"]);
    await flush();
    expect(audioFileStore.get()).toMatchObject({ status: "error", result: null, fileName: null });
    expect(screen.queryByText("old text")).toBeNull();
    expect(toasts()).toEqual(["Transcription failed: No model selected"]);
  });

  it("picks a file in the shell's dialog with the Audio filter", async () => {
    bridge.on("shell:open_file", "/music/a.flac");
    render(<AudioFilePage />);
    fireEvent.click(document.querySelector(".drop-zone")!);
    await flush();
    expect(bridge.argsOf("shell:open_file")).toEqual([{ title: "", filters: [{ name: "Audio", extensions: ["wav", "mp3", "flac", "ogg", "aac", "m4a"] }] }]);
    expect(bridge.argsOf("transcribe_audio_file")).toEqual([{ filePath: "/music/a.flac" }]);
  });

  it("keeps following progress and the result while the page is away", async () => {
    let finish: (v: unknown) => void = () => {};
    bridge.on("transcribe_audio_file", () => new Promise((r) => (finish = r)));
    const view = render(<AudioFilePage />);
    await drop(["/a/b.wav"]);
    expect(screen.getByText("Loading audio file...")).toBeTruthy();
    view.unmount();
    await bridge.emit("file-transcription-progress", "transcribing");
    expect(audioFileStore.get().status).toBe("transcribing");
    finish({ text: "arrived later", file_name: "b.wav" });
    await flush();
    render(<AudioFilePage />);
    expect(screen.getByText("arrived later")).toBeTruthy();
  });

  it("formats the result, twice in a row, and lays Arabic out right to left", async () => {
    audioFileStore.set({ status: "done", result: "مرحبا بالعالم", fileName: "a.wav" });
    render(<AudioFilePage />);
    expect(document.querySelector(".result-box")!.getAttribute("dir")).toBe("rtl");
    fireEvent.click(screen.getByText(/Add punctuation/));
    await flush();
    fireEvent.click(screen.getByText(/Add punctuation/));
    await flush();
    expect(bridge.argsOf("format_transcription_text").map((a) => a.text)).toEqual(["مرحبا بالعالم", "مرحبا بالعالم."]);
    expect(audioFileStore.get().result).toBe("مرحبا بالعالم..");
  });

  it("a failed formatting says why and keeps the text", async () => {
    audioFileStore.set({ status: "done", result: "text", fileName: "a.wav" });
    bridge.on("format_transcription_text", reject("No provider configured"));
    render(<AudioFilePage />);
    fireEvent.click(screen.getByText(/Add punctuation/));
    await flush();
    expect(toasts()).toEqual(["Formatting failed: No provider configured"]);
    expect(audioFileStore.get()).toMatchObject({ result: "text", isFormatting: false });
  });
});
