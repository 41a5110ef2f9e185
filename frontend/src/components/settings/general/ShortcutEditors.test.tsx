import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { resetTranslationForTests } from "../../../i18n";
import { resetPlatformForTests } from "../../../lib/usePlatform";
import { flush, installFakeBridge, reject, type FakeBridge } from "../../../test/fakeBridge";
import { settings } from "../../../test/fixtures";
import { resetSettingsStoreForTests } from "../../../stores/settingsStore";
import { toastStore } from "../../../lib/toast";
import { GruvoKeysEditor, HotkeyRow, WindowKeysEditor } from "./ShortcutEditors";

let bridge: FakeBridge;

function withBinding(current: string, extra = {}) {
  return settings({
    bindings: { transcribe: { id: "transcribe", name: "Transcribe", description: "", default_binding: "ctrl+space", current_binding: current } },
    ...extra,
  });
}

beforeEach(() => {
  resetTranslationForTests();
  resetSettingsStoreForTests();
  resetPlatformForTests();
  toastStore.set({ toasts: [] });
  bridge = installFakeBridge({
    get_app_settings: withBinding("ctrl+space"),
    get_default_settings: settings(),
    check_custom_sounds: { start: false, stop: false },
    "shell:platform": "linux",
    change_binding: (a: Record<string, unknown>) => ({ success: true, binding: null, error: null, ...a }),
    suspend_binding: null,
    resume_binding: null,
    start_gruvo_keys_recording: null,
    stop_gruvo_keys_recording: null,
  });
});

const key = (type: "keyDown" | "keyUp", code: string, keyValue = "") => fireEvent[type](window, { code, key: keyValue });

describe("window-keys editor", () => {
  it("saves the modifier first even when Space is pressed before Super", async () => {
    render(<WindowKeysEditor bindingId="transcribe" />);
    await flush();
    fireEvent.click(screen.getByText("Ctrl + Space"));
    await flush();
    expect(bridge.argsOf("suspend_binding")).toEqual([{ id: "transcribe" }]);
    key("keyDown", "Space", " ");
    key("keyDown", "MetaLeft", "Meta");
    expect(screen.getByText("Space + Super")).toBeTruthy();
    key("keyUp", "Space", " ");
    key("keyUp", "MetaLeft", "Meta");
    await flush();
    expect(bridge.argsOf("change_binding")).toEqual([{ id: "transcribe", binding: "super+space" }]);
  });

  it("Escape with an empty previous binding resumes it and saves nothing", async () => {
    bridge.on("get_app_settings", withBinding(""));
    render(<WindowKeysEditor bindingId="transcribe" />);
    await flush();
    fireEvent.click(screen.getByText("Press keys..."));
    key("keyDown", "Escape", "Escape");
    await flush();
    expect(bridge.argsOf("resume_binding")).toEqual([{ id: "transcribe" }]);
    expect(bridge.count("change_binding")).toBe(0);
  });

  it("a failed save puts the previous binding back, and a second failure says so", async () => {
    let calls = 0;
    bridge.on("change_binding", () => {
      calls++;
      return calls === 1 ? { success: false, binding: null, error: "taken" } : { success: false, binding: null, error: "still taken" };
    });
    render(<WindowKeysEditor bindingId="transcribe" />);
    await flush();
    fireEvent.click(screen.getByText("Ctrl + Space"));
    key("keyDown", "KeyK", "k");
    key("keyUp", "KeyK", "k");
    await flush();
    expect(bridge.argsOf("change_binding").map((a) => a.binding)).toEqual(["k", "ctrl+space"]);
    expect(toastStore.get().toasts.map((t) => t.text)).toEqual(["Failed to set shortcut: taken", "Failed to reset shortcut to original value"]);
  });
});

