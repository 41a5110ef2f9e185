import { describe, expect, it } from "vitest";
import { model } from "../test/fixtures";
import { formatModelSize, modelDescription, modelDisplayName } from "./modelText";

describe("model texts", () => {
  it.each([
    [0, "Unknown size"], [-5, "Unknown size"], [Number.NaN, "Unknown size"], [Infinity, "Unknown size"],
    [42.25, "42.3 MB"], [487, "487 MB"], [1024, "1.0 GB"], [1536, "1.5 GB"], [10240, "10 GB"], [15000, "15 GB"],
  ])("size %s MB reads %s", (size, text) => {
    expect(formatModelSize(size, "en-US")).toBe(text);
  });

  it("prefers the translated name and description, and marks custom models", () => {
    expect(modelDisplayName(model("small"))).toBe("Whisper Small");
    expect(modelDisplayName(model("my-own"))).toBe("Catalogue my-own");
    expect(modelDescription(model("turbo"))).toBe("Balanced accuracy and speed.");
    expect(modelDescription(model("turbo", { is_custom: true }))).toBe("Not officially supported");
  });
});
