import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App, prefetchFirstStep, sectionPages } from "./App";
import { resetTranslationForTests } from "./i18n";
import { toastStore } from "./lib/toast";
import { modelStore, resetModelStoreForTests } from "./stores/modelStore";
import { resetSettingsStoreForTests, settingsStore, startSettingsLoad } from "./stores/settingsStore";
import { flush, installFakeBridge, reject, type FakeBridge } from "./test/fakeBridge";
import { model, settings } from "./test/fixtures";

let bridge: FakeBridge;

function baseBridge(extra: Record<string, unknown> = {}) {
  return installFakeBridge({
    has_any_models_available: true,
    "shell:platform": "linux",
    "shell:os_type": "linux",
    "shell:version": "0.11.4",
    "shell:update_check": null,
    "shell:check_accessibility_permission": true,
    "shell:check_microphone_permission": true,
    initialize_input_simulation: null,
    initialize_shortcuts: null,
    get_available_microphones: [],
    get_available_output_devices: [],
    get_app_settings: settings(),
    get_default_settings: settings(),
    check_custom_sounds: { start: false, stop: false },
    get_transcription_model_status: null,
    change_debug_mode_setting: null,
    ...extra,
  });
}

beforeEach(async () => {
  resetTranslationForTests();
  resetSettingsStoreForTests();
  await resetModelStoreForTests();
  toastStore.set({ toasts: [] });
  for (const k of Object.keys(sectionPages)) delete sectionPages[k];
});
afterEach(() => vi.useRealTimers());

async function mount() {
  const view = render(<App />);
  await flush();
  await flush();
  return view;
}

describe("start-up", () => {
  it("on linux with models goes straight to the main layout and sends the set-up commands once", async () => {
    bridge = baseBridge();
    const view = await mount();
    expect(screen.getByTestId("main-layout")).toBeTruthy();
    expect(bridge.count("shell:check_accessibility_permission")).toBe(0);
    view.rerender(<App />);
    await flush();
    expect(bridge.count("initialize_input_simulation")).toBe(1);
    expect(bridge.count("initialize_shortcuts")).toBe(1);
    expect(bridge.count("get_available_microphones")).toBe(1);
    expect(screen.queryByTestId("accessibility-card")).toBeNull();
  });

  it("asked at start-up, before the first render, the decision and the settings are not asked again", async () => {
    bridge = baseBridge();
    prefetchFirstStep();
    startSettingsLoad();
    const view = await mount();
    expect(screen.getByTestId("main-layout")).toBeTruthy();
    expect(bridge.count("has_any_models_available")).toBe(1);
    // Once before the first render, once more after the shortcuts' set-up (which may add bindings).
    expect(bridge.count("get_app_settings")).toBe(2);
    expect(bridge.calls.findIndex((c) => c.cmd === "initialize_shortcuts")).toBeLessThan(
      bridge.calls.map((c) => c.cmd).lastIndexOf("get_app_settings"),
    );
    // A second App (a remount) decides for itself rather than reusing a spent answer.
    view.unmount();
    bridge = baseBridge({ has_any_models_available: false, get_available_models: [model("small")], get_current_model: "" });
    await mount();
    expect(screen.getByTestId("first-model-page")).toBeTruthy();
  });

  it("reads the settings again once the shortcuts are set up: bindings an upgrade added show at once", async () => {
    let setUp = false;
    const upgraded = settings();
    upgraded.bindings.transcribe_with_post_process = {
      id: "transcribe_with_post_process", name: "Transcribe with Post-Processing", description: "",
      default_binding: "option+shift+space", current_binding: "option+shift+space",
    };
    bridge = baseBridge({
      initialize_shortcuts: () => { setUp = true; return null; },
      get_app_settings: () => (setUp ? upgraded : settings()),
    });
    startSettingsLoad();
    await mount();
    await flush();
    expect(setUp).toBe(true);
    expect(settingsStore.get().settings?.bindings?.transcribe_with_post_process).toBeTruthy();
  });

  it.each([
    ["no models", false],
    ["an error envelope", reject("Model manager not ready")],
    ["a thrown failure", () => { throw new Error("bridge gone"); }],
  ])("on linux with %s leads through to the first-model page", async (_, answer) => {
    bridge = baseBridge({ has_any_models_available: answer, get_available_models: [model("small", { is_recommended: true })], get_current_model: "" });
    vi.spyOn(console, "error").mockImplementation(() => {});
    await import("./stores/modelStore").then((m) => m.modelActions.initialize());
    await mount();
    expect(screen.getByTestId("first-model-page")).toBeTruthy();
    expect(bridge.count("initialize_shortcuts")).toBe(0);
  });

  it("on macos with a permission missing shows the permissions page", async () => {
    bridge = baseBridge({ "shell:platform": "macos", "shell:check_microphone_permission": false });
    await mount();
    expect(screen.getByText("Permissions Required")).toBeTruthy();
    expect(screen.getByTestId("permission-microphone").textContent).toContain("Grant Permission");
    expect(screen.getByTestId("permission-accessibility").textContent).toContain("Granted");
  });

  it("on macos with both granted and no model: set-up, 300 ms, first-model page, then set-up again in the main layout", async () => {
    vi.useFakeTimers();
    bridge = baseBridge({ "shell:platform": "macos", has_any_models_available: false, get_available_models: [model("small")], get_current_model: "", set_active_model: null });
    await mount();
    expect(screen.getByText("All set!")).toBeTruthy();
    expect(bridge.count("initialize_shortcuts")).toBe(1);
    await act(async () => vi.advanceTimersByTime(300));
    expect(screen.getByTestId("first-model-page")).toBeTruthy();
  });

  it("stops polling after three failed checks with one toast; a success in between resets the count", async () => {
    vi.useFakeTimers();
    bridge = baseBridge({ "shell:platform": "macos", "shell:check_microphone_permission": false, "shell:request_microphone_permission": null });
    vi.spyOn(console, "error").mockImplementation(() => {});
    await mount();
    const answers = ["fail", "fail", "ok", "fail", "fail", "fail", "ok"];
    bridge.on("shell:check_accessibility_permission", () => {
      const a = answers.shift();
      if (a === "fail") throw "check failed";
      return true;
    });
    fireEvent.click(screen.getByText("Grant Permission"));
    await flush();
    for (let i = 0; i < 8; i++) await act(async () => vi.advanceTimersByTime(1000));
    expect(answers).toEqual(["ok"]);
    expect(toastStore.get().toasts.map((t) => t.text)).toEqual(["Failed to check permissions. Please try again."]);
  });
});

