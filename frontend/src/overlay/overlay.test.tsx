import { render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { resetTranslationForTests } from "../i18n";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { settings } from "../test/fixtures";
import { meterBars, smoothLevels } from "./meter";
import { Overlay } from "./Overlay";

describe("level meter", () => {
  it("draws band 0 at full height in the middle and the eighth band at 18.97 px", () => {
    const full = meterBars([1, 0, 0, 0, 0, 0, 0, 1]);
    expect(full[7].height).toBe(22);
    expect(full[8].height).toBe(22);
    expect(full[0].height).toBeCloseTo(18.97, 2);
    expect(full[15].height).toBeCloseTo(18.97, 2);
  });

  it("draws silence as 16 bars 2 px high at 0.35", () => {
    const bars = meterBars(new Array(16).fill(0));
    expect(bars).toHaveLength(16);
    for (const b of bars) expect(b).toEqual({ height: 2, opacity: 0.35 });
  });

  it.each([
    ["fewer values", [1, 0.5], [1, 0.65, 0.3]],
    ["non-numeric values", ["x", null, {}, "0.5"], [0.3, 0.3, 0.3, 0.3 + 0.35]],
    ["a payload that is no list", "loud", [0.3, 0.3, 0.3]],
  ])("smooths %s, decaying the missing bands", (_, received, head) => {
    const out = smoothLevels(new Array(16).fill(1), received);
    expect(out).toHaveLength(16);
    head.forEach((v, i) => expect(out[i]).toBeCloseTo(v));
    expect(out[15]).toBeCloseTo(0.3);
  });

  it("ignores values past the sixteenth", () => {
    const out = smoothLevels(new Array(16).fill(0), new Array(40).fill(1));
    expect(out).toHaveLength(16);
    expect(out[15]).toBeCloseTo(0.7);
  });
});

describe("overlay page", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    resetTranslationForTests();
    bridge = installFakeBridge({ get_app_settings: settings({ app_language: "en" }), cancel_operation: null });
  });

  it("fades in recording with a cancel button, then shows the pulsing text", async () => {
    render(<Overlay />);
    const box = screen.getByTestId("overlay");
    expect(box.classList.contains("visible")).toBe(false);
    await bridge.emit("show-overlay", "recording");
    expect(box.classList.contains("visible")).toBe(true);
    screen.getByRole("button", { name: "Cancel" }).click();
    expect(bridge.count("cancel_operation")).toBe(1);
    await bridge.emit("mic-level", new Array(16).fill(1));
    expect((box.querySelector(".bar") as HTMLElement).style.height).not.toBe("2px");
    await bridge.emit("show-overlay", "transcribing");
    expect(screen.getByText("Transcribing...")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull();
    expect(box.querySelector(".meter")).toBeNull();
    await bridge.emit("hide-overlay", null);
    expect(box.classList.contains("visible")).toBe(false);
  });

  it("keeps the cancel button while a language model's answer is awaited", async () => {
    render(<Overlay />);
    await bridge.emit("show-overlay", "processing");
    screen.getByRole("button", { name: "Cancel" }).click();
    expect(bridge.count("cancel_operation")).toBe(1);
  });

  it("lays the box out right to left in Arabic", async () => {
    bridge.on("get_app_settings", settings({ app_language: "ar" }));
    render(<Overlay />);
    await bridge.emit("show-overlay", "processing");
    expect(screen.getByTestId("overlay").getAttribute("dir")).toBe("rtl");
  });

  it("names the cancel button in the app's language", async () => {
    bridge.on("get_app_settings", settings({ app_language: "uk" }));
    render(<Overlay />);
    await bridge.emit("show-overlay", "recording");
    expect(screen.getByRole("button", { name: "Скасувати" })).toBeTruthy();
  });
});
