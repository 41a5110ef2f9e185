"""The real program on a desktop of its own, driven page by page with WebKitWebDriver.

`Desktop` starts an X server and a session bus for one test (optionally with an unlocked
keyring and a stand-in tray host), so focus, the clipboard, credentials and the tray are that
test's alone. `App` starts the program on it with automation on, attaches the driver and offers
the few page operations the page tests share. Every process is ended by its PID.
"""
import base64
import json
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time

from test_webdriver import Driver, Failure, free_port, port_open, show_log, stop, wait_until

APP_ID = "com.zarn.sorvi"
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KEYRING_PASSWORD = "page-tests"


def fixture_model(binary):
    return os.path.join(os.path.dirname(binary), "fixtures", "whisper", "ggml-tiny-random.bin")


def screenshot_dir(binary):
    folder = os.path.join(os.path.dirname(binary), "screenshots")
    os.makedirs(folder, exist_ok=True)
    return folder


def resource(language):
    """A translation resource of the front end, flattened to dotted keys."""
    with open(os.path.join(SOURCE, "frontend", "src", "i18n", f"{language}.json"), encoding="utf-8") as f:
        tree = json.load(f)
    flat = {}

    def walk(node, prefix):
        for name, value in node.items():
            key = f"{prefix}.{name}" if prefix else name
            if isinstance(value, dict):
                walk(value, key)
            else:
                flat[key] = value
    walk(tree, "")
    return flat


