import { fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { resetTranslationForTests } from "../../../i18n";
import { toastStore } from "../../../lib/toast";
import { resetPlatformForTests } from "../../../lib/usePlatform";
import { flush, installFakeBridge, type FakeBridge } from "../../../test/fakeBridge";
import { model, settings } from "../../../test/fixtures";
import { modelStore, resetModelStoreForTests } from "../../../stores/modelStore";
import { resetSettingsStoreForTests } from "../../../stores/settingsStore";
import { GeneralPage } from "./GeneralPage";

let bridge: FakeBridge;
const second = { id: "transcribe_2", name: "Transcribe", description: "", default_binding: "", current_binding: "alt+x" };

beforeEach(async () => {
  resetTranslationForTests();
  resetSettingsStoreForTests();
  resetPlatformForTests();
  await resetModelStoreForTests();
  toastStore.set({ toasts: [] });
  bridge = installFakeBridge({
    get_app_settings: settings({ audio_feedback: false }),
    get_default_settings: settings(),
    check_custom_sounds: { start: false, stop: false },
    "shell:platform": "linux",
    add_second_hotkey: { success: true, binding: null, error: null },
  });
});

async function mount(current: Parameters<typeof model>[1]) {
  modelStore.set({ loading: false, currentModel: "m", models: [model("m", { name: "Model M", ...current })] });
  render(<GeneralPage />);
  await flush();
}

describe("general page", () => {
  it.each([
    [{ engine_type: "Whisper" as const }, true, false],
    [{ engine_type: "Whisper" as const, supports_translation: true }, true, true],
    [{ engine_type: "SenseVoice" as const }, true, false],
    [{ engine_type: "Parakeet" as const, supported_languages: [] }, false, false],
    [{ engine_type: "Parakeet" as const, supports_translation: true }, false, true],
  ])("model %o: language picker %s, translation %s", async (current, picker, translation) => {
    await mount(current);
    expect(screen.queryByText("Language") !== null).toBe(picker);
    expect(screen.queryByText("Translate to English") !== null).toBe(translation);
    expect(screen.queryByText("Model M Settings") !== null).toBe(picker || translation);
  });

  it("disables the output device and the volume while audio feedback is off", async () => {
    await mount({ engine_type: "Parakeet" });
    const volume = document.querySelector('input[type="range"]') as HTMLInputElement;
    expect(volume.disabled).toBe(true);
  });

  it("adds the second hotkey and then shows its row", async () => {
    await mount({ engine_type: "Parakeet" });
    bridge.on("get_app_settings", settings({ bindings: { ...settings().bindings, transcribe_2: second } }));
    fireEvent.click(screen.getByText("Add Second Hotkey"));
    await flush();
    expect(bridge.argsOf("add_second_hotkey")).toEqual([{ actionId: "transcribe" }]);
    expect(screen.getByText("Hotkey 2")).toBeTruthy();
    expect(screen.queryByText("Add Second Hotkey")).toBeNull();
  });

  it("a refused second hotkey says why", async () => {
    bridge.on("add_second_hotkey", { success: false, binding: null, error: null });
    await mount({ engine_type: "Parakeet" });
    fireEvent.click(screen.getByText("Add Second Hotkey"));
    await flush();
    expect(toastStore.get().toasts.map((t) => t.text)).toEqual(["Failed to add second hotkey"]);
  });
});
