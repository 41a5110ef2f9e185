import { describe, expect, it } from "vitest";
import { modelStatus, splitModels } from "./modelList";

const m = (id: string, extra: Partial<{ is_downloaded: boolean; is_custom: boolean; supported_languages: string[] }> = {}) => ({
  id,
  is_downloaded: false,
  is_custom: false,
  supported_languages: [] as string[],
  ...extra,
});

const state = (extra = {}) => ({ currentModel: "", downloadingModels: {}, extractingModels: {}, switchingId: null, ...extra });

describe("model list", () => {
  it("takes the first status rule that applies", () => {
    const model = m("a", { is_downloaded: true });
    expect(modelStatus(model, state({ currentModel: "a", extractingModels: { a: true }, downloadingModels: { a: true } }))).toBe("extracting");
    expect(modelStatus(model, state({ currentModel: "a", downloadingModels: { a: true } }))).toBe("downloading");
    expect(modelStatus(model, state({ currentModel: "a", switchingId: "a" }))).toBe("switching");
    expect(modelStatus(model, state({ currentModel: "a" }))).toBe("active");
    expect(modelStatus(model, state())).toBe("available");
    expect(modelStatus(m("b"), state())).toBe("downloadable");
  });

  it("lists the current model first, built-in before custom, and keeps a download in the first list", () => {
    const models = [m("custom1", { is_custom: true }), m("a", { is_downloaded: true }), m("b"), m("c", { is_downloaded: true }), m("d")];
    const { mine, others } = splitModels(models, "all", state({ currentModel: "c", downloadingModels: { d: true } }));
    expect(mine.map((x) => x.id)).toEqual(["c", "a", "d", "custom1"]);
    expect(others.map((x) => x.id)).toEqual(["b"]);
  });

  it("filters by a speech language", () => {
    const models = [m("en", { supported_languages: ["en"], is_downloaded: true }), m("multi", { supported_languages: ["en", "de"] }), m("any")];
    expect(splitModels(models, "de", state()).passing.map((x) => x.id)).toEqual(["multi"]);
    expect(splitModels(models, "tlh", state()).passing).toEqual([]);
  });
});
