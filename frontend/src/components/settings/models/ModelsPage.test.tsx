import { fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { resetTranslationForTests } from "../../../i18n";
import { toastStore } from "../../../lib/toast";
import { flush, installFakeBridge, reject, type FakeBridge } from "../../../test/fakeBridge";
import { model } from "../../../test/fixtures";
import { modelActions, modelStore, resetModelStoreForTests } from "../../../stores/modelStore";
import { ModelsPage } from "./ModelsPage";

let bridge: FakeBridge;

beforeEach(async () => {
  resetTranslationForTests();
  await resetModelStoreForTests();
  toastStore.set({ toasts: [] });
  bridge = installFakeBridge({ set_active_model: null, delete_model: null, download_model: null, cancel_download: null, get_available_models: [], get_current_model: "small" });
  modelStore.set({
    loading: false,
    currentModel: "small",
    models: [
      model("tiny", { is_downloaded: true, name: "Tiny", supported_languages: ["en"] }),
      model("custom", { is_downloaded: true, is_custom: true, name: "Mine" }),
      model("small", { is_downloaded: true, name: "Small", supported_languages: ["en", "de"] }),
      model("large", { name: "Large", supported_languages: ["en", "de"] }),
      model("medium", { name: "Medium" }),
    ],
    downloadingModels: { medium: true },
    downloadProgress: { medium: { model_id: "medium", downloaded: 10, total: 40, percentage: 25 } },
  });
});

const cards = () => Array.from(document.querySelectorAll("[data-model-id]")).map((c) => c.getAttribute("data-model-id"));
const card = (id: string) => document.querySelector(`[data-model-id="${id}"]`) as HTMLElement;

describe("models page", () => {
  it("lists the machine's models with the current first, downloads among them, then the rest", () => {
    render(<ModelsPage />);
    expect(cards()).toEqual(["small", "tiny", "medium", "custom", "large"]);
    expect(within(card("medium")).getByText("Downloading 25%")).toBeTruthy();
    expect(within(card("small")).getByText(/Active/)).toBeTruthy();
  });

  it("a filter no model passes hides both lists", async () => {
    render(<ModelsPage />);
    fireEvent.click(screen.getByText("All Languages"));
    fireEvent.change(screen.getByPlaceholderText("Search languages..."), { target: { value: "Klingon" } });
    expect(screen.getByText("No languages found")).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText("Search languages..."), { target: { value: "welsh" } });
    fireEvent.keyDown(screen.getByPlaceholderText("Search languages..."), { key: "Enter" });
    expect(screen.getByText("No models match this filter.")).toBeTruthy();
    expect(cards()).toEqual([]);
    expect(screen.queryByText("Downloaded Models")).toBeNull();
  });

  it("Delete and Cancel act on their own and never reach the card", async () => {
    bridge.on("shell:ask", false);
    render(<ModelsPage />);
    fireEvent.click(within(card("tiny")).getByText(/Delete/));
    fireEvent.click(within(card("medium")).getByText("Cancel"));
    await flush();
    expect(bridge.count("set_active_model")).toBe(0);
    expect(bridge.count("download_model")).toBe(0);
    expect(bridge.argsOf("cancel_download")).toEqual([{ modelId: "medium" }]);
  });

  it("deleting the active model asks in the shell's warning dialog and only a yes deletes", async () => {
    bridge.on("shell:ask", false);
    render(<ModelsPage />);
    fireEvent.click(within(card("small")).getByText(/Delete/));
    await flush();
    expect(bridge.argsOf("shell:ask")).toEqual([
      {
        title: "Delete Model",
        kind: "warning",
        message: "Small is your active model. Deleting it will stop transcriptions until you select a new model. Are you sure?",
      },
    ]);
    expect(bridge.count("delete_model")).toBe(0);
    bridge.on("shell:ask", true);
    fireEvent.click(within(card("tiny")).getByText(/Delete/));
    await flush();
    expect(bridge.argsOf("shell:ask")[1].message).toBe("Are you sure you want to delete Tiny? You will need to download it again to use it.");
    expect(bridge.argsOf("delete_model")).toEqual([{ modelId: "tiny" }]);
  });

  it("shows Switching... while a model is activated, then Active", async () => {
    let finish: (v: null) => void = () => {};
    bridge.on("set_active_model", () => new Promise((r) => (finish = r)));
    render(<ModelsPage />);
    fireEvent.click(card("tiny").querySelector(".model-card-main")!);
    await flush();
    expect(within(card("tiny")).getByText("Switching...")).toBeTruthy();
    finish(null);
    await flush();
    expect(within(card("tiny")).queryByText("Switching...")).toBeNull();
    expect(within(card("tiny")).getByText(/Active/)).toBeTruthy();
  });

  it("downloads from the card's Download button only, never from a click elsewhere on it", async () => {
    render(<ModelsPage />);
    fireEvent.click(card("large"));
    fireEvent.click(card("large").querySelector(".model-name")!);
    await flush();
    expect(bridge.count("download_model")).toBe(0);
    fireEvent.click(within(card("large")).getByRole("button", { name: /Download/ }));
    await flush();
    expect(bridge.argsOf("download_model")).toEqual([{ modelId: "large" }]);
  });

  const toasts = () => toastStore.get().toasts.map((t) => [t.text, t.detail]);

  it("explains a failed download on its card and in one toast, until the next try", async () => {
    bridge.on("download_model", reject("Failed to download model: HTTP 404 Not Found"));
    render(<ModelsPage />);
    fireEvent.click(within(card("large")).getByRole("button", { name: /Download/ }));
    await flush();
    expect(card("large").querySelector(".model-failure")?.textContent).toBe("Could not download Whisper Large: Failed to download model: HTTP 404 Not Found");
    expect(toasts()).toEqual([["Could not download Whisper Large", "Failed to download model: HTTP 404 Not Found"]]);
    bridge.on("download_model", () => new Promise(() => {}));
    fireEvent.click(within(card("large")).getByRole("button", { name: /Download/ }));
    await flush();
    expect(card("large").querySelector(".model-failure")).toBeNull();
  });

  it("an archive that would not unpack is explained once, from its event, though the download fails with it", async () => {
    const reason = "Failed to extract archive: truncated gzip input";
    let fail: (e: string) => void = () => {};
    bridge.on("download_model", () => new Promise((_ok, no) => (fail = no)));
    bridge.on("get_available_models", modelStore.get().models);
    await modelActions.initialize();
    render(<ModelsPage />);
    fireEvent.click(within(card("large")).getByRole("button", { name: /Download/ }));
    await flush();
    await bridge.emit("model-extraction-failed", { model_id: "large", error: reason });
    fail(reason);
    await flush();
    expect(card("large").querySelector(".model-failure")?.textContent).toBe(`Could not download Whisper Large: ${reason}`);
    expect(toasts()).toEqual([["Could not unpack Whisper Large", reason]]);
  });

  it.each([
    ["delete", "delete_model", "Could not delete Tiny", () => fireEvent.click(within(card("tiny")).getByText(/Delete/))],
    ["cancel", "cancel_download", "Could not stop downloading Whisper Medium", () => fireEvent.click(within(card("medium")).getByText("Cancel"))],
    ["switch", "set_active_model", "Could not switch to Tiny", () => fireEvent.click(card("tiny").querySelector(".model-card-main")!)],
  ])("a failed %s says so with the core's reason", async (_what, command, sentence, act) => {
    bridge.on("shell:ask", true);
    bridge.on(command, reject("disk on fire"));
    render(<ModelsPage />);
    act();
    await flush();
    expect(toasts()).toEqual([[sentence, "disk on fire"]]);
  });
});
