import { fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { resetTranslationForTests } from "../../../i18n";
import { resetPlatformForTests } from "../../../lib/usePlatform";
import { flush, installFakeBridge, type FakeBridge } from "../../../test/fakeBridge";
import { settings } from "../../../test/fixtures";
import { resetSettingsStoreForTests, settingsStore } from "../../../stores/settingsStore";
import { DebugPage } from "./DebugPage";

let bridge: FakeBridge;

beforeEach(() => {
  resetTranslationForTests();
  resetSettingsStoreForTests();
  resetPlatformForTests();
  bridge = installFakeBridge({
    get_app_settings: settings({ debug_mode: true, paste_delay_ms: 60 }),
    get_default_settings: settings(),
    check_custom_sounds: { start: true, stop: true },
    "shell:platform": "linux",
    is_laptop: false,
    change_paste_delay_ms_setting: null,
    play_test_sound: null,
  });
});

describe("debug page", () => {
  it("stores the paste delay the slider shows", async () => {
    render(<DebugPage />);
    await flush();
    const slider = screen.getByDisplayValue("60");
    fireEvent.change(slider, { target: { value: "120" } });
    await flush();
    expect(bridge.argsOf("change_paste_delay_ms_setting")).toEqual([{ ms: 120 }]);
    expect(settingsStore.get().settings?.paste_delay_ms).toBe(120);
  });

  it("offers the custom sound theme when both sounds exist and previews start then stop", async () => {
    render(<DebugPage />);
    await flush();
    fireEvent.click(screen.getByText("Marimba").closest("button")!);
    expect(screen.getByText("Custom")).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Preview sound theme (plays start then stop)"));
    await flush();
    expect(bridge.argsOf("play_test_sound")).toEqual([{ soundType: "start" }, { soundType: "stop" }]);
  });

  it("has no cancel-shortcut editor on Linux and no clamshell row on a desktop", async () => {
    render(<DebugPage />);
    await flush();
    expect(screen.queryByText("Clamshell Microphone")).toBeNull();
    expect(document.querySelector('[data-binding="cancel"]')).toBeNull();
  });
});
