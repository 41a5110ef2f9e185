#!/usr/bin/python3
"""The real program while it starts and while it ends, its main window under a window manager,
failures told on the desktop, and what it keeps of its environment.

Usage: test_lifecycle.py <sorvi binary> <fake_status_notifier_watcher> <fake_notification_server>
(inside the test environment)

- A `--cancel` second launch and a SIGUSR2 that come while the program starts wait for it
  (they used to end it); a SIGUSR2 during tear-down never ends it by itself.
- SIGTERM while a dictation loads its model: the load stops after the graph it is reading, the
  program ends, and the model's other graphs are never read (each graph is a FIFO the test
  feeds, so a load that went on would wait for ever).
- Under openbox: closing the main window with no tray host iconifies it (it keeps its task-bar
  entry); with a tray host it hides; Ctrl+Q in the main window quits.
- A dictation that fails while the main window is hidden (no microphone) is told by a desktop
  notification with the toast's text.
- The WebKit inspector variables are dropped from the program's environment; the instance
  folder in the shared temporary folder that another user made first is refused, clearly.
"""
import errno
import os
import re
import select
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sorvi_e2e as e2e  # noqa: E402
from sorvi_e2e import Failure, check, wait_until  # noqa: E402

BINARY = WATCHER = NOTIFIER = None
INSTANCE = "com.zarn.sorvi"


def started(box, app):
    """Waits until start-up has made everything (the overlay panel is its last step)."""
    wait_until("start-up", lambda: not app.alive() or box.window_id("Recording"), timeout=30)
    return app.alive()


def status_text(code):
    return f"killed by {signal.Signals(-code).name}" if code is not None and code < 0 else f"status {code}"