class Desktop:
    """An X server and a private session bus, with an optional keyring and tray host."""

    def __init__(self, name, keyring=False, tray_watcher=None):
        self.root = tempfile.mkdtemp(prefix=f"sorvi-{name}-")
        self.children = []
        self.env = dict(os.environ)
        self.env.pop("SORVI_LOG", None)
        home = os.path.join(self.root, "home")
        self.env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                        XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
                        XDG_RUNTIME_DIR=os.path.join(self.root, "run"), NO_AT_BRIDGE="1", GTK_THEME="Adwaita")
        for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            os.makedirs(self.env[key])
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        # The test environment's sound server lives in the outer runtime folder.
        if os.environ.get("XDG_RUNTIME_DIR"):
            self.env["PULSE_SERVER"] = "unix:" + os.path.join(os.environ["XDG_RUNTIME_DIR"], "pulse", "native")
        self.watcher = None
        try:
            self._start(keyring, tray_watcher)
        except BaseException:
            self.close()
            raise

    def _start(self, keyring, tray_watcher):
        xvfb = self.spawn(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        number = xvfb.stdout.readline().strip()
        if not number.isdigit():
            raise Failure("Xvfb did not start")
        self.env["DISPLAY"] = f":{number}"
        config = os.path.join(self.root, "bus.conf")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" '
                    '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    f'<busconfig><type>session</type><listen>unix:dir={self.root}</listen>'
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n')
        # No DISPLAY for the bus: a helper it starts must never open a dialog on our screen.
        bus = self.spawn(["dbus-daemon", f"--config-file={config}", "--nofork", "--nosyslog", "--print-address=1"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=dict(self.env, DISPLAY=""), text=True)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        if keyring:
            daemon = self.spawn(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=dict(self.env, DISPLAY=""))
            daemon.stdin.write(KEYRING_PASSWORD.encode())
            daemon.stdin.close()
            wait_until("the keyring on the bus", lambda: "true" in self.gdbus(
                "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"))
        if tray_watcher:
            self.watcher = self.spawn([tray_watcher], stdout=subprocess.PIPE, text=True)
            line = self.watcher.stdout.readline()
            if not line.startswith("READY"):
                raise Failure(f"the stand-in tray host did not start ({line!r})")

    def spawn(self, argv, **kwargs):
        kwargs.setdefault("env", self.env)
        process = subprocess.Popen(argv, **kwargs)
        self.children.append(process)
        return process

    def run(self, argv, **kwargs):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=kwargs.pop("timeout", 20),
                              **kwargs)

    def gdbus(self, *args):
        # gdbus prints in the locale's charset: a C locale would turn every label into "?".
        r = subprocess.run(["gdbus", "call", "--session", *args], env=dict(self.env, LC_ALL="C.UTF-8"),
                           capture_output=True, text=True, timeout=20)
        if r.returncode != 0:
            raise Failure(f"gdbus {' '.join(args)}: {r.stderr.strip()}")
        return r.stdout

    def data_dir(self):
        return os.path.join(self.env["XDG_DATA_HOME"], APP_ID)

    def settings(self):
        try:
            with open(os.path.join(self.data_dir(), "settings_store.json"), encoding="utf-8") as f:
                return json.load(f).get("settings", {})
        except (OSError, ValueError):
            return {}

    def add_model(self, binary, file_name="ggml-small.bin"):
        models = os.path.join(self.data_dir(), "models")
        os.makedirs(models, exist_ok=True)
        shutil.copy(fixture_model(binary), os.path.join(models, file_name))

    def recording_opener(self):
        """An `xdg-open` first on PATH that writes its arguments to a file; returns that file."""
        folder = os.path.join(self.root, "bin")
        os.makedirs(folder, exist_ok=True)
        record = os.path.join(self.root, "xdg-open.calls")
        stub = os.path.join(folder, "xdg-open")
        with open(stub, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{record}"\n')
        os.chmod(stub, stat.S_IRWXU)
        self.env["PATH"] = folder + os.pathsep + self.env.get("PATH", "")
        return record

    def clipboard(self):
        r = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=self.env, capture_output=True, timeout=10)
        return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else None

    def close(self):
        failures = []
        for process in reversed(self.children):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
                    failures.append(f"{process.args[0]} did not end on SIGTERM")
            for stream in (process.stdin, process.stdout, process.stderr):
                if stream:
                    stream.close()
        self.children = []
        shutil.rmtree(self.root, ignore_errors=True)
        return failures


class App:
    """One start of the program on a desktop, with the driver attached to its main window."""

    def __init__(self, binary, desktop, name="app"):
        self.binary, self.desktop, self.name = binary, desktop, name
        self.log_path = os.path.join(desktop.root, f"{name}.log")
        self.driver_log = os.path.join(desktop.root, f"{name}-driver.log")
        self.process = self.driver = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def start(self):
        inspector = free_port()
        env = dict(self.desktop.env, SORVI_AUTOMATION="1", WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}")
        with open(self.log_path, "wb") as out:
            self.process = subprocess.Popen([self.binary], env=env, stdout=out, stderr=subprocess.STDOUT,
                                            cwd=self.desktop.root)
        wait_until("the app's inspector port", lambda: self.process.poll() is not None or port_open(inspector))
        if self.process.poll() is not None:
            raise Failure(f"the app exited early with status {self.process.returncode}")
        port = free_port()
        with open(self.driver_log, "wb") as out:
            self.driver = subprocess.Popen([shutil.which("WebKitWebDriver"), f"--port={port}",
                                            f"--target=127.0.0.1:{inspector}"],
                                           env=env, stdout=out, stderr=subprocess.STDOUT, cwd=self.desktop.root)
        self.client = Driver(port)
        wait_until("the driver", self.client.ready)
        self.client.start_session()
        self.client.call("POST", "/timeouts", {"script": 60000})
        self.main_window = self.client.call("GET", "/window")
        wait_until("the page bridge", lambda: self.js("return !!(window.__SORVI__ && window.__SORVI__.invoke);"))

    # ---- the page

    def js(self, script, *args):
        return self.client.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def invoke(self, command, args=None):
        """A command through the page bridge: ("ok", value) or ("error", text)."""
        script = ("const done = arguments[arguments.length - 1];"
                  "window.__SORVI__.invoke(arguments[0], arguments[1])"
                  ".then(v => done(['ok', v]), e => done(['error', e instanceof Error ? 'Error: ' + e.message"
                  " : String(e)]));")
        status, value = self.client.call("POST", "/execute/async", {"script": script, "args": [command, args or {}]})
        return status, value

    def must(self, command, args=None):
        status, value = self.invoke(command, args)
        if status != "ok":
            raise Failure(f"{command} failed: {value}")
        return value

    def find(self, css):
        try:
            return self.client.find(css)
        except Failure:
            return None

    def wait_for(self, what, css, timeout=30):
        return wait_until(what, lambda: self.find(css), timeout=timeout)

    def click(self, element):
        self.client.call("POST", f"/element/{element}/click", {})

    def type_into(self, element, text):
        self.client.call("POST", f"/element/{element}/value", {"text": text})

    def keys(self, *values):
        """Presses and lets go of each key in turn (WebDriver key values)."""
        actions = []
        for value in values:
            actions += [{"type": "keyDown", "value": value}, {"type": "keyUp", "value": value}]
        self.client.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def chord(self, *values):
        """Holds the keys down in order, then lets go of them in reverse."""
        actions = [{"type": "keyDown", "value": v} for v in values]
        actions += [{"type": "keyUp", "value": v} for v in reversed(values)]
        self.client.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def text(self, element):
        return self.client.text(element)

    def go(self, section):
        """Opens a section from the sidebar and waits for its page."""
        entry = self.wait_for(f"the sidebar entry {section}", f".sidebar-entry[data-section={section}]")
        self.click(entry)
        wait_until(f"the {section} section active", lambda: self.js(
            "const e = document.querySelector('.sidebar-entry.active');"
            "return !!e && e.dataset.section === arguments[0];", section))

    def choose(self, row_css, label):
        """Opens the drop-down inside `row_css` and picks the option with the given label."""
        button = self.wait_for(f"the drop-down {row_css}", f"{row_css} .dropdown-button")
        self.click(button)
        option = wait_until(f"the option {label!r}", lambda: self.js(
            "return Array.from(document.querySelectorAll(arguments[0] + ' .dropdown-option'))"
            ".find(o => o.textContent === arguments[1]) || null;", row_css, label))
        self.click(option["element-6066-11e4-a52e-4f735466cecf"])

    def wait_painted(self):
        wait_until("the main layout painted", lambda: self.js(
            "return performance.getEntriesByName('sorvi-main-layout-painted').length > 0"
            " && Array.from(document.images).every(i => i.complete)"))

    def screenshot(self, path, min_colours=8):
        """Saves the current window's picture and checks it is painted: many colours with some spread."""
        # Two frames, so the last change is on screen.
        self.client.call("POST", "/execute/async", {
            "script": "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)));",
            "args": []})
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.client.call("GET", "/screenshot")))
        out = subprocess.run(["convert", path, "-format", "%k %[fx:standard_deviation]", "info:"],
                             capture_output=True, text=True, timeout=30)
        colours, spread = out.stdout.split()
        if int(colours) < min_colours or float(spread) < 0.02:
            raise Failure(f"{os.path.basename(path)} looks unpainted ({colours} colours, spread {spread})")
        return path

    # ---- windows

    def overlay_window(self):
        """The overlay page: the second window the driver sees."""
        return wait_until("the overlay's page", lambda: next(
            (h for h in self.client.call("GET", "/window/handles") if h != self.main_window), None))

    def switch_to(self, handle):
        self.client.call("POST", "/window", {"handle": handle})

    def x_window(self, name="Sorvi"):
        r = self.desktop.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"])
        ids = r.stdout.split()
        return ids[-1] if ids else None

    # ---- the end

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def signal(self, number=signal.SIGUSR2):
        os.kill(self.process.pid, number)

    def close(self):
        failures = []
        if self.driver is not None and self.process is not None and self.process.poll() is None:
            try:
                self.client.request("DELETE", f"/session/{self.client.session}")
            except (Failure, OSError, AttributeError):
                pass
        for process, name in ((self.driver, "WebKitWebDriver"), (self.process, "the app")):
            if process is not None:
                try:
                    code = stop(process, name)
                    if process is self.process and code != 0:
                        failures.append(f"the app exited with status {code} on SIGTERM")
                except Failure as e:
                    failures.append(str(e))
        self.driver = self.process = None
        return failures

    def __exit__(self, kind, value, trace):
        failures = self.close()
        if kind is not None or failures:
            show_log(self.log_path)
            show_log(self.driver_log)
        if failures and kind is None:
            raise Failure("; ".join(failures))


def run_steps(title, steps):
    """Runs each step, reports it, and gives the exit code: 0 when all passed."""
    failed = []
    for step in steps:
        started = time.monotonic()
        try:
            step()
            print(f"ok   {step.__name__} ({time.monotonic() - started:.1f} s)", flush=True)
        except Exception as e:  # noqa: BLE001 - every failure of a step is reported, then the next runs
            import traceback
            traceback.print_exc()
            print(f"FAIL {step.__name__}: {e}", flush=True)
            failed.append(step.__name__)
    print(f"{title}: {len(steps) - len(failed)} of {len(steps)} passed", flush=True)
    return 1 if failed else 0
