#!/usr/bin/python3
"""The real program on the desktop: tray, overlay panel, pages drawn without a GL driver in the
program's own process, signals, second launches, launch at login.

Usage: test_desktop_presence.py <sorvi binary> <fake_status_notifier_watcher>   (inside the test environment)

Each scenario runs the program with HOME, XDG folders and a runtime folder of its own, and the
tray scenarios with a private session bus holding a stand-in tray host, so parallel tests never
meet this program's instance or its tray.
"""
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sorvi_e2e  # noqa: E402
from sorvi_e2e import check, finish, start_check  # noqa: E402

BINARY = WATCHER = None


def wait_until(what, predicate, timeout=15.0):
    return sorvi_e2e.wait_until(what, predicate, timeout=timeout, required=False)


class Scenario(sorvi_e2e.Sandbox):
    """Private folders, X server and bus (optionally with a tray host) for one run."""

    def __init__(self, name, tray_host=False):
        super().__init__(f"desk-{name}", BINARY, bus=True, tray_host=WATCHER if tray_host else None)
        self.short = name

    def start(self, *args, exe=None, wait_window=True):
        # The overlay panel is the last thing start-up makes (signals are handled by then).
        app = super().start(*args, exe=exe, wait="window" if wait_window else None)
        app.process.log_path = app.log_path
        return app.process

    def next_item(self):
        return self.next_tray_item()

    def gdbus(self, *args):
        r = subprocess.run(["gdbus", "call", "--session", *args], env=self.env, capture_output=True, text=True,
                           timeout=10)
        check(r.returncode == 0, f"{self.short}: gdbus {' '.join(args)} failed: {r.stderr}")
        return r.stdout


def stop(proc, sig=signal.SIGTERM, timeout=20):
    proc.send_signal(sig)
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        check(False, "the program did not end")
        proc.kill()
        return proc.wait()


def window_id(name, env, visible=False):
    return sorvi_e2e.window_id(env, name, visible)


def viewable(name, env):
    return window_id(name, env, visible=True) is not None


def xwininfo(wid, env):
    return sorvi_e2e.xwininfo(env, wid)


def map_state(wid, env):
    return sorvi_e2e.map_state(env, wid)


def log_text(proc):
    with open(proc.log_path, encoding="utf-8", errors="replace") as f:
        return f.read()


