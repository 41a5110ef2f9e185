import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, reject } from "../test/fakeBridge";
import { model } from "../test/fixtures";
import { applyProgress, modelActions, modelStore, resetModelStoreForTests } from "./modelStore";

beforeEach(async () => {
  await resetModelStoreForTests();
});

const MB = 1048576;
const progress = (downloaded: number) => ({ model_id: "small", downloaded, total: 100 * MB, percentage: downloaded / MB });

describe("model store", () => {
  it("smooths the download speed over counted updates only", () => {
    applyProgress(progress(0), 0);
    expect(modelStore.get().downloadStats.small.speed).toBe(0);
    applyProgress(progress(2 * MB), 1000); // first counted update: the instant speed
    expect(modelStore.get().downloadStats.small.speed).toBeCloseTo(2);
    applyProgress(progress(3 * MB), 1300); // 0.3 s later: not counted
    expect(modelStore.get().downloadStats.small.speed).toBeCloseTo(2);
    expect(modelStore.get().downloadProgress.small.downloaded).toBe(3 * MB);
    applyProgress(progress(6 * MB), 2000); // 4 MB in 1 s since the last counted one
    expect(modelStore.get().downloadStats.small.speed).toBeCloseTo(2 * 0.8 + 4 * 0.2);
  });

  it("removes every trace of a download the core refused", async () => {
    installFakeBridge({ download_model: reject("Model not found: small") });
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await modelActions.downloadModel("small")).toBe(false);
    const s = modelStore.get();
    expect(s.downloadingModels).toEqual({});
    expect(s.downloadProgress).toEqual({});
    expect(s.downloadStats).toEqual({});
  });

  it("keeps a download marked while it has progress, even when the catalogue forgets it", async () => {
    const bridge = installFakeBridge({ get_available_models: [model("small"), model("medium", { is_downloading: true })] });
    bridge.on("download_model", () => new Promise(() => {}));
    void modelActions.downloadModel("small");
    modelStore.set({ downloadingModels: { small: true, stale: true } });
    await modelActions.loadModels();
    expect(Object.keys(modelStore.get().downloadingModels).sort()).toEqual(["medium", "small"]);
  });

  it("keeps the catalogue when a reload fails", async () => {
    const bridge = installFakeBridge({ get_available_models: [model("small")] });
    await modelActions.loadModels();
    bridge.on("get_available_models", reject("offline"));
    vi.spyOn(console, "error").mockImplementation(() => {});
    await modelActions.loadModels();
    expect(modelStore.get().models.map((m) => m.id)).toEqual(["small"]);
    expect(modelStore.get().loading).toBe(false);
  });

  it("follows the model events", async () => {
    const bridge = installFakeBridge({ get_available_models: [model("small")], get_current_model: "" });
    await modelActions.initialize();
    await bridge.emit("model-extraction-started", "small");
    expect(modelStore.get().extractingModels).toEqual({ small: true });
    await bridge.emit("model-extraction-failed", { model_id: "small", error: "bad archive" });
    expect(modelStore.get().extractingModels).toEqual({});
    await bridge.emit("model-download-progress", progress(MB));
    expect(modelStore.get().downloadProgress.small.downloaded).toBe(MB);
    await bridge.emit("model-download-cancelled", "small");
    expect(modelStore.get().downloadProgress).toEqual({});
    const before = bridge.count("get_current_model");
    await bridge.emit("model-state-changed", { event_type: "unloaded", model_id: null, model_name: null, error: null });
    expect(bridge.count("get_current_model")).toBe(before + 1);
  });
});
