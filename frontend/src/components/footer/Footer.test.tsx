import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetTranslationForTests } from "../../i18n";
import { flush, installFakeBridge, reject, type FakeBridge } from "../../test/fakeBridge";
import { model, settings } from "../../test/fixtures";
import { modelStore, resetModelStoreForTests } from "../../stores/modelStore";
import { resetSettingsStoreForTests, settingsActions } from "../../stores/settingsStore";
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

  it("an install the shell refuses ends on the failure path", async () => {
    bridge.on("shell:update_check", { version: "9.9.9" });
    bridge.on("shell:update_install", reject("Installing updates is not supported"));
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await mount();
    await flush();
    fireEvent.click(screen.getByText("Update available"));
    await flush();
    expect(error).toHaveBeenCalledWith("Failed to install update:", "Installing updates is not supported");
    expect(bridge.count("shell:relaunch")).toBe(0);
    expect(screen.getByText("Update available")).toBeTruthy();
  });
});
