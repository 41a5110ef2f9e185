import { beforeEach, describe, expect, it } from "vitest";
import { flush, installFakeBridge } from "../test/fakeBridge";
import { audioFileStore, resetAudioFileStoreForTests, transcribeFile } from "./audioFileStore";

beforeEach(() => resetAudioFileStoreForTests());

describe("audio-file store", () => {
  it.each([
    ["a transcription that ends", () => ({ text: "hello", file_name: "a.wav" }), "done"],
    ["a transcription that fails", () => { throw "no model"; }, "error"],
  ])("stops following progress once %s", async (_what, answer, status) => {
    const bridge = installFakeBridge({ transcribe_audio_file: answer });
    await transcribeFile("/tmp/a.wav");
    expect(audioFileStore.get().status).toBe(status);
    // A late progress event of this run must not move the page back to a running state.
    await bridge.emit("file-transcription-progress", "transcribing");
    await flush();
    expect(audioFileStore.get().status).toBe(status);
  });
});