def loaded(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
    except OSError:
        return False
    return int(status["Threads"]) > 1


def window_manager(box):
    box.spawn(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until("the window manager", lambda: "_NET_SUPPORTING_WM_CHECK" in box.x("xprop", "-root").stdout, timeout=15)


def wm_state(box, wid):
    """"Normal", "Iconic" or None (withdrawn: no task-bar entry)."""
    out = box.x("xprop", "-id", wid, "WM_STATE").stdout
    m = re.search(r"window state: (\w+)", out)
    return m.group(1) if m else None


def read_line(process, seconds):
    """The next line a child prints within `seconds`, or "" (never blocks past that)."""
    ready, _, _ = select.select([process.stdout], [], [], seconds)
    return process.stdout.readline() if ready else ""


def main_window(box):
    return wait_until("the main window shown", lambda: box.window_id("Sorvi", visible=True), timeout=30)


# ------------------------------------------------------------------------------------------


def early_second_launch():
    """--cancel as soon as the instance's socket is there, long before the managers exist."""
    with e2e.Sandbox("life-cancel", BINARY, bus=True) as box:
        sock = os.path.join(box.env["XDG_RUNTIME_DIR"], INSTANCE, "instance.sock")
        app = box.start()
        wait_until("the instance socket", lambda: os.path.exists(sock) or not app.alive(), timeout=30, interval=0.005)
        time.sleep(0.05)
        r = box.run("--cancel")
        check(r.returncode == 0, f"the early --cancel ended with {r.returncode}: {r.stderr.strip()}")
        check(started(box, app), f"the program ended when a --cancel came during start-up ({status_text(app.process.poll())})")
        # Held until set-up has finished, then carried out.
        wait_until("the cancel carried out", lambda: "Operation cancellation completed" in app.log(), timeout=15,
                   required=False)
        check(app.stop() == 0, "the program did not end with status 0")


def early_signal():
    """SIGUSR2 0.1 s after the start (long before the signal thread exists): it waits for that
    thread, which then toggles a dictation."""
    with e2e.Sandbox("life-early-signal", BINARY, bus=True) as box:
        app = box.start("--debug")
        # 0.1 s after the start of the program's own code. While the dynamic loader still relocates
        # the libraries (a tenth of a second or more on a loaded machine) no code of the program
        # can run; the first thread a library starts shows that this is over.
        wait_until("the program loaded", lambda: not app.alive() or loaded(app.pid), timeout=10, interval=0.002)
        time.sleep(0.1)
        app.send(signal.SIGUSR2)
        check(started(box, app), f"SIGUSR2 during start-up ended the program ({status_text(app.process.poll())})")
        wait_until("the held SIGUSR2 taken", lambda: "Received SIGUSR2" in app.file_log(), timeout=15, required=False)
        check(app.stop() == 0, "the program did not end with status 0")


def signal_during_tear_down():
    """SIGUSR2 sent again and again from the SIGTERM on, until the program has gone."""
    with e2e.Sandbox("life-late-signal", BINARY, bus=True) as box:
        app = box.start()
        check(started(box, app), "the program ended during start-up")
        app.send(signal.SIGTERM)
        deadline = time.monotonic() + 20
        while app.alive() and time.monotonic() < deadline:
            try:
                app.send(signal.SIGUSR2)
            except ProcessLookupError:
                break
            time.sleep(0.001)
        code = app.stop()
        check(code == 0, f"SIGUSR2 during tear-down: {status_text(code)}")


def close_and_quit_under_a_window_manager():
    # No tray host: a close iconifies, so the task bar still reaches the window.
    with e2e.Sandbox("life-wm", BINARY, bus=True) as box:
        window_manager(box)
        app = box.start()
        wid = main_window(box)
        check(wm_state(box, wid) == "Normal", f"WM_STATE before the close: {wm_state(box, wid)}")
        box.x("xdotool", "windowactivate", "--sync", wid)
        box.x("xdotool", "key", "--clearmodifiers", "alt+F4")
        check(wait_until("the window iconified", lambda: wm_state(box, wid) == "Iconic", timeout=15, required=False),
              f"closing without a tray host left WM_STATE {wm_state(box, wid)} (no task-bar entry)")
        check(app.alive(), "closing the main window ended the program")

        # A second launch brings it back; Ctrl+Q in it quits.
        r = box.run()
        check(r.returncode == 0, f"the plain second launch ended with {r.returncode}")
        wait_until("the window back", lambda: wm_state(box, wid) == "Normal", timeout=15, required=False)
        box.x("xdotool", "windowactivate", "--sync", wid)
        wait_until("the main window focused", lambda: box.focused_window() == wid, timeout=10, required=False)
        box.x("xdotool", "key", "--clearmodifiers", "ctrl+q")
        try:
            app.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            pass
        check(not app.alive(), "Ctrl+Q in the main window did not quit")
        check(app.stop() == 0, "the program did not end with status 0 after Ctrl+Q")

    # A tray host: the close hides the window (the tray brings it back).
    with e2e.Sandbox("life-wm-tray", BINARY, bus=True, tray_host=WATCHER) as box:
        window_manager(box)
        app = box.start()
        wid = main_window(box)
        box.x("xdotool", "windowactivate", "--sync", wid)
        box.x("xdotool", "key", "--clearmodifiers", "alt+F4")
        check(wait_until("the window hidden", lambda: wm_state(box, wid) is None, timeout=15, required=False),
              f"closing with a tray host left WM_STATE {wm_state(box, wid)}")
        check(app.alive(), "closing the main window ended the program")
        check(app.stop() == 0, "the program did not end with status 0")


def failure_notification():
    """No microphone, the main window hidden (a tray host and --start-hidden): SIGUSR2 starts a
    dictation that fails, and the notification server is asked to show the toast's text."""
    with e2e.Sandbox("life-notify", BINARY, bus=True, tray_host=WATCHER) as box:
        server = box.spawn([NOTIFIER], stdout=subprocess.PIPE, text=True)
        line = server.stdout.readline()
        if not line.startswith("READY"):
            raise Failure(f"the notification server did not start ({line!r})")
        app = box.start("--start-hidden", extra_env={"PULSE_SERVER": "unix:" + box.path("no-sound-server")})
        check(started(box, app), "the program ended during start-up")
        check(not box.viewable("Sorvi"), "--start-hidden with a tray host showed the main window")
        app.send(signal.SIGUSR2)
        line = read_line(server, 20)
        check(line, "no desktop notification within 20 s")
        parts = line.rstrip("\n").split("\t")
        check(len(parts) == 3 and parts[0] == "NOTIFY Sorvi" and parts[1] == "Sorvi",
              f"notification {line!r}")
        check(len(parts) == 3 and parts[2].startswith("Failed to start recording: "),
              f"the notification does not give the failure: {line!r}")
        check(app.stop() == 0, "the program did not end with status 0")


def inspector_variables():
    with e2e.Sandbox("life-env", BINARY, bus=True) as box:
        http_port, port = e2e.free_port(), e2e.free_port()
        app = box.start(extra_env={"WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{http_port}",
                                   "WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{port}"})
        check(started(box, app), "the program ended during start-up")
        with open(f"/proc/{app.pid}/environ", "rb") as f:
            names = [entry.split(b"=", 1)[0].decode(errors="replace") for entry in f.read().split(b"\0") if entry]
        check(not [n for n in names if n.startswith("WEBKIT_INSPECTOR")],
              f"the program kept {[n for n in names if n.startswith('WEBKIT_INSPECTOR')]}")
        check("DISPLAY" in names, "the program's environment lost DISPLAY")
        check(not e2e.port_open(http_port) and not e2e.port_open(port), "an inspector port is open")
        check(app.stop() == 0, "the program did not end with status 0")


STREAMING_MODEL = "moonshine-tiny-streaming-en"
GRAPHS = ("frontend", "encoder", "adapter", "cross_kv", "decoder_kv")


def fifo_writer(path, seconds):
    """A blocking write end of the FIFO once a reader has opened it (within `seconds`), else None."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
            time.sleep(0.005)
            continue
        os.set_blocking(fd, True)
        return fd
    return None


def quit_during_a_model_load():
    """SIGTERM while the first graph of the model is read: the program ends without the rest."""
    with e2e.Sandbox("life-load", BINARY, bus=True) as box:
        folder = box.install_model(e2e.fixture_path(BINARY, "engines", "moonshine_streaming"), STREAMING_MODEL,
                                   model_id=STREAMING_MODEL)
        graphs = {}
        for name in GRAPHS:
            path = os.path.join(folder, name + ".onnx")
            with open(path, "rb") as f:
                graphs[name] = f.read()
            os.unlink(path)
            os.mkfifo(path)
        app = box.start("--debug")
        check(started(box, app), "the program ended during start-up")
        app.send(signal.SIGUSR2)  # a dictation: its press loads the selected model
        first = fifo_writer(os.path.join(folder, "frontend.onnx"), 20)
        check(first is not None, "the load never opened the model's first graph")
        data = graphs["frontend"]
        os.write(first, data[:len(data) // 2])
        sent = time.monotonic()
        app.send(signal.SIGTERM)
        wait_until("the tear-down to reach the model", lambda: "Shutting down TranscriptionManager" in app.file_log(),
                   timeout=20)
        os.write(first, data[len(data) // 2:])
        os.close(first)
        ended = e2e.poll(lambda: not app.alive(), 20)
        exit_time = time.monotonic() - sent
        read_on = [name for name in GRAPHS[1:] if "Loading session '%s'" % name in app.log()]
        if not ended:
            # Let the load go on to its end, so the program can end.
            for name in GRAPHS[1:]:
                fd = fifo_writer(os.path.join(folder, name + ".onnx"), 5)
                if fd is not None:
                    os.write(fd, graphs[name])
                    os.close(fd)
        code = app.stop()
        check(ended, "after SIGTERM the program waited for the rest of the model")
        check(not read_on, f"the load went on to read {read_on} after SIGTERM")
        check(code == 0, f"SIGTERM during a load: {status_text(code)}")
        check("Background model load ended by shutdown" in app.file_log(), "the stopped load was not reported as such")
        print(f"   exit {exit_time:.2f} s after SIGTERM (first graph held back until tear-down began)", flush=True)


def foreign_instance_folder():
    """Without XDG_RUNTIME_DIR the instance folder lives in the shared temporary folder."""
    if e2e.missing_tools("setpriv"):
        print("skipped: no setpriv")
        return
    with e2e.Sandbox("life-tmp", BINARY, xvfb=False) as box:
        os.chmod(box.root, 0o755)
        env = dict(box.env, HOME="/nonexistent")
        env.pop("XDG_RUNTIME_DIR", None)
        env.pop("DISPLAY", None)
        as_other = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", BINARY]

        shared = box.path("tmp")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        # Made first by another user (here root) under the name the program uses.
        os.mkdir(os.path.join(shared, f"{INSTANCE}-65534"), 0o755)
        r = subprocess.run(as_other, env=dict(env, TMPDIR=shared), capture_output=True, text=True, timeout=30)
        check(r.returncode == 1 and "belongs to another user" in r.stderr and "XDG_RUNTIME_DIR" in r.stderr,
              f"a squatted instance folder: {r.returncode} {r.stderr!r}")

        fresh = box.path("tmp2")
        os.mkdir(fresh)
        os.chmod(fresh, 0o1777)
        # No display: the program makes its folder, then stops at the window system.
        subprocess.run(as_other, env=dict(env, TMPDIR=fresh), capture_output=True, text=True, timeout=30)
        made = os.path.join(fresh, f"{INSTANCE}-65534")
        info = os.stat(made) if os.path.isdir(made) else None
        check(info and info.st_uid == 65534 and (info.st_mode & 0o777) == 0o700,
              f"the instance folder {made}: {info and (info.st_uid, oct(info.st_mode))}")


def main():
    global BINARY, WATCHER, NOTIFIER
    BINARY, WATCHER, NOTIFIER = e2e.start_check(__doc__, 3, display=False,
                                                tools=("Xvfb", "dbus-daemon", "xdotool", "xprop", "openbox"))
    for step in (early_second_launch, early_signal, signal_during_tear_down, close_and_quit_under_a_window_manager,
                 failure_notification, inspector_variables, foreign_instance_folder, quit_during_a_model_load):
        print("--", step.__name__, flush=True)
        try:
            step()
        except Failure as e:
            check(False, f"{step.__name__}: {e}")
    return e2e.finish()


if __name__ == "__main__":
    sys.exit(main())
