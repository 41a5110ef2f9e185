import { describe, expect, it } from "vitest";
import { bindingFromKeys, formatKeyCombination, keyName } from "./keys";

describe("key names of the window-keys editor", () => {
  it.each([
    [{ code: "F5" }, "linux", "f5"],
    [{ code: "KeyA" }, "linux", "a"],
    [{ code: "Digit7" }, "linux", "7"],
    [{ code: "Numpad3" }, "linux", "numpad 3"],
    [{ code: "ShiftRight" }, "linux", "shift"],
    [{ code: "ControlLeft" }, "linux", "ctrl"],
    [{ code: "AltLeft" }, "linux", "alt"],
    [{ code: "AltRight" }, "macos", "option"],
    [{ code: "MetaLeft" }, "linux", "super"],
    [{ code: "OSRight" }, "linux", "super"],
    [{ code: "MetaRight" }, "macos", "command"],
    [{ code: "Space" }, "linux", "space"],
    [{ code: "Escape" }, "linux", "esc"],
    [{ code: "PageDown" }, "linux", "page down"],
    [{ code: "ArrowLeft" }, "linux", "left"],
    [{ code: "NumpadAdd" }, "linux", "numpad +"],
    [{ code: "Backslash" }, "linux", "\\"],
    [{ code: "Quote" }, "linux", "'"],
    [{ code: "IntlBackslash" }, "linux", "intl backslash"],
    [{ code: "", key: "Meta" }, "linux", "super"],
    [{ code: "", key: "Meta" }, "windows", "win"],
    [{ code: "", key: "Alt" }, "linux", "alt"],
    [{ code: "", key: " " }, "linux", "space"],
    [{ code: "", key: "ArrowUp" }, "linux", "up"],
    [{ code: "", key: "Ä" }, "linux", "ä"],
    [{ code: "", key: "", keyCode: 229 }, "linux", "unknown-229"],
    [{}, "linux", "unknown-0"],
  ])("%o on %s is %s", (event, platform, name) => {
    expect(keyName(event, platform)).toBe(name);
  });
});

describe("binding texts", () => {
  it("puts modifiers first in the order they were pressed", () => {
    expect(bindingFromKeys(["space", "super"])).toBe("super+space");
    expect(bindingFromKeys(["super", "shift", "space"])).toBe("super+shift+space");
    expect(bindingFromKeys(["a", "shift", "b", "ctrl"])).toBe("shift+ctrl+a+b");
  });

  it.each([
    ["option+shift+space", "macos", "Option + Shift + Space"],
    ["option+shift+space", "linux", "Alt + Shift + Space"],
    ["ctrl_left+option_left+d", "linux", "Left Ctrl + Left Alt + D"],
    ["ctrl_left+f5", "macos", "Left Ctrl + F5"],
    ["command_right", "macos", "Right Command"],
    ["command_right", "linux", "Right Super"],
    ["cmd+control+v", "linux", "Super + Ctrl + V"],
    ["fn", "macos", "fn"],
    ["super+a", "linux", "Super + A"],
    ["caps lock", "linux", "Caps Lock"],
    [" alt + page down ", "linux", "Alt + Page Down"],
  ])("%s on %s reads %s", (binding, platform, shown) => {
    expect(formatKeyCombination(binding, platform)).toBe(shown);
  });
});
