import { afterEach, describe, expect, it, vi } from "vitest";
import { flush, installFakeBridge } from "../test/fakeBridge";
import { installLogForwarding } from "./logForwarding";

let undo: () => void = () => {};
afterEach(() => undo());

describe("log forwarding", () => {
  it("sends console errors and warnings, uncaught errors and unhandled rejections to the program's log", async () => {
    const bridge = installFakeBridge({ "shell:log": null });
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    undo = installLogForwarding();
    console.error("Failed to load models:", "HTTP 500", { code: 7 });
    console.warn("slow");
    window.dispatchEvent(new ErrorEvent("error", { error: new TypeError("x is undefined"), message: "x is undefined" }));
    const rejection = new Event("unhandledrejection") as Event & { reason: unknown };
    rejection.reason = "no reply";
    window.dispatchEvent(rejection);
    await flush();
    const lines = bridge.argsOf("shell:log").map((a) => [a.level, String(a.message).split("\n")[0]]);
    expect(lines).toEqual([
      ["error", 'Failed to load models: HTTP 500 {"code":7}'],
      ["warn", "slow"],
      ["error", "Uncaught TypeError: x is undefined"],
      ["error", "Unhandled rejection: no reply"],
    ]);
  });

  it("a bridge that fails to take the line does not loop back into the log", async () => {
    const bridge = installFakeBridge({
      "shell:log": () => {
        console.error("bridge broke");
        throw "refused";
      },
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    undo = installLogForwarding();
    console.error("first");
    await flush();
    expect(bridge.count("shell:log")).toBe(1);
  });
});