def file_log(s):
    try:
        with open(os.path.join(s.data_dir, "logs", "sorvi.log"), encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def menu_items(layout):
    """Id, label and enabled flag of every item in a dbusmenu GetLayout reply (gdbus text form)."""
    items = []
    for m in re.finditer(r"\((\d+), \{([^{}]*)\}, @?a?v? ?\[", layout):
        props = m.group(2)
        label = re.search(r"'label': <'((?:[^'\\]|\\.)*)'>", props)
        kind = re.search(r"'type': <'(\w+)'>", props)
        items.append({"id": int(m.group(1)),
                      "label": label.group(1) if label else None,
                      "separator": bool(kind and kind.group(1) == "separator"),
                      "enabled": "'enabled': <false>" not in props})
    return [i for i in items if i["id"] != 0]


def item_property(s, service, path, name):
    out = s.gdbus("--dest", service, "--object-path", path, "--method", "org.freedesktop.DBus.Properties.Get",
                  "org.kde.StatusNotifierItem", name)
    m = re.search(r"<(?:objectpath )?'([^']*)'>", out)
    return m.group(1) if m else out.strip()


def tray(binary):
    s = Scenario("tray", tray_host=True)
    try:
        app = s.start("--start-hidden", wait_window=False)
        item = s.next_item()
        if not check(item is not None, "the tray icon never registered"):
            return
        service, path = item
        check(item_property(s, service, path, "Status") == "Active", "tray status is not Active")
        # Adwaita is light: the dark drawing of the idle icon.
        icon = item_property(s, service, path, "IconName")
        check(icon == "tray_idle_dark", f"tray icon is not the idle one for a light theme: {icon!r}")
        menu = item_property(s, service, path, "Menu")
        check(not viewable("Sorvi", s.env), "--start-hidden with a tray host showed the window")

        layout = s.gdbus("--dest", service, "--object-path", menu, "--method", "com.canonical.dbusmenu.GetLayout",
                         "--", "0", "-1", "[]")
        items = menu_items(layout)
        labels = [i["label"] for i in items if not i["separator"]]
        check(labels == ["Gruvo v0.11.4", "Copy Last Transcript", "Unload Model", "Settings...",
                         "Check for Updates...", "Quit"], f"idle menu labels: {labels}")
        by_label = {i["label"]: i for i in items}
        if not check("Settings..." in by_label, f"no settings item in {layout!r}"):
            return
        check(not by_label.get("Gruvo v0.11.4", {}).get("enabled", True), "the version line is enabled")
        check(not by_label.get("Unload Model", {}).get("enabled", True), "unload is enabled with no model")
        check(by_label.get("Quit", {}).get("enabled"), "quit is disabled")
        separators = sum(1 for i in items if i["separator"])
        check(separators == 3, f"idle menu has {separators} separators")

        def click(label):
            s.gdbus("--dest", service, "--object-path", menu, "--method", "com.canonical.dbusmenu.Event",
                    "--", str(by_label[label]["id"]), "clicked", "<int32 0>", "0")

        click("Settings...")

        check(wait_until("settings shows the window", lambda: viewable("Sorvi", s.env)),
              "the settings item did not show the main window")
        click("Check for Updates...")

        # The newest transcript goes to the clipboard.
        db = sqlite3.connect(os.path.join(s.data_dir, "history.db"))
        db.execute("INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
                   "post_processed_text) VALUES ('a.wav', 1, 0, 't', 'raw text', 'clean text ü')")
        db.commit()
        db.close()
        click("Copy Last Transcript")

        def clipboard():
            r = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=s.env, capture_output=True,
                               timeout=10)
            return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else None
        check(wait_until("the clipboard", lambda: clipboard() == "clean text ü"), "copy did not reach the clipboard")

        click("Quit")
        try:
            rc = app.wait(timeout=20)
        except subprocess.TimeoutExpired:
            rc = stop(app)
            check(False, "quit from the tray did not end the program")
        check(rc == 0, f"tray quit: status {rc}")
        mute = subprocess.run(["pactl", "get-sink-mute", "@DEFAULT_SINK@"], env=dict(os.environ, LC_ALL="C"),
                              capture_output=True, text=True, timeout=10).stdout
        check("no" in mute, f"sink left muted: {mute!r}")

        # A dark theme takes the plain drawing.
        s.env["GTK_THEME"] = "Adwaita:dark"
        app = s.start()
        item = s.next_item()
        if check(item is not None, "the tray icon never registered (dark theme)"):
            icon = item_property(s, item[0], item[1], "IconName")
            check(icon == "tray_idle", f"dark theme: tray icon {icon!r}")
        check(stop(app) == 0, "SIGTERM did not end with status 0")
    finally:
        s.close()


def no_tray_host(binary):
    s = Scenario("nohost")
    try:
        app = s.start("--start-hidden")
        check(wait_until("window mapped", lambda: viewable("Sorvi", s.env)),
              "without a tray host --start-hidden must still show the window")
        check("StatusNotifier" in log_text(app), "no warning about the missing tray host")
        check(stop(app) == 0, "SIGTERM did not end with status 0")
    finally:
        s.close()


def end_dictation_and_stop(s, app, overlay):
    """The second press stops the dictation; with no model the transcription fails and the panel
    goes. Then the program ends on SIGTERM."""
    os.kill(app.pid, signal.SIGUSR2)
    check(wait_until("the overlay hidden", lambda: map_state(overlay, s.env) == "IsUnMapped", timeout=20),
          "the overlay stayed after the dictation ended")
    check(stop(app) == 0, "SIGTERM did not end with status 0")