describe("event-tap editor", () => {
  it("takes the combination from the key events and saves it when the keys go up", async () => {
    render(<GruvoKeysEditor bindingId="transcribe" />);
    await flush();
    fireEvent.click(screen.getByText("Ctrl + Space"));
    await flush();
    expect(bridge.argsOf("start_gruvo_keys_recording")).toEqual([{ bindingId: "transcribe" }]);
    expect(screen.getByText("Press keys...")).toBeTruthy();
    // A release before any press, and a press without a combination, change nothing.
    await bridge.emit("gruvo-keys-event", { modifiers: [], key: null, is_key_down: false, hotkey_string: "" });
    await bridge.emit("gruvo-keys-event", { modifiers: ["alt"], key: null, is_key_down: true });
    expect(screen.getByText("Press keys...")).toBeTruthy();
    expect(bridge.count("change_binding")).toBe(0);
    await bridge.emit("gruvo-keys-event", { modifiers: ["alt"], key: "space", is_key_down: true, hotkey_string: "alt_right+space" });
    expect(screen.getByText("Right Alt + Space")).toBeTruthy();
    await bridge.emit("gruvo-keys-event", { modifiers: [], key: "space", is_key_down: false, hotkey_string: "" });
    await flush();
    expect(bridge.argsOf("change_binding")).toEqual([{ id: "transcribe", binding: "alt_right+space" }]);
    expect(bridge.count("stop_gruvo_keys_recording")).toBe(1);
    // No longer listening.
    await bridge.emit("gruvo-keys-event", { is_key_down: true, hotkey_string: "ctrl+x" });
    expect(screen.getByText("Right Alt + Space")).toBeTruthy();
  });

  it("Escape cancels, restores the previous binding and stops the capture", async () => {
    render(<GruvoKeysEditor bindingId="transcribe" />);
    await flush();
    fireEvent.click(screen.getByText("Ctrl + Space"));
    await flush();
    await bridge.emit("gruvo-keys-event", { is_key_down: true, hotkey_string: "ctrl+k" });
    await act(async () => {
      fireEvent.keyDown(window, { key: "Escape", code: "Escape" });
    });
    await flush();
    expect(bridge.count("stop_gruvo_keys_recording")).toBe(1);
    expect(bridge.argsOf("change_binding")).toEqual([{ id: "transcribe", binding: "ctrl+space" }]);
  });

  it("a capture that cannot start says why", async () => {
    bridge.on("start_gruvo_keys_recording", reject("no listener"));
    render(<GruvoKeysEditor bindingId="transcribe" />);
    await flush();
    fireEvent.click(screen.getByText("Ctrl + Space"));
    await flush();
    expect(toastStore.get().toasts.map((t) => t.text)).toEqual(["Failed to set shortcut: no listener"]);
  });
});

describe("shortcut types on Linux", () => {
  const typed = (type: string, current = "command_right") =>
    settings({ bindings: { transcribe: { id: "transcribe", name: "Transcribe", description: "", default_binding: "command_right", current_binding: current, shortcut_type: type as never } } });

  it("names the keys as this desktop does and leaves out Fn, with the stored value unchanged", async () => {
    bridge.on("get_app_settings", typed("right_command"));
    render(<HotkeyRow bindingId="transcribe" title="Hotkey 1" />);
    await flush();
    const button = screen.getByRole("button", { name: "Hotkey 1: Right Super" });
    fireEvent.click(button);
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["None", "Right Alt", "Left Alt", "Left Ctrl", "Right Ctrl", "Right Super", "Right Shift", "Custom"]);
    expect(document.body.textContent).not.toMatch(/[⌘⌥⌃⇧]/);
  });

  it("still shows a stored Fn, so the list can name it", async () => {
    bridge.on("get_app_settings", typed("fn", "fn"));
    render(<HotkeyRow bindingId="transcribe" title="Hotkey 1" />);
    await flush();
    expect(screen.getByRole("button", { name: "Hotkey 1: Fn" })).toBeTruthy();
  });

  it("shows a captured chord with Linux names", async () => {
    bridge.on("get_app_settings", typed("custom", "ctrl_left+option_left+d"));
    render(<HotkeyRow bindingId="transcribe" title="Hotkey 1" />);
    await flush();
    expect(screen.getByText("Left Ctrl + Left Alt + D")).toBeTruthy();
  });
});

describe("capture editor choice", () => {
  const twoRows = (stored: string) =>
    settings({
      keyboard_implementation: stored as never,
      bindings: {
        transcribe: { id: "transcribe", name: "Transcribe", description: "", default_binding: "ctrl+space", current_binding: "ctrl+space" },
        transcribe_handsfree: { id: "transcribe_handsfree", name: "Hands-free", description: "", default_binding: "ctrl+h", current_binding: "ctrl+h" },
      },
    });

  it.each([
    // The event tap could not start, so the shell implementation stands in for the stored one.
    ["gruvo_keys", "shell", "suspend_binding"],
    ["shell", "gruvo_keys", "start_gruvo_keys_recording"],
  ])("with %s stored and %s in force, every editor of the page captures as the one in force, asked once", async (stored, active, capture) => {
    bridge.on("get_app_settings", twoRows(stored));
    bridge.on("get_keyboard_implementation", active);
    render(
      <>
        <HotkeyRow bindingId="transcribe" title="Hotkey 1" />
        <HotkeyRow bindingId="transcribe_handsfree" title="Hotkey 2" />
      </>,
    );
    await flush();
    fireEvent.click(screen.getByText("Ctrl + Space"));
    fireEvent.click(screen.getByText("Ctrl + H"));
    await flush();
    expect(bridge.argsOf(capture).map((a) => a.id ?? a.bindingId)).toEqual(["transcribe", "transcribe_handsfree"]);
    expect(bridge.count("get_keyboard_implementation")).toBe(1);
  });
});
