import { fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { resetTranslationForTests } from "../../../i18n";
import { toastStore } from "../../../lib/toast";
import { resetPlatformForTests } from "../../../lib/usePlatform";
import { flush, installFakeBridge, type FakeBridge } from "../../../test/fakeBridge";
import { settings } from "../../../test/fixtures";
import { resetSettingsStoreForTests } from "../../../stores/settingsStore";
import { AdvancedPage, HistoryLimit } from "./AdvancedPage";

let bridge: FakeBridge;

function install(extra = {}) {
  bridge = installFakeBridge({
    get_app_settings: settings({ custom_words: ["Sorvi"], history_limit: 20, recording_retention_period: "preserve_limit", ...extra }),
    get_default_settings: settings(),
    check_custom_sounds: { start: false, stop: false },
    "shell:platform": "linux",
    get_available_typing_tools: ["auto", "xdotool"],
    update_custom_words: null,
    update_history_limit: null,
    change_auto_submit_setting: null,
    change_auto_submit_key_setting: null,
    set_model_unload_timeout: null,
  });
}

beforeEach(() => {
  resetTranslationForTests();
  resetSettingsStoreForTests();
  resetPlatformForTests();
  toastStore.set({ toasts: [] });
  install();
});

async function mount(ui = <AdvancedPage />) {
  render(ui);
  await flush();
}

const openDropdownShowing = (label: string) => fireEvent.click(screen.getByText(label).closest("button")!);

describe("advanced page", () => {
  it("offers the five-second unload only in debug mode", async () => {
    await mount();
    openDropdownShowing("Never");
    expect(screen.queryByText("After 5 seconds (Debug)")).toBeNull();
    resetSettingsStoreForTests();
    install({ debug_mode: true });
    document.body.innerHTML = "";
    await mount();
    openDropdownShowing("Never");
    fireEvent.click(screen.getByText("After 5 seconds (Debug)"));
    await flush();
    expect(bridge.argsOf("set_model_unload_timeout")).toEqual([{ timeout: "sec5" }]);
  });

  it("stores a custom word trimmed and refuses blanks inside, 51 characters and duplicates", async () => {
    await mount();
    const field = screen.getByPlaceholderText("Add a word");
    const add = screen.getByText("Add").closest("button")!;
    for (const refused of ["two words", "x".repeat(51), "   "]) {
      fireEvent.change(field, { target: { value: refused } });
      expect(add.disabled).toBe(true);
    }
    fireEvent.change(field, { target: { value: "Sorvi" } });
    fireEvent.click(add);
    expect(toastStore.get().toasts).toHaveLength(1);
    expect(bridge.count("update_custom_words")).toBe(0);
    fireEvent.change(field, { target: { value: "  <Kesto>  " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await flush();
    expect(bridge.argsOf("update_custom_words")).toEqual([{ words: ["Sorvi", "Kesto"] }]);
    expect((field as HTMLInputElement).value).toBe("");
  });

  it("choosing Enter while auto submit is off writes the key first, then turns it on", async () => {
    await mount();
    openDropdownShowing("Off");
    fireEvent.click(screen.getByText("Enter"));
    await flush();
    expect(bridge.calls.filter((c) => c.cmd.startsWith("change_auto_submit")).map((c) => [c.cmd, c.args])).toEqual([
      ["change_auto_submit_key_setting", { key: "enter" }],
      ["change_auto_submit_setting", { enabled: true }],
    ]);
  });

  it("offers the Linux paste methods and the typing tool while pasting directly", async () => {
    install({ paste_method: "direct" });
    await mount();
    expect(screen.getByText("Auto (Recommended)")).toBeTruthy();
    openDropdownShowing("Direct");
    for (const label of ["Clipboard (Ctrl+V)", "Clipboard (Ctrl+Shift+V)", "Clipboard (Shift+Insert)", "External Script"]) expect(screen.getByText(label)).toBeTruthy();
  });
});

describe("history limit", () => {
  it.each([
    ["weeks2", true],
    ["never", true],
    ["preserve_limit", false],
  ])("with recordings kept %s the field is off and says why: %s", async (period, off) => {
    install({ recording_retention_period: period });
    await mount(<HistoryLimit />);
    const field = screen.getByRole("spinbutton", { name: "History Limit" }) as HTMLInputElement;
    expect(field.disabled).toBe(off);
    const note = document.querySelector(".row-note")?.textContent ?? null;
    expect(note).toBe(off ? "Used only when Auto-Delete Recordings is set to “Keep latest 20”" : null);
  });

  const type = (field: HTMLElement, value: string) => fireEvent.input(field, { target: { value }, inputType: "insertText" });

  it("typing 15 over 20 writes 15 once, when the field is left, and never 1", async () => {
    await mount(<HistoryLimit />);
    const field = screen.getByDisplayValue("20");
    fireEvent.focus(field);
    type(field, "");
    type(field, "1");
    type(field, "15");
    await flush();
    expect(bridge.count("update_history_limit")).toBe(0);
    fireEvent.blur(field);
    await flush();
    expect(bridge.argsOf("update_history_limit")).toEqual([{ limit: 15 }]);
  });

  it("Enter and an arrow step write at once; letters and negatives are never written", async () => {
    await mount(<HistoryLimit />);
    const field = screen.getByDisplayValue("20");
    fireEvent.focus(field);
    type(field, "30");
    fireEvent.keyDown(field, { key: "Enter" });
    await flush();
    // A step of the arrows is an input that inserts no typed text.
    fireEvent.input(field, { target: { value: "31" } });
    await flush();
    type(field, "-4");
    fireEvent.blur(field);
    await flush();
    type(field, "abc");
    fireEvent.blur(field);
    await flush();
    expect(bridge.argsOf("update_history_limit")).toEqual([{ limit: 30 }, { limit: 31 }]);
    expect((field as HTMLInputElement).value).toBe("31");
  });
});
