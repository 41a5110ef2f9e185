import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetTranslationForTests } from "../../i18n";
import { flush, installFakeBridge, reject, type FakeBridge } from "../../test/fakeBridge";
import { model, settings } from "../../test/fixtures";
import { modelStore, resetModelStoreForTests } from "../../stores/modelStore";
import { resetSettingsStoreForTests, settingsActions } from "../../stores/settingsStore";
import { toastStore } from "../../lib/toast";
import { Footer } from "./Footer";

let bridge: FakeBridge;

beforeEach(async () => {
  vi.useFakeTimers();
  resetTranslationForTests();
  resetSettingsStoreForTests();
  await resetModelStoreForTests();
  bridge = installFakeBridge({
    get_app_settings: settings({ update_checks_enabled: true }),
    get_default_settings: settings(),
    check_custom_sounds: { start: false, stop: false },
    get_transcription_model_status: "small",
    "shell:version": "0.11.4",
    "shell:update_check": null,
    is_recording: false,
    set_active_model: null,
    change_update_checks_setting: null,
  });
  modelStore.set({ models: [model("small", { is_downloaded: true }), model("medium", { is_downloaded: true, is_custom: true })], currentModel: "small" });
});

afterEach(() => vi.useRealTimers());

async function mount() {
  const view = render(<Footer />);
  await flush();
  return view;
}