def overlay_panel(binary):
    s = Scenario("overlay")
    try:
        app = s.start()
        wid = wait_until("the overlay window", lambda: window_id("Recording", s.env))
        if not check(wid, "no overlay window"):
            return
        info = xwininfo(wid, s.env)
        check("Map State: IsUnMapped" in info, "the overlay is mapped after start")
        check("Override Redirect State: yes" in info, "the overlay is not override-redirect")
        check(re.search(r"Width: 172\b", info) and re.search(r"Height: 36\b", info), f"overlay size: {info}")
        props = subprocess.run(["xprop", "-id", wid], env=s.env, capture_output=True, text=True, timeout=10).stdout
        check("_NET_WM_WINDOW_TYPE_NOTIFICATION" in props, "the overlay is not a notification window")
        check(re.search(r"Client accepts input or input focus: False", props), "the overlay accepts input focus")
        # The formula on Xvfb's one 1280x800 monitor (no panel): x = (1280-172)/2, y = 800-36-15.
        m = re.search(r"Absolute upper-left X:\s+(-?\d+)\s+Absolute upper-left Y:\s+(-?\d+)", info)
        check(m and (int(m.group(1)), int(m.group(2))) == (554, 749), f"overlay place: {m and m.groups()}")

        # A dictation started by SIGUSR2 shows the panel at its place and leaves the focus where it was.
        s.spawn(["xlogo"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        other = wait_until("the test window", lambda: window_id("xlogo", s.env, visible=True))
        subprocess.run(["xdotool", "windowfocus", "--sync", other], env=s.env, timeout=10)
        os.kill(app.pid, signal.SIGUSR2)
        check(wait_until("the overlay shown", lambda: map_state(wid, s.env) == "IsViewable"),
              "SIGUSR2 did not show the overlay")
        info = xwininfo(wid, s.env)
        m = re.search(r"Absolute upper-left X:\s+(-?\d+)\s+Absolute upper-left Y:\s+(-?\d+)", info)
        check(m and (int(m.group(1)), int(m.group(2))) == (554, 749), f"shown overlay place: {m and m.groups()}")
        check(re.search(r"Width: 172\b", info) and re.search(r"Height: 36\b", info), f"shown overlay size: {info}")
        focus = subprocess.run(["xdotool", "getwindowfocus"], env=s.env, capture_output=True, text=True,
                               timeout=10).stdout.strip()
        check(focus == other, f"the focus moved from the test window {other} to {focus}")
        time.sleep(0.5)
        end_dictation_and_stop(s, app, wid)
    finally:
        s.close()


def shot_when_painted(s, wid, name):
    """A screenshot of the window once it is painted (a page may still be loading), or None."""
    path = os.path.join(sorvi_e2e.artefact_dir(BINARY), f"desk-{name}.png")

    def shot():
        try:
            return s.window_shot(wid, path)
        except sorvi_e2e.Failure:
            return None
    return wait_until(f"the {name} painted", shot)


def gl_drivers(pid):
    """The GL driver files (Mesa's drivers, its EGL/GLX vendors, LLVM) a process maps."""
    with open(f"/proc/{pid}/maps") as f:
        return sorted({line.split()[-1] for line in f
                       if re.search(r"_dri\.so|lib(EGL|GLX)_mesa|libLLVM", line)})


def drawn_in_software(binary):
    """Both pages are drawn while the program's own process never loads a GL driver: the pages
    are drawn in software, and only the page process opens a display of its own."""
    s = Scenario("drawing")
    try:
        app = s.start()
        main = wait_until("the main window", lambda: window_id("Sorvi", s.env, visible=True))
        overlay = wait_until("the overlay window", lambda: window_id("Recording", s.env))
        if not check(main and overlay, "no main or overlay window"):
            return
        check(shot_when_painted(s, main, "main-window"), "the main window is not painted")
        os.kill(app.pid, signal.SIGUSR2)
        check(wait_until("the overlay shown", lambda: map_state(overlay, s.env) == "IsViewable"),
              "SIGUSR2 did not show the overlay")
        check(shot_when_painted(s, overlay, "overlay"), "the overlay is not painted")
        check(gl_drivers(app.pid) == [], f"the program's own process maps a GL driver: {gl_drivers(app.pid)}")
        end_dictation_and_stop(s, app, overlay)
    finally:
        s.close()


def signals_and_second_launches(binary):
    s = Scenario("instance")
    try:
        app = s.start("--debug")
        os.kill(app.pid, signal.SIGUSR2)
        os.kill(app.pid, signal.SIGUSR1)
        check(wait_until("signals logged",
                         lambda: "Received SIGUSR2" in file_log(s) and "Received SIGUSR1" in file_log(s)),
              "SIGUSR1/SIGUSR2 did not reach the signal thread")

        for args in (["--toggle-transcription"], ["--toggle-post-process"], ["--cancel"], [], ["--debug"]):
            r = s.run(*args)
            check(r.returncode == 0, f"second launch {args}: status {r.returncode} ({r.stderr.strip()})")
        for args in (["--bogus"], ["--debug=true"], ["--cancel=1"]):
            before = log_text(app)
            r = s.run(*args)
            check(r.returncode == 2, f"second launch {args}: status {r.returncode}, expected 2")
            time.sleep(0.3)
            check(log_text(app).count("Initiating") == before.count("Initiating") and
                  "Refused" not in log_text(app)[len(before):], f"{args} reached the running instance")

        # A stopped instance never answers: the second launch gives up after 2 s with a message.
        os.kill(app.pid, signal.SIGSTOP)
        try:
            t0 = time.monotonic()
            r = s.run("--toggle-transcription")
            took = time.monotonic() - t0
        finally:
            os.kill(app.pid, signal.SIGCONT)
        check(r.returncode == 1 and "did not answer" in r.stderr, f"silent instance: {r.returncode} {r.stderr!r}")
        check(took < 10, f"silent instance: the launch took {took:.1f} s")

        # Another user may not drive dictation, even when it can reach the socket.
        runtime = s.env["XDG_RUNTIME_DIR"]
        folder = os.path.join(runtime, "com.zarn.sorvi")
        for p, mode in ((s.root, 0o755), (runtime, 0o755), (folder, 0o755),
                        (os.path.join(folder, "instance.sock"), 0o777)):
            os.chmod(p, mode)
        client = ("import socket, struct, sys, json\n"
                  "b = json.dumps({'argv': ['sorvi', '--toggle-transcription'], 'cwd': '/'}).encode()\n"
                  "c = socket.socket(socket.AF_UNIX); c.settimeout(5); c.connect(sys.argv[1])\n"
                  "c.sendall(struct.pack('>I', len(b)) + b)\n"
                  "print('ACK' if c.recv(1) == b'\\x06' else 'NOACK')\n")
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                            client, os.path.join(folder, "instance.sock")], capture_output=True, text=True,
                           timeout=20)
        # Refused: the connection is closed at once (reset, broken pipe) or never acknowledged.
        check("NOACK" in r.stdout or "Connection reset" in r.stderr or "Broken pipe" in r.stderr,
              f"another user was answered: {r.stdout!r} {r.stderr!r}")
        check(wait_until("the refusal", lambda: "another user" in log_text(app)), "no warning for another user")
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", binary,
                            "--toggle-transcription"], env=dict(s.env, HOME="/nonexistent"), capture_output=True,
                           text=True, timeout=20)
        check(r.returncode == 1 and "another user" in r.stderr, f"foreign folder: {r.returncode} {r.stderr!r}")

        check(stop(app) == 0, "SIGTERM did not end with status 0")
    finally:
        s.close()


