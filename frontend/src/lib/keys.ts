// Key names and binding texts of the shortcut editors. A binding text is "+"-separated
// lower-case tokens ("super+shift+space"); the display form is what the user reads.
export type KeyPlatform = "macos" | "windows" | "linux" | string;

export interface KeyLike {
  code?: string;
  key?: string;
  keyCode?: number;
}

const CODE_NAMES: Record<string, string> = {
  CapsLock: "caps lock",
  Tab: "tab",
  Enter: "enter",
  Space: "space",
  Backspace: "backspace",
  Delete: "delete",
  Escape: "esc",
  ArrowUp: "up",
  ArrowDown: "down",
  ArrowLeft: "left",
  ArrowRight: "right",
  Home: "home",
  End: "end",
  PageUp: "page up",
  PageDown: "page down",
  Insert: "insert",
  PrintScreen: "print screen",
  ScrollLock: "scroll lock",
  Pause: "pause",
  ContextMenu: "menu",
  NumpadMultiply: "numpad *",
  NumpadAdd: "numpad +",
  NumpadSubtract: "numpad -",
  NumpadDecimal: "numpad .",
  NumpadDivide: "numpad /",
  NumLock: "num lock",
  Semicolon: ";",
  Equal: "=",
  Comma: ",",
  Minus: "-",
  Period: ".",
  Slash: "/",
  Backquote: "`",
  BracketLeft: "[",
  Backslash: "\\",
  BracketRight: "]",
  Quote: "'",
};

const KEY_VALUE_NAMES: Record<string, string> = {
  Control: "ctrl",
  Shift: "shift",
  CapsLock: "caps lock",
  ArrowUp: "up",
  ArrowDown: "down",
  ArrowLeft: "left",
  ArrowRight: "right",
  Escape: "esc",
  " ": "space",
};

const altName = (platform: KeyPlatform) => (platform === "macos" ? "option" : "alt");

function nameFromCode(code: string, platform: KeyPlatform): string {
  if (/^F\d+$/.test(code)) return code.toLowerCase();
  let m = /^Key([A-Za-z])$/.exec(code);
  if (m) return m[1].toLowerCase();
  m = /^Digit(\d)$/.exec(code);
  if (m) return m[1];
  m = /^Numpad(\d)$/.exec(code);
  if (m) return `numpad ${m[1]}`;
  if (code === "ShiftLeft" || code === "ShiftRight") return "shift";
  if (code === "ControlLeft" || code === "ControlRight") return "ctrl";
  if (code === "AltLeft" || code === "AltRight") return altName(platform);
  if (/^(Meta|OS)(Left|Right)?$/.test(code)) return platform === "macos" ? "command" : "super";
  if (code in CODE_NAMES) return CODE_NAMES[code];
  return code.replace(/([a-z])([A-Z])/g, "$1 $2").toLowerCase();
}

function nameFromKey(key: string, platform: KeyPlatform): string {
  if (key === "Alt") return altName(platform);
  if (key === "Meta" || key === "OS") return platform === "macos" ? "command" : platform === "windows" ? "win" : "super";
  if (key in KEY_VALUE_NAMES) return KEY_VALUE_NAMES[key];
  return key.toLowerCase();
}

// The name the window-keys editor records for a key press.
export function keyName(event: KeyLike, platform: KeyPlatform): string {
  let name: string;
  if (event.code) name = nameFromCode(event.code, platform);
  else if (event.key) name = nameFromKey(event.key, platform);
  else name = `unknown-${event.keyCode ?? 0}`;
  const words = name.split(" ");
  if (words.length === 2 && (words[0] === "left" || words[0] === "right")) return words[1];
  return name;
}

const MODIFIERS = new Set(["ctrl", "control", "shift", "alt", "option", "meta", "command", "cmd", "super", "win", "windows"]);

export const isModifierName = (name: string) => MODIFIERS.has(name.toLowerCase());

// Modifiers first, each part in the order the keys were pressed.
export function bindingFromKeys(keys: string[]): string {
  return [...keys.filter(isModifierName), ...keys.filter((k) => !isModifierName(k))].join("+");
}

// What the modifier keys are called on the desktop the program runs on: a binding text may
// carry the macOS names ("option", "command"), which the Linux keyboard reads as Alt and Super.
const LINUX_NAMES: Record<string, string> = {
  option: "Alt",
  alt: "Alt",
  command: "Super",
  cmd: "Super",
  meta: "Super",
  super: "Super",
  win: "Super",
  windows: "Super",
  control: "Ctrl",
  ctrl: "Ctrl",
  fn: "Fn",
};

function displayToken(token: string, platform: KeyPlatform): string {
  let side = "";
  let rest = token;
  if (token.endsWith("_left")) {
    side = "Left ";
    rest = token.slice(0, -"_left".length);
  } else if (token.endsWith("_right")) {
    side = "Right ";
    rest = token.slice(0, -"_right".length);
  }
  let shown: string;
  const local = platform === "macos" ? undefined : LINUX_NAMES[rest.toLowerCase()];
  if (local) shown = local;
  else if (rest === "fn") shown = "fn";
  else if (/^f\d+$/i.test(rest) || [...rest].length === 1) shown = rest.toUpperCase();
  else shown = rest.replace(/(^|\s)(\S)/g, (_m, space: string, c: string) => space + c.toUpperCase());
  return side + shown;
}

// "option+shift+space" reads "Option + Shift + Space" on macOS and "Alt + Shift + Space"
// elsewhere; "ctrl_left+f5" reads "Left Ctrl + F5". The stored text never changes.
export function formatKeyCombination(binding: string, platform: KeyPlatform = "linux"): string {
  return binding
    .split("+")
    .map((t) => displayToken(t.trim(), platform))
    .join(" + ");
}
