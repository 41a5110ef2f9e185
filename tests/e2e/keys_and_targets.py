"""Pieces the key and paste-target scripts share: a window manager, xterm as a paste target,
the key log of the target window, the server's key state and a clipboard manager."""
import ctypes
import os
import select
import subprocess

import sorvi_e2e
from sorvi_e2e import Failure, wait_until

# X modifier masks as the target window reports them.
SHIFT, CONTROL, ALT, SUPER = 0x1, 0x4, 0x8, 0x40
MODIFIER_KEYS = {"Shift_L", "Shift_R", "Control_L", "Control_R", "Alt_L", "Alt_R", "Super_L", "Super_R", "Meta_L",
                 "Meta_R", "ISO_Level3_Shift"}
PASTE_FAILED = "Failed to paste transcription: "
REMEDY = "Terminals paste with Ctrl+Shift+V or Shift+Insert: choose one under Advanced \u2192 Paste Method."


def window_manager(s):
    """Starts openbox on the sandbox's display and waits until it manages windows."""
    s.spawn(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until("the window manager", lambda: "_NET_SUPPORTING_WM_CHECK" in s.x("xprop", "-root").stdout, timeout=15)


def keys_down(env):
    """The key codes the X server has down on its core keyboard (XQueryKeymap)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(env["DISPLAY"].encode())
    if not display:
        raise Failure("cannot open the display to read the keyboard")
    keys = ctypes.create_string_buffer(32)
    x11.XQueryKeymap(display, keys)
    x11.XCloseDisplay(display)
    return [i * 8 + b for i in range(32) for b in range(8) if keys.raw[i] >> b & 1]


class Xterm:
    """An xterm under the window manager whose input goes to a file (cat > file), focused."""

    def __init__(self, s):
        self.file = s.path("xterm-input.txt")
        env = dict(s.env, LC_ALL="C.UTF-8")
        self.proc = s.spawn(["xterm", "-u8", "-e", "sh", "-c", f"stty -echo; cat > '{self.file}'"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.window = wait_until("the xterm window", lambda: s.x("xdotool", "search", "--onlyvisible", "--pid",
                                                                  str(self.proc.pid)).stdout.split(), timeout=20)[0]
        s.x("xdotool", "windowactivate", "--sync", self.window)
        wait_until("the xterm focused", lambda: s.focused_window() == self.window, timeout=10)
        wait_until("cat started", lambda: os.path.exists(self.file), timeout=10)

    def content(self):
        return sorvi_e2e.read_text(self.file)


def key_presses(target, since=0):
    with target.lock:
        return [e for e in target.events[since:] if e.get("event") == "key" and e.get("type") == "press"]


def stray_modifiers(presses, allowed=SHIFT):
    """Presses of the text's keys (not the modifier keys themselves) whose state holds a modifier
    beyond `allowed`."""
    return [e for e in presses if e["key"] not in MODIFIER_KEYS and e["state"] & ~allowed]


class ClipboardManager:
    """tests/helpers/fake_clipboard_manager on the sandbox's display."""

    def __init__(self, s, binary):
        program = os.path.join(sorvi_e2e.build_dir(binary), "tests", "fake_clipboard_manager")
        sorvi_e2e.require_files(program)
        self.proc = s.spawn([program], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("READY"):
            raise Failure(f"the clipboard manager did not start ({line!r})")

    def saves(self, timeout=10):
        """The next report line (after an exit handed the clipboard over), or "" when none came."""
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        return self.proc.stdout.readline().strip() if ready else ""
