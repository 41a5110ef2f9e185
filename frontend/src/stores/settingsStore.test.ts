import { beforeEach, describe, expect, it, vi } from "vitest";
import { toastStore } from "../lib/toast";
import { flush, installFakeBridge, reject } from "../test/fakeBridge";
import { settings } from "../test/fixtures";
import type { OverlayPosition } from "../bindings";
import { resetSettingsStoreForTests, SETTING_COMMANDS, settingsActions, settingsStore, type SettingKeyOf } from "./settingsStore";

beforeEach(() => {
  resetSettingsStoreForTests();
  toastStore.set({ toasts: [] });
});

function bridgeWith(stored = settings()) {
  return installFakeBridge({
    get_app_settings: () => stored,
    get_default_settings: settings({ audio_feedback: false }),
    check_custom_sounds: { start: true, stop: false },
  });
}

describe("settings store", () => {
  it("covers every setting key the pages write with its own command", () => {
    expect(Object.keys(SETTING_COMMANDS)).toHaveLength(33);
  });

  it("loads settings with the device fields filled when absent", async () => {
    bridgeWith();
    await settingsActions.initialize();
    const s = settingsStore.get();
    expect(s.isLoading).toBe(false);
    expect(s.settings).toMatchObject({ always_on_microphone: false, selected_microphone: "Default", clamshell_microphone: "Default", selected_output_device: "Default" });
    expect(s.customSounds).toEqual({ start: true, stop: false });
    expect(s.defaultSettings?.audio_feedback).toBe(false);
  });

  it("shows a new value at once and sends the setting's command", async () => {
    const bridge = bridgeWith();
    await settingsActions.initialize();
    let resolveCall!: (v: unknown) => void;
    bridge.on("change_audio_feedback_setting", () => new Promise((r) => (resolveCall = r)));
    const pending = settingsActions.updateSetting("audio_feedback", false);
    expect(settingsStore.get().settings?.audio_feedback).toBe(false);
    expect(settingsActions.isUpdatingKey("audio_feedback")).toBe(true);
    resolveCall(null);
    await pending;
    expect(settingsActions.isUpdatingKey("audio_feedback")).toBe(false);
    expect(bridge.argsOf("change_audio_feedback_setting")).toEqual([{ enabled: false }]);
  });

  it.each<[SettingKeyOf<string | null>, string | null, string, object]>([
    ["selected_microphone", "Default", "set_selected_microphone", { deviceName: "default" }],
    ["selected_microphone", null, "set_selected_microphone", { deviceName: "default" }],
    ["selected_output_device", "Speakers", "set_selected_output_device", { deviceName: "Speakers" }],
    ["clamshell_microphone", "Default", "set_clamshell_microphone", { deviceName: "default" }],
    ["clamshell_microphone", null, "set_clamshell_microphone", { deviceName: "default" }],
  ])("sends %s %s as the device name the core expects", async (key, value, cmd, args) => {
    const bridge = bridgeWith();
    bridge.on(cmd, null);
    await settingsActions.initialize();
    await settingsActions.updateSetting(key, value);
    expect(bridge.argsOf(cmd)).toEqual([args]);
  });

  it("puts the stored value back when the core refuses a write", async () => {
    const stored = settings({ overlay_position: "bottom" });
    const bridge = bridgeWith(stored);
    bridge.on("change_overlay_position_setting", reject("Invalid overlay position: <b>sideways</b>"));
    vi.spyOn(console, "error").mockImplementation(() => {});
    await settingsActions.initialize();
    // A value from an older or newer version the core does not know.
    const unknown: string = "sideways";
    await settingsActions.updateSetting("overlay_position", unknown as OverlayPosition);
    expect(settingsStore.get().settings?.overlay_position).toBe("bottom");
    expect(toastStore.get().toasts.map((t) => [t.text, t.detail])).toEqual([["The change could not be saved", "Invalid overlay position: <b>sideways</b>"]]);
    expect(bridge.count("get_app_settings")).toBe(2);
  });

  it("a change the core could not store (a full disk) is reported and the switch goes back, even when the re-read fails", async () => {
    const bridge = bridgeWith(settings({ audio_feedback: false }));
    bridge.on("change_audio_feedback_setting", reject("Failed to save settings: No space left on device"));
    vi.spyOn(console, "error").mockImplementation(() => {});
    await settingsActions.initialize();
    bridge.on("get_app_settings", reject("store unreadable"));
    await settingsActions.updateSetting("audio_feedback", true);
    expect(settingsStore.get().settings?.audio_feedback).toBe(false);
    expect(toastStore.get().toasts.map((t) => t.detail)).toEqual(["Failed to save settings: No space left on device"]);
  });

  it("restores the previous value when the call itself fails", async () => {
    const bridge = bridgeWith(settings({ start_hidden: false }));
    bridge.on("change_start_hidden_setting", () => {
      throw new Error("bridge gone");
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    await settingsActions.initialize();
    await settingsActions.updateSetting("start_hidden", true);
    expect(settingsStore.get().settings?.start_hidden).toBe(false);
    expect(settingsActions.isUpdatingKey("start_hidden")).toBe(false);
  });

  it("warns about keys without a command, except bindings and the selected model", async () => {
    const bridge = bridgeWith();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await settingsActions.initialize();
    const before = bridge.calls.length;
    await settingsActions.updateSetting("model_unload_timeout", "min5");
    await settingsActions.updateSetting("selected_model", "small");
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith("No handler for setting: model_unload_timeout");
    expect(bridge.calls.length).toBe(before);
  });

  it("resets nothing before the defaults arrived", async () => {
    const bridge = installFakeBridge({ get_app_settings: settings() });
    await settingsActions.refreshSettings();
    await settingsActions.resetSetting("audio_feedback");
    expect(bridge.count("change_audio_feedback_setting")).toBe(0);
  });

  it("lists one default device however the core names it", async () => {
    const bridge = installFakeBridge({
      get_available_microphones: [
        { index: "0", name: "default", is_default: true },
        { index: "1", name: "USB Mic", is_default: false },
        { index: "2", name: "Default", is_default: false },
      ],
    });
    bridge.on("get_available_output_devices", reject("no sound server"));
    vi.spyOn(console, "error").mockImplementation(() => {});
    await settingsActions.refreshAudioDevices();
    await settingsActions.refreshOutputDevices();
    expect(settingsStore.get().audioDevices.map((d) => d.name)).toEqual(["Default", "USB Mic"]);
    expect(settingsStore.get().outputDevices.map((d) => d.name)).toEqual(["Default"]);
  });

  it("rolls a refused binding back and passes the failure on", async () => {
    const bridge = bridgeWith();
    await settingsActions.initialize();
    bridge.on("change_binding", { success: false, binding: null, error: null });
    vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(settingsActions.updateBinding("transcribe", "ctrl+x")).rejects.toThrow("Failed to update binding");
    expect(settingsStore.get().settings?.bindings.transcribe.current_binding).toBe("ctrl+space");
  });

  it("asks which keyboard implementation is in force at the first load and again only when the stored choice changes", async () => {
    const bridge = bridgeWith(settings({ keyboard_implementation: "gruvo_keys" }));
    bridge.on("get_keyboard_implementation", "shell");
    await settingsActions.initialize();
    await flush();
    expect(settingsStore.get().activeKeyboardImplementation).toBe("shell");
    await settingsActions.refreshSettings();
    await flush();
    expect(bridge.count("get_keyboard_implementation")).toBe(1);

    // A slow answer to the first question must not overwrite the answer about the new choice.
    let answerFirst!: (v: unknown) => void;
    bridge.on("get_keyboard_implementation", () => new Promise((r) => (answerFirst = r)));
    bridge.on("get_app_settings", settings({ keyboard_implementation: "shell" }));
    await settingsActions.refreshSettings();
    expect(settingsStore.get().activeKeyboardImplementation).toBeNull();
    bridge.on("get_keyboard_implementation", "gruvo_keys");
    bridge.on("get_app_settings", settings({ keyboard_implementation: "gruvo_keys" }));
    await settingsActions.refreshSettings();
    await flush();
    answerFirst("shell");
    await flush();
    expect(settingsStore.get().activeKeyboardImplementation).toBe("gruvo_keys");
    expect(bridge.count("get_keyboard_implementation")).toBe(3);
  });
});