describe("footer", () => {
  it("shows the ready model and the version", async () => {
    await mount();
    expect(screen.getByText("Whisper Small")).toBeTruthy();
    expect(screen.getByText("v0.11.4")).toBeTruthy();
  });

  it("falls back to version 0.1.2 when the shell cannot tell", async () => {
    bridge.on("shell:version", reject("no version"));
    vi.spyOn(console, "error").mockImplementation(() => {});
    await mount();
    expect(screen.getByText("v0.1.2")).toBeTruthy();
  });

  it.each([
    [true, 0],
    [false, 1],
  ])("after a finished download, recording=%s activates the model %i times after 500 ms", async (recording, times) => {
    bridge.on("is_recording", recording);
    await mount();
    await bridge.emit("model-download-complete", "medium");
    await act(async () => vi.advanceTimersByTime(499));
    expect(bridge.count("set_active_model")).toBe(0);
    await act(async () => vi.advanceTimersByTime(1));
    await flush();
    expect(bridge.count("set_active_model")).toBe(times);
  });

  it("shows the load state from model events, keeping markup as text", async () => {
    await mount();
    await bridge.emit("model-state-changed", { event_type: "loading_failed", model_id: "small", model_name: null, error: "<img src=x onerror=alert(1)>" });
    expect(screen.getByText("<img src=x onerror=alert(1)>")).toBeTruthy();
    expect(document.querySelector("img[src=x]")).toBeNull();
    await bridge.emit("model-state-changed", { event_type: "unloaded", model_id: null, model_name: null, error: null });
    expect(screen.getByText("Whisper Small")).toBeTruthy();
    expect(screen.getByTestId("status-dot").className).toContain("dot-unloaded");
  });

  it("labels two downloads together and draws a bar for each", async () => {
    await mount();
    act(() => {
      modelStore.set({
        downloadProgress: {
          small: { model_id: "small", downloaded: 1, total: 2, percentage: 50 },
          medium: { model_id: "medium", downloaded: 1, total: 4, percentage: 25 },
        },
      });
    });
    expect(screen.getByText("Downloading 2 models...")).toBeTruthy();
    expect(document.querySelectorAll(".bar-narrow")).toHaveLength(2);
    expect(screen.getByText("2 downloading...")).toBeTruthy();
  });

  it("marks a failed switch as an error", async () => {
    bridge.on("set_active_model", reject("Model not found"));
    vi.spyOn(console, "error").mockImplementation(() => {});
    await mount();
    fireEvent.click(screen.getByTitle("Model status: Whisper Small"));
    fireEvent.click(screen.getByRole("option", { name: /Whisper Medium/ }));
    await flush();
    expect(screen.getByText("Failed to switch model")).toBeTruthy();
  });

  it("shows Up to date for 3 s after a manual check, and nothing after an automatic one", async () => {
    await mount();
    await flush();
    expect(bridge.count("shell:update_check")).toBe(1);
    expect(screen.getByText("Check for updates")).toBeTruthy();
    fireEvent.click(screen.getByText("Check for updates"));
    await flush();
    expect(screen.getByText("Up to date")).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(2999));
    expect(screen.getByText("Up to date")).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.getByText("Check for updates")).toBeTruthy();
  });

  it("turning checks off removes the notice at once", async () => {
    await mount();
    await bridge.emit("check-for-updates", null);
    await flush();
    expect(screen.getByText("Up to date")).toBeTruthy();
    await act(async () => {
      await settingsActions.updateSetting("update_checks_enabled", false);
    });
    expect(screen.getByText("Update Checking Disabled")).toBeTruthy();
  });

  it.each([
    ["no endpoint", "No update endpoint is configured"],
    ["server down", "Update request failed: error sending request for url (http://127.0.0.1:9/latest.json): Couldn't connect to server"],
    ["not the manifest", "Update manifest is not valid: expected an object"],
  ])("a manual check that cannot run (%s) says so, never Up to date, until the next check", async (_case, reason) => {
    bridge.on("shell:update_check", reject(reason));
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await mount();
    // The automatic check's failure is logged and changes nothing visible.
    expect(error).toHaveBeenCalledWith("Failed to check for updates:", reason);
    expect(screen.getByText("Check for updates")).toBeTruthy();
    fireEvent.click(screen.getByText("Check for updates"));
    await flush();
    expect(screen.queryByText("Up to date")).toBeNull();
    expect(screen.getByText("Couldn't check for updates")).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(5000));
    expect(screen.getByText("Couldn't check for updates")).toBeTruthy();
    // Clicking it checks again; the tray's request does the same.
    bridge.on("shell:update_check", null);
    fireEvent.click(screen.getByText("Couldn't check for updates"));
    await flush();
    expect(screen.getByText("Up to date")).toBeTruthy();
    bridge.on("shell:update_check", reject(reason));
    await act(async () => vi.advanceTimersByTime(3000));
    await bridge.emit("check-for-updates", null);
    await flush();
    expect(screen.getByText("Couldn't check for updates")).toBeTruthy();
    expect(bridge.count("shell:update_check")).toBe(4);
  });

  it("a newer release shows its version and the install action opens it instead of installing", async () => {
    const release = { version: "0.12.0", currentVersion: "0.11.4", date: null, body: "Faster start" };
    bridge.on("shell:update_check", release);
    bridge.on("shell:update_open", release);
    await mount();
    const link = screen.getByText("Update available: v0.12.0");
    expect(link.className).toContain("accent");
    fireEvent.click(link);
    await flush();
    expect(bridge.count("shell:update_open")).toBe(1);
    expect(bridge.count("shell:update_install")).toBe(0);
    expect(bridge.count("shell:relaunch")).toBe(0);
    expect(screen.getByText("Update available: v0.12.0")).toBeTruthy();
  });

  it("opening a release that is gone or cannot open says so", async () => {
    toastStore.set({ toasts: [] });
    bridge.on("shell:update_check", { version: "0.12.0" });
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await mount();
    bridge.on("shell:update_open", reject("xdg-open could not be started: No such file or directory (os error 2)"));
    fireEvent.click(screen.getByText("Update available: v0.12.0"));
    await flush();
    expect(toastStore.get().toasts.map((t) => [t.kind, t.text, t.detail])).toEqual([
      ["error", "Could not open the update in the browser", "xdg-open could not be started: No such file or directory (os error 2)"],
    ]);
    expect(error).toHaveBeenCalled();
    expect(screen.getByText("Update available: v0.12.0")).toBeTruthy();

    bridge.on("shell:update_open", null);
    fireEvent.click(screen.getByText("Update available: v0.12.0"));
    await flush();
    expect(log).toHaveBeenCalledWith("No update available during install attempt");
    expect(screen.getByText("Check for updates")).toBeTruthy();
  });
});
