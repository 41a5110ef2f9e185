import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { flush } from "../../../test/fakeBridge";
import { AudioPlayer } from "./AudioPlayer";

const original = URL.revokeObjectURL;
afterEach(() => {
  URL.revokeObjectURL = original;
});

describe("audio player", () => {
  it("releases the recording's object URL when the player goes away", async () => {
    const revoke = vi.fn();
    URL.revokeObjectURL = revoke;
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(() => Promise.resolve());
    const view = render(<AudioPlayer loadSource={() => Promise.resolve("blob:app://localhost/rec-1")} />);
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    await flush();
    expect(revoke).not.toHaveBeenCalled();
    view.unmount();
    expect(revoke).toHaveBeenCalledWith("blob:app://localhost/rec-1");
  });
});