def launch_at_login(binary):
    s = Scenario("login")
    try:
        # A folder name that needs every kind of escaping in an Exec line.
        exe_dir = os.path.join(s.root, 'my "apps" $HOME 100% `x`')
        os.makedirs(exe_dir)
        exe = os.path.join(exe_dir, "sorvi")
        shutil.copy2(binary, exe)
        os.symlink(os.path.join(os.path.dirname(binary), "resources"), os.path.join(exe_dir, "resources"))
        entry = os.path.join(s.env["XDG_CONFIG_HOME"], "autostart", "com.zarn.sorvi.desktop")

        def set_autostart(on):
            path = os.path.join(s.data_dir, "settings_store.json")
            with open(path) as f:
                stored = json.load(f)
            stored["settings"]["autostart_enabled"] = on
            with open(path, "w") as f:
                json.dump(stored, f)

        app = s.start(exe=exe)  # the first start writes the default settings
        check(stop(app) == 0, "SIGTERM did not end with status 0")
        check(not os.path.exists(entry), "launch at login is off by default")
        set_autostart(True)
        app = s.start(exe=exe)
        check(stop(app) == 0, "SIGTERM did not end with status 0")
        if check(os.path.isfile(entry), "launch at login on: no autostart entry"):
            text = open(entry, encoding="utf-8").read()
            quoted = '"' + "".join(("\\" if c in '"`$\\' else "") + ("%" if c == "%" else "") + c for c in exe) + '"'
            check(text == "[Desktop Entry]\nType=Application\nName=Sorvi\nExec=" + quoted.replace("\\", "\\\\") + "\n",
                  f"autostart entry: {text!r}")

        set_autostart(False)
        app = s.start(exe=exe)
        check(stop(app) == 0, "SIGTERM did not end with status 0")
        check(not os.path.exists(entry), "launch at login off: the autostart entry is still there")
    finally:
        s.close()


def main():
    global BINARY, WATCHER
    BINARY, WATCHER = start_check(__doc__, 2)
    for step in (tray, no_tray_host, overlay_panel, drawn_in_software, signals_and_second_launches,
                 launch_at_login):
        print("--", step.__name__, flush=True)
        step(BINARY)
    sys.exit(finish())


if __name__ == "__main__":
    main()
