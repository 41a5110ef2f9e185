import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { changeLanguage, resetTranslationForTests } from "../../../i18n";
import { flush, installFakeBridge, reject, type FakeBridge } from "../../../test/fakeBridge";
import { sliderFill } from "./AudioPlayer";
import { HistoryPage, type HistoryEntry } from "./HistoryPage";

let bridge: FakeBridge;

const entry = (id: number, extra: Partial<HistoryEntry> = {}): HistoryEntry => ({
  id,
  file_name: `gruvo-${id}.wav`,
  timestamp: 1_700_000_000 + id,
  saved: false,
  title: `Recording ${id}`,
  transcription_text: `raw text ${id}`,
  post_processed_text: null,
  post_process_prompt: null,
  ...extra,
});

let created: Blob[];
beforeEach(() => {
  resetTranslationForTests();
  created = [];
  URL.createObjectURL = vi.fn((b: Blob) => {
    created.push(b);
    return `blob:test/${created.length}`;
  });
  URL.revokeObjectURL = vi.fn();
  vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => undefined);
  bridge = installFakeBridge({
    get_history_entries: [entry(1, { post_processed_text: "Cleaned text 1." })],
    toggle_history_entry_saved: null,
    get_audio_file_path: (a: Record<string, unknown>) => `/data/recordings/${a.fileName}`,
    "shell:read_recording": btoa("RIFF\u0000\u00ffWAVE"),
  });
});

async function mount() {
  render(<HistoryPage />);
  await flush();
}

const row = (id: number) => document.querySelector(`[data-entry-id="${id}"]`) as HTMLElement;

describe("history page", () => {
  it("shows the raw transcript and puts a new dictation on top when the core says so", async () => {
    await mount();
    expect(within(row(1)).getByText("raw text 1")).toBeTruthy();
    expect(screen.queryByText("Cleaned text 1.")).toBeNull();
    bridge.on("get_history_entries", [entry(2), entry(1)]);
    await bridge.emit("history-updated", null);
    await flush();
    const ids = Array.from(document.querySelectorAll("[data-entry-id]")).map((r) => r.getAttribute("data-entry-id"));
    expect(ids).toEqual(["2", "1"]);
  });

  it("stars an entry only once the reload after the core's event shows it", async () => {
    await mount();
    fireEvent.click(within(row(1)).getByLabelText("Save transcription"));
    await flush();
    expect(bridge.argsOf("toggle_history_entry_saved")).toEqual([{ id: 1 }]);
    expect(within(row(1)).queryByLabelText("Remove from saved")).toBeNull();
    bridge.on("get_history_entries", [entry(1, { saved: true })]);
    await bridge.emit("history-updated", null);
    await flush();
    expect(within(row(1)).getByLabelText("Remove from saved")).toBeTruthy();
  });

  it("copies the raw transcript", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await mount();
    fireEvent.click(within(row(1)).getByLabelText("Copy transcription to clipboard"));
    await flush();
    expect(writeText).toHaveBeenCalledWith("raw text 1");
  });

  it("plays the recording's bytes as a WAV object URL fetched on the first play", async () => {
    await mount();
    expect(bridge.count("shell:read_recording")).toBe(0);
    fireEvent.click(within(row(1)).getByLabelText("Play"));
    await flush();
    expect(bridge.argsOf("shell:read_recording")).toEqual([{ path: "/data/recordings/gruvo-1.wav" }]);
    expect(created).toHaveLength(1);
    expect(created[0].type).toBe("audio/wav");
    const bytes = await new Promise<ArrayBuffer>((resolve) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result as ArrayBuffer);
      reader.readAsArrayBuffer(created[0]);
    });
    expect(new Uint8Array(bytes)).toEqual(new Uint8Array([82, 73, 70, 70, 0, 255, 87, 65, 86, 69]));
    expect((row(1).querySelector("audio") as HTMLAudioElement).getAttribute("src")).toBe("blob:test/1");
    expect(HTMLMediaElement.prototype.play).toHaveBeenCalled();
  });

  it("a missing recording gives no source and the button comes back", async () => {
    bridge.on("shell:read_recording", reject("Failed to read recording: No such file or directory"));
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await mount();
    const play = within(row(1)).getByLabelText("Play") as HTMLButtonElement;
    fireEvent.click(play);
    await flush();
    expect(play.disabled).toBe(false);
    expect(row(1).querySelector("audio")!.getAttribute("src")).toBeNull();
    expect(created).toHaveLength(0);
    expect(error).toHaveBeenCalledWith("Failed to get audio file path:", expect.anything());
  });

  it("moves playback only when the dragged seek handle is let go, even outside the slider", async () => {
    await mount();
    const audio = row(1).querySelector("audio") as HTMLAudioElement;
    Object.defineProperty(audio, "duration", { value: 10, configurable: true });
    fireEvent.loadedMetadata(audio);
    const seek = row(1).querySelector('input[type="range"]') as HTMLInputElement;
    audio.currentTime = 0;
    fireEvent.mouseDown(seek);
    fireEvent.change(seek, { target: { value: "6" } });
    expect(audio.currentTime).toBe(0);
    expect(within(row(1)).getByText("0:06")).toBeTruthy();
    fireEvent.mouseUp(document.body);
    await flush();
    expect(audio.currentTime).toBe(6);
    // Without holding, a change moves playback at once.
    fireEvent.change(seek, { target: { value: "2" } });
    expect(audio.currentTime).toBe(2);
  });

  it("fills the slider by the played share", () => {
    expect(sliderFill(5, 0)).toBe(0);
    expect(sliderFill(2.5, 10)).toBe(25);
    expect(sliderFill(9.95, 10)).toBe(100);
  });

  it("writes the dates in the interface language, following a switch without a reload", async () => {
    await mount();
    const time = () => row(1).querySelector(".history-time")?.textContent ?? "";
    const shown = row(1);
    expect(time()).toContain("November");
    for (const [code, month] of [["ja", "年11月"], ["ar", "نوفمبر"], ["de", "November 2023 um"]] as const) {
      await act(async () => changeLanguage(code));
      expect(row(1)).toBe(shown);
      expect(time()).toContain(month);
    }
  });
});