describe("first-model page", () => {
  it("a failed download shows one toast, its reason on the card, and enables every card again", async () => {
    bridge = baseBridge({
      has_any_models_available: false,
      get_available_models: [model("small", { is_recommended: true }), model("medium"), model("large", { size_mb: 3000 })],
      get_current_model: "",
      download_model: reject("HTTP request failed: 404"),
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    await import("./stores/modelStore").then((m) => m.modelActions.initialize());
    await mount();
    const cards = Array.from(document.querySelectorAll<HTMLElement>(".model-card-full"));
    expect(cards.map((c) => c.dataset.modelId)).toEqual(["small", "medium", "large"]);
    const downloads = () => Array.from(document.querySelectorAll<HTMLButtonElement>(".model-download"));
    fireEvent.click(downloads()[1]);
    await flush();
    expect(toastStore.get().toasts.map((t) => [t.text, t.detail])).toEqual([["Could not download Whisper Medium", "HTTP request failed: 404"]]);
    expect(cards[1].querySelector(".model-failure")?.textContent).toContain("HTTP request failed: 404");
    expect(downloads().every((c) => !c.disabled)).toBe(true);
  });

  it("selects the model once it is downloaded and reaches the main layout", async () => {
    bridge = baseBridge({ has_any_models_available: false, get_available_models: [model("small")], get_current_model: "", download_model: null, set_active_model: null });
    await import("./stores/modelStore").then((m) => m.modelActions.initialize());
    await mount();
    fireEvent.click(document.querySelector<HTMLButtonElement>(".model-download")!);
    await flush();
    expect(document.querySelector(".model-card-full .model-progress")).toBeTruthy();
    bridge.on("get_available_models", [model("small", { is_downloaded: true })]);
    await bridge.emit("model-download-complete", "small");
    await flush();
    expect(bridge.argsOf("set_active_model")).toEqual([{ modelId: "small" }]);
    expect(modelStore.get().currentModel).toBe("small");
    expect(screen.getByTestId("main-layout")).toBeTruthy();
  });
});

describe("main layout", () => {
  it("Ctrl+Shift+D toggles debug mode and its section before About", async () => {
    bridge = baseBridge();
    await mount();
    await flush();
    const sections = () => Array.from(document.querySelectorAll<HTMLElement>(".sidebar-entry")).map((e) => e.dataset.section);
    expect(sections()).not.toContain("debug");
    await act(async () => {
      fireEvent.keyDown(window, { key: "D", ctrlKey: true, shiftKey: true });
    });
    expect(bridge.argsOf("change_debug_mode_setting")).toEqual([{ enabled: true }]);
    expect(sections().slice(-2)).toEqual(["debug", "about"]);
    fireEvent.click(screen.getByText("Debug"));
    await act(async () => {
      fireEvent.keyDown(window, { key: "d", metaKey: true, shiftKey: true });
    });
    expect(sections()).not.toContain("debug");
    expect(document.querySelector(".page-stub h2")?.textContent).toBe("Debug");
  });

  it("post-processing appears between advanced and history", async () => {
    bridge = baseBridge();
    await mount();
    act(() => settingsStore.set((s) => ({ settings: { ...s.settings!, post_process_enabled: true } })));
    const sections = Array.from(document.querySelectorAll<HTMLElement>(".sidebar-entry")).map((e) => e.dataset.section);
    expect(sections).toEqual(["general", "models", "audioTranscribe", "advanced", "postprocessing", "history", "about"]);
  });

  it("a recording error becomes one toast with its text kept literal", async () => {
    bridge = baseBridge();
    await mount();
    await bridge.emit("recording-error", "<b>Device busy</b>");
    expect(toastStore.get().toasts.map((t) => t.text)).toEqual(["Failed to start recording: <b>Device busy</b>"]);
    expect(document.querySelector(".toast b")).toBeNull();
  });

  it("a paste the application refused becomes a toast with the core's text and its remedy", async () => {
    bridge = baseBridge();
    await mount();
    const text = "The focused application did not take the pasted text; it is left on the clipboard.";
    await bridge.emit("paste-error", text);
    expect(toastStore.get().toasts.map((t) => t.text)).toEqual([text]);
  });

  it("a page that throws shows its error while the sidebar and footer keep working", async () => {
    sectionPages.models = () => {
      throw new Error("models page broke");
    };
    vi.spyOn(console, "error").mockImplementation(() => {});
    bridge = baseBridge();
    await mount();
    fireEvent.click(screen.getByText("Models"));
    expect(document.querySelector(".page-error")?.textContent).toContain("models page broke");
    expect(screen.getByText("v0.11.4")).toBeTruthy();
    fireEvent.click(screen.getByText("History"));
    expect(screen.queryByText("models page broke")).toBeNull();
  });
});
