"""What every end-to-end script needs to run the real program on a desktop of its own.

A `Sandbox` is one test's world: a root folder with its own HOME, XDG folders and runtime folder
(parallel tests never meet one running instance), its own Xvfb (window lookups, focus, grabs and
the clipboard are the test's alone), optionally a private session bus (with a keyring and a
stand-in tray host) and a private PulseAudio with a virtual microphone. Every process it starts
is tracked and ended by its PID when the sandbox closes, newest first.

The program starts from the build tree or, in portable mode, from a folder of the sandbox's own
(a hard link of the binary beside a `portable` marker), so its data folder is `<exe dir>/Data`.
A fixture model can be laid into the models folder under the catalogue's folder name and
selected in `settings_store.json` before the start, as if it had been downloaded.

Two styles of checking: `check()` records a failure and goes on (the script ends with
`finish()`), `wait_until()` raises `Failure` when the condition never comes (or records it,
with `required=False`).

SORVI_E2E_KEEP=1 keeps each sandbox's folder (program logs, data folder) after the run.
"""
import base64
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77
STEP_TIMEOUT = 30
REQUEST_TIMEOUT = 30
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
APP_FOLDER = "com.zarn.sorvi"
LOOPBACK_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "loopback_server.py")
OUTER_MIC_FEED = "ci_micfeed"   # the test environment's sink behind its virtual microphone
MIC_FEED = "micfeed"            # the same in a sandbox's own sound server

FAILURES = []


class Failure(Exception):
    pass


def check(condition, what):
    """Records a failure (and goes on) when `condition` is false; returns it."""
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)
    return condition


def wait_until(what, predicate, timeout=STEP_TIMEOUT, interval=0.05, required=True):
    """Polls `predicate` until it gives a true value and returns that value. On timeout raises
    Failure, or with required=False records the failure and returns None."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            if required:
                raise Failure(f"timed out waiting for {what}")
            check(False, f"timed out waiting for {what}")
            return None
        time.sleep(interval)


def poll(predicate, seconds, interval=0.05):
    """The first true value of `predicate` within `seconds`, or None; never a failure (for
    retrying an action until it takes effect)."""
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def finish():
    """The exit status of a script that used check(): 0 when nothing failed."""
    print("failures:", len(FAILURES), flush=True)
    return 1 if FAILURES else 0


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def set_faults(base, path, faults):
    """Replaces the faults that the loopback server at `base` (tests/support/loopback_server.py)
    plays on requests for `path` ("*" for every path) with `faults`."""
    body = json.dumps({"path": path, "faults": faults}).encode()
    urllib.request.urlopen(urllib.request.Request(base + "/__control/faults", data=body, method="POST"),
                           timeout=10).read()


def clear_faults(base):
    """Removes every fault of the loopback server at `base`."""
    urllib.request.urlopen(urllib.request.Request(base + "/__control/faults", method="DELETE"), timeout=10).read()


def stop(process, name, timeout=10, sig=signal.SIGTERM):
    """Ends a child by its PID: `sig`, then SIGKILL after the timeout (and Failure). Returns its
    exit status."""
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise Failure(f"{name} did not end on {signal.Signals(sig).name} within {timeout} s")
    return process.returncode


def show_log(path, limit=4000):
    if os.path.exists(path):
        with open(path, errors="replace") as f:
            tail = f.read()[-limit:]
        print(f"---- {os.path.basename(path)} ----\n{tail}", file=sys.stderr, flush=True)


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def build_dir(binary):
    return os.path.dirname(os.path.abspath(binary))


def fixture_path(binary, *parts):
    """A file or folder the build generated under <build>/fixtures."""
    return os.path.join(build_dir(binary), "fixtures", *parts)


def artefact_dir(binary):
    """Where screenshots are kept after the test: <build>/screenshots."""
    path = os.path.join(build_dir(binary), "screenshots")
    os.makedirs(path, exist_ok=True)
    return path


def missing_tools(*names):
    return [n for n in names if not shutil.which(n)]


def start_check(usage, count, tools=(), display=True):
    """The common start of a test script: `count` arguments (returned as absolute paths), the
    test environment's display and the tools the test drives. Ends the script with 2 (usage),
    1 (no DISPLAY) or SKIP (a tool missing)."""
    if len(sys.argv) != count + 1:
        print(usage, file=sys.stderr)
        sys.exit(2)
    if display and not os.environ.get("DISPLAY"):
        print("needs the test environment (no DISPLAY)", file=sys.stderr)
        sys.exit(1)
    missing = missing_tools(*tools)
    if missing:
        print("skipped: missing tools " + ", ".join(missing))
        sys.exit(SKIP)
    return [os.path.abspath(a) for a in sys.argv[1:]]


def require_files(*paths):
    """Ends the script with 1 when a fixture the build generates is not there: unlike a tool,
    its absence is the build's fault."""
    missing = [p for p in paths if not os.path.exists(p)]
    if missing:
        print("the build generated no " + ", ".join(missing), file=sys.stderr)
        sys.exit(1)


def painted(path, min_colours=8, min_spread=0.02):
    """Whether a screenshot shows a drawn window: several colours with some spread."""
    r = subprocess.run(["convert", path, "-format", "%k %[fx:standard_deviation]", "info:"],
                       capture_output=True, text=True, timeout=30)
    try:
        colours, spread = r.stdout.split()
        return int(colours) >= min_colours and float(spread) >= min_spread
    except ValueError:
        return False


# ------------------------------------------------------------------------------------------
# The X display of an environment


def x_run(env, *argv, timeout=10):
    return subprocess.run(list(argv), env=env, capture_output=True, text=True, timeout=timeout)


def xwininfo(env, wid):
    return x_run(env, "xwininfo", "-id", str(wid)).stdout


def window_id(env, name, visible=False):
    """The largest window titled exactly `name` (GTK names a few helper windows after the
    program too), or None."""
    r = x_run(env, "xdotool", "search", *(["--onlyvisible"] if visible else []), "--name", f"^{re.escape(name)}$")
    best, area = None, -1
    for wid in r.stdout.split():
        m = re.search(r"Width: (\d+)\s+Height: (\d+)", xwininfo(env, wid))
        if m and int(m.group(1)) * int(m.group(2)) > area:
            best, area = wid, int(m.group(1)) * int(m.group(2))
    return best


def map_state(env, wid):
    m = re.search(r"Map State: (\w+)", xwininfo(env, wid))
    return m.group(1) if m else None


# ------------------------------------------------------------------------------------------
# WebDriver over plain HTTP


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None
        self.script_timeout = 30.0

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            # A script may run as long as the session allows it.
            timeout = REQUEST_TIMEOUT + (self.script_timeout if path.endswith("/execute/async") else 0)
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.load(resp)
        except urllib.error.HTTPError as e:
            payload = e.read().decode(errors="replace")
            raise Failure(f"{method} {path} -> HTTP {e.code}: {payload}") from None
        except (TimeoutError, socket.timeout) as e:
            raise Failure(f"{method} {path} -> no answer in {timeout} s") from e

    def ready(self):
        try:
            return self.request("GET", "/status").get("value", {}).get("ready", False)
        except (OSError, Failure):
            return False

    def start_session(self):
        value = self.request("POST", "/session", {"capabilities": {}})["value"]
        self.session = value["sessionId"]
        return value

    def end_session(self):
        """Ends the session; the program keeps running (the driver attached to it)."""
        if self.session:
            try:
                self.request("DELETE", f"/session/{self.session}")
            except (OSError, Failure):
                pass
            self.session = None

    def call(self, method, path, body=None):
        return self.request(method, f"/session/{self.session}{path}", body)["value"]

    def find(self, css):
        return self.call("POST", "/element", {"using": "css selector", "value": css})[ELEMENT_KEY]

    def find_all(self, css):
        return [e[ELEMENT_KEY] for e in self.call("POST", "/elements", {"using": "css selector", "value": css})]

    def try_find(self, css):
        try:
            return self.find(css)
        except Failure:
            return None

    def text(self, element):
        return self.call("GET", f"/element/{element}/text")

    def click(self, element):
        """Clicks an element, scrolled into the middle of its scrolling box first (the driver
        refuses elements under the fold of an inner scrolling box)."""
        self.execute("arguments[0].scrollIntoView({block: 'center'});", {ELEMENT_KEY: element})
        return self.call("POST", f"/element/{element}/click", {})

    def execute(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, command, args=None):
        """Calls a command through the page bridge as the page's own code does; returns
        ("ok", value) or ("error", text)."""
        script = ("const done = arguments[arguments.length - 1];"
                  "window.__SORVI__.invoke(arguments[0], arguments[1])"
                  ".then(v => done(['ok', v]), e => done(['error', String(e)]));")
        return tuple(self.execute_async(script, command, args or {}))

    def wait_bridge(self, timeout=STEP_TIMEOUT):
        wait_until("the page bridge", lambda: self.execute(
            "return !!(window.__SORVI__ && window.__SORVI__.invoke);"), timeout=timeout)

    def screenshot(self, path, **painted_args):
        """Saves the current window's screenshot and checks it is painted (Failure if not)."""
        # WebKit answers a screenshot after the page's next paint, and a page drawn without
        # compositing paints only when something on it changed: a pixel too faint to show up in
        # the picture changes every frame while it is taken.
        self.execute("""if (!window.__sorviShotTick) {
            const d = document.createElement('div');
            d.style.cssText = 'position:fixed;top:0;left:0;width:1px;height:1px;opacity:0.001;pointer-events:none';
            document.documentElement.appendChild(d);
            let n = 0;
            window.__sorviShotTick = { d, timer: setInterval(() => { d.style.background = n++ % 2 ? '#000' : '#fff'; }, 16) };
        }""")
        try:
            shot = self.call("GET", "/screenshot")
        finally:
            self.execute("""const t = window.__sorviShotTick;
            if (t) { clearInterval(t.timer); t.d.remove(); window.__sorviShotTick = null; }""")
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot))
        if not painted(path, **painted_args):
            raise Failure(f"{os.path.basename(path)} looks unpainted")
        return path


# ------------------------------------------------------------------------------------------
# The program under test


class App:
    """One start of the program: its process, its console log and its data folder."""

    def __init__(self, sandbox, process, log_path, inspector_port):
        self.sandbox = sandbox
        self.process = process
        self.log_path = log_path
        self.inspector_port = inspector_port

    @property
    def pid(self):
        return self.process.pid

    def alive(self):
        return self.process.poll() is None

    def log(self):
        return read_text(self.log_path)

    def file_log(self):
        return read_text(os.path.join(self.sandbox.data_dir, "logs", "sorvi.log"))

    def send(self, sig):
        os.kill(self.process.pid, sig)

    def stop(self, timeout=20, sig=signal.SIGTERM):
        return stop(self.process, "the program", timeout=timeout, sig=sig)


class Sandbox:
    """One test's private desktop; use as a context manager, or call close()."""

    def __init__(self, name, binary, *, xvfb=True, bus=False, keyring=False, tray_host=None, pulse=False,
                 portable=False, keep_root=False):
        self.name = name
        self.binary = os.path.abspath(binary)
        self.root = tempfile.mkdtemp(prefix=f"sorvi-{name}-")
        # SORVI_E2E_KEEP=1 keeps every sandbox's folder (logs, data) for a look after a failure.
        self.keep_root = keep_root or os.environ.get("SORVI_E2E_KEEP") == "1"
        self.children = []
        self.apps = []
        self.drivers = []
        self.watcher = None
        self.failures_before = len(FAILURES)
        home = os.path.join(self.root, "home")
        self.env = dict(os.environ)
        self.env.pop("SORVI_LOG", None)
        # Tests that check for updates name their own release host.
        self.env.pop("SORVI_UPDATER_ENDPOINT_HOST", None)
        self.env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_RUNTIME_DIR=os.path.join(self.root, "run"), NO_AT_BRIDGE="1", GTK_A11Y="none")
        for key in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
            os.makedirs(self.env[key])
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.exe = self.binary
        if portable:
            self.exe = self._portable_copy()
        try:
            if xvfb:
                self._start_xvfb()
            if bus:
                self._start_bus(keyring)
            if tray_host:
                self._start_tray_host(tray_host)
            if pulse:
                self._start_pulse()
            elif os.environ.get("XDG_RUNTIME_DIR"):
                # The sound server of the test environment lives in the outer runtime folder.
                self.env["PULSE_SERVER"] = "unix:" + os.path.join(os.environ["XDG_RUNTIME_DIR"], "pulse", "native")
            self.mic_feed = MIC_FEED if pulse else OUTER_MIC_FEED
        except BaseException:
            self.close()
            raise

    # -- folders -------------------------------------------------------------------------

    @property
    def portable(self):
        return self.exe != self.binary

    @property
    def data_dir(self):
        if self.portable:
            return os.path.join(os.path.dirname(self.exe), "Data")
        return os.path.join(self.env["XDG_DATA_HOME"], APP_FOLDER)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def _portable_copy(self):
        exe_dir = self.path("app")
        os.makedirs(os.path.join(exe_dir, "portable"))
        exe = os.path.join(exe_dir, os.path.basename(self.binary))
        # The program finds its folder through /proc/self/exe: a hard link (same file system)
        # names the new folder without copying the large binary.
        try:
            os.link(os.path.realpath(self.binary), exe)
        except OSError:
            shutil.copy2(os.path.realpath(self.binary), exe)
        os.symlink(os.path.join(build_dir(self.binary), "resources"), os.path.join(exe_dir, "resources"))
        return exe

    # -- services ------------------------------------------------------------------------

    def spawn(self, argv, **kwargs):
        """Starts a tracked child (ended by PID in close())."""
        kwargs.setdefault("env", self.env)
        kwargs.setdefault("cwd", self.root)
        proc = subprocess.Popen(argv, **kwargs)
        self.children.append(proc)
        return proc

    def _start_xvfb(self):
        xvfb = self.spawn(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        number = xvfb.stdout.readline().strip()
        if not number.isdigit():
            raise Failure(f"{self.name}: Xvfb did not start")
        self.env["DISPLAY"] = f":{number}"

    def _start_bus(self, keyring):
        # It activates no services, so nothing outlives the sandbox.
        config = self.path("bus.conf")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" '
                    '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    f'<busconfig><type>session</type><listen>unix:dir={self.root}</listen>'
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n')
        # Without DISPLAY, so nothing the bus starts opens a dialog on the screen.
        quiet = dict(self.env)
        quiet.pop("DISPLAY", None)
        bus = self.spawn(["dbus-daemon", f"--config-file={config}", "--nofork", "--nosyslog", "--print-address=1"],
                         stdout=subprocess.PIPE, env=quiet)
        address = bus.stdout.readline().decode().strip()
        if not address:
            raise Failure(f"{self.name}: dbus-daemon did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        if keyring:
            quiet["DBUS_SESSION_BUS_ADDRESS"] = address
            daemon = self.spawn(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=quiet)
            # The keyring needs a non-empty password to make an unlocked login collection.
            daemon.stdin.write(b"sorvi-test-keyring")
            daemon.stdin.close()
            wait_until("the keyring on the bus", lambda: self.name_has_owner("org.freedesktop.secrets"), timeout=15)

    def name_has_owner(self, name):
        r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                            "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name],
                           env=self.env, capture_output=True, text=True, timeout=10)
        return "true" in r.stdout

    def _start_tray_host(self, watcher):
        if "DBUS_SESSION_BUS_ADDRESS" not in self.env or not self.env["DBUS_SESSION_BUS_ADDRESS"]:
            raise Failure("a tray host needs the sandbox's own bus")
        self.watcher = self.spawn([watcher], stdout=subprocess.PIPE, text=True)
        line = self.watcher.stdout.readline()
        if not line.startswith("READY"):
            raise Failure(f"{self.name}: the tray host did not start ({line!r})")

    def next_tray_item(self, timeout=15):
        """(bus name, object path) of the next tray item that registers with the tray host."""
        line = wait_until("tray item registration", self.watcher.stdout.readline, timeout=timeout, required=False)
        if not line:
            return None
        _tag, service, path = line.split()
        return service, path

    def _start_pulse(self):
        self.env.pop("PULSE_SERVER", None)
        script = self.path("sound.pa")
        with open(script, "w") as f:
            f.write("load-module module-native-protocol-unix\n"
                    "load-module module-null-sink sink_name=speaker sink_properties=device.description=Speaker\n"
                    f"load-module module-null-sink sink_name={MIC_FEED} sink_properties=device.description=MicFeed\n"
                    f"load-module module-remap-source source_name=mic master={MIC_FEED}.monitor "
                    "source_properties=device.description=Microphone\n"
                    # As in scripts/test-env.sh: keeps the feed from rendering ahead, so the
                    # microphone delivers from the moment a capture opens, as a real one does.
                    "load-module module-null-sink sink_name=micdrain sink_properties=device.description=MicDrain\n"
                    f"load-module module-loopback source={MIC_FEED}.monitor sink=micdrain latency_msec=10 "
                    "source_dont_move=true sink_dont_move=true\n"
                    "set-default-sink speaker\nset-default-source mic\n")
        # Off every bus too: a sound server claims its name on the session bus and gives up
        # when the test environment's own server holds it already.
        quiet = dict(self.env)
        quiet.pop("DISPLAY", None)
        quiet.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.pulse = self.spawn(["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F", script,
                                 f"--log-target=file:{self.path('pulse.log')}"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=quiet)
        wait_until("the sound server", lambda: self.pactl("info").returncode == 0, timeout=15, interval=0.1)

    def restart_pulse(self):
        """Starts the sandbox's own sound server again after it was killed: same socket, same
        devices, so a running program can reconnect to it."""
        self._start_pulse()

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=dict(self.env, LC_ALL="C"), capture_output=True, text=True,
                              timeout=10)

    def sink_muted(self, sink="@DEFAULT_SINK@"):
        out = self.pactl("get-sink-mute", sink).stdout
        return "yes" in out

    def mic_play(self, wav):
        """Plays a file into the virtual microphone in real time; returns the tracked player."""
        return self.spawn(["paplay", f"--device={self.mic_feed}", wav], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)

    def serve_loopback(self, mode, root):
        """Starts the loopback server (tests/support/loopback_server.py) in `mode` ("files",
        "hub") over the folder `root`; once it listens, returns its process and base URL."""
        server = self.spawn(["/usr/bin/python3", LOOPBACK_SERVER, mode, "--root", root],
                            stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([server.stdout], [], [], 15)
        line = server.stdout.readline().strip() if ready else ""
        if not line.startswith("PORT "):
            raise Failure(f"the loopback {mode} server said {line!r}")
        return server, f"http://127.0.0.1:{line.split()[1]}"

    def serve_files(self, files, drip=None):
        """Starts the loopback file server (tests/support/loopback_server.py) on a folder of its
        own holding `files` ({name or path below the folder: source path or bytes}); with `drip` =
        (chunk bytes, delay ms) each file comes in slow steps. Returns the server's base URL; the
        server's process is `file_server`."""
        served = self.path("served")
        os.makedirs(served, exist_ok=True)
        for name, content in files.items():
            target = os.path.join(served, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if isinstance(content, bytes):
                with open(target, "wb") as f:
                    f.write(content)
            else:
                shutil.copy(content, target)
        self.file_server, base = self.serve_loopback("files", served)
        if drip:
            for name in files:
                set_faults(base, "/" + name, [{"kind": "drip", "chunk": drip[0], "delay_ms": drip[1]}])
        return base

    def speech(self, text, name="speech.wav"):
        """A WAV of espeak-ng speaking `text`."""
        wav = self.path(name)
        subprocess.run(["espeak-ng", "-w", wav, text], check=True, timeout=60, capture_output=True)
        return wav

    # -- settings and models -------------------------------------------------------------

    def settings_path(self):
        return os.path.join(self.data_dir, "settings_store.json")

    def read_settings(self):
        try:
            with open(self.settings_path(), encoding="utf-8") as f:
                return json.load(f).get("settings", {})
        except (OSError, ValueError):
            return {}

    def write_settings(self, **values):
        """Sets values in the settings file (made if absent: the program fills in the defaults
        and the missing bindings at start). Call while the program is not running."""
        os.makedirs(self.data_dir, exist_ok=True)
        try:
            with open(self.settings_path(), encoding="utf-8") as f:
                stored = json.load(f)
        except (OSError, ValueError):
            # The two fields a settings value must hold; the program fills in the rest.
            stored = {"settings": {"bindings": {}, "audio_feedback": True}}
        stored.setdefault("settings", {}).update(values)
        with open(self.settings_path(), "w", encoding="utf-8") as f:
            json.dump(stored, f, ensure_ascii=False, indent=2)

    def install_model(self, source, folder, model_id=None):
        """Lays a fixture model (file or folder) into the models folder as `folder` and, when
        `model_id` is given, selects it in the settings file."""
        models = os.path.join(self.data_dir, "models")
        os.makedirs(models, exist_ok=True)
        target = os.path.join(models, folder)
        if os.path.isdir(source):
            shutil.copytree(source, target)
        else:
            shutil.copy(source, target)
        if model_id:
            self.write_settings(selected_model=model_id)
        return target

    # -- the program ---------------------------------------------------------------------

    def start(self, *args, exe=None, automation=False, wait=None, extra_env=None, timeout=STEP_TIMEOUT):
        """Starts the program with its console log in the sandbox. `wait` is "window" (the
        overlay panel exists: start-up made everything), "inspector" (the automation port
        answers; implied by automation) or None."""
        env = dict(self.env, **(extra_env or {}))
        port = None
        if automation:
            port = free_port()
            env.update(SORVI_AUTOMATION="1", WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{port}")
            wait = wait or "inspector"
        log_path = self.path(f"app-{len(self.apps)}.log")
        with open(log_path, "wb") as log:
            proc = self.spawn([exe or self.exe, *args], stdout=log, stderr=subprocess.STDOUT, env=env)
        app = App(self, proc, log_path, port)
        self.apps.append(app)
        if wait == "inspector":
            wait_until("the program's inspector port", lambda: proc.poll() is not None or port_open(port),
                       timeout=timeout)
        elif wait == "window":
            wait_until(f"{self.name}: start-up", lambda: proc.poll() is not None or self.window_id("Recording"),
                       timeout=timeout, required=False)
        if wait == "inspector" and proc.poll() is not None:
            raise Failure(f"the program exited early with status {proc.returncode}")
        return app

    def run(self, *args, timeout=20, **kwargs):
        """Runs the program to its end (a second launch) and returns the CompletedProcess."""
        return subprocess.run([self.exe, *args], env=self.env, capture_output=True, text=True, timeout=timeout,
                              **kwargs)

    def attach_driver(self, app, script_timeout=30000):
        """A WebDriver session on the program's main page."""
        driver_binary = shutil.which("WebKitWebDriver")
        if not driver_binary:
            raise Failure("WebKitWebDriver is not installed")
        port = free_port()
        with open(self.path(f"driver-{len(self.drivers)}.log"), "wb") as out:
            self.spawn([driver_binary, f"--port={port}", f"--target=127.0.0.1:{app.inspector_port}"],
                       stdout=out, stderr=subprocess.STDOUT)
        client = Driver(port)
        self.drivers.append(client)
        wait_until("the driver", client.ready)
        client.start_session()
        client.call("POST", "/timeouts", {"script": script_timeout})
        client.script_timeout = script_timeout / 1000
        return client

    # -- the X display -------------------------------------------------------------------

    def x(self, *argv, timeout=10):
        return x_run(self.env, *argv, timeout=timeout)

    def keys(self, *argv, timeout=10):
        """Presses keys as a person's keyboard does (xdotool's keys come from the XTest devices,
        which the program's hotkeys ignore): keydown NAME..., keyup NAME..., key [--delay MS]
        a+b+c... (tests/helpers/physical_keys.cpp). Raises Failure when it fails."""
        program = os.path.join(build_dir(self.binary), "tests", "physical_keys")
        r = x_run(self.env, program, *argv, timeout=timeout)
        if r.returncode != 0:
            raise Failure(f"physical_keys {' '.join(argv)}: {r.stderr.strip()}")
        return r

    def xwininfo(self, wid):
        return xwininfo(self.env, wid)

    def window_id(self, name, visible=False):
        return window_id(self.env, name, visible)

    def viewable(self, name):
        return self.window_id(name, visible=True) is not None

    def map_state(self, wid):
        return map_state(self.env, wid)

    def focused_window(self):
        return self.x("xdotool", "getwindowfocus").stdout.strip()

    def window_shot(self, wid, path, **painted_args):
        """Saves a screenshot of an X window (any program's) and checks it is painted."""
        r = self.x("import", "-window", str(wid), path, timeout=30)
        if r.returncode != 0 or not painted(path, **painted_args):
            raise Failure(f"{os.path.basename(path)} looks unpainted ({r.stderr.strip()})")
        return path

    def clipboard(self):
        """The clipboard's text, or None when nothing owns it."""
        r = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=self.env, capture_output=True,
                           timeout=10)
        return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else None

    def set_clipboard(self, text):
        """Makes an xclip of the sandbox's own own the clipboard with `text` (ended in close())."""
        owner = self.spawn(["xclip", "-selection", "clipboard", "-i", "-quiet"], stdin=subprocess.PIPE,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        owner.stdin.write(text.encode())
        owner.stdin.close()
        wait_until("the clipboard set", lambda: self.clipboard() == text, timeout=10)
        return owner

    # -- teardown ------------------------------------------------------------------------

    def close(self):
        """Ends every child by PID, newest first; returns what went wrong (also recorded)."""
        problems = []
        for client in self.drivers:
            client.end_session()
        for proc in reversed(self.children):
            try:
                stop(proc, " ".join(os.path.basename(a) for a in proc.args[:1]))
            except Failure as e:
                problems.append(str(e))
            for stream in (proc.stdin, proc.stdout, proc.stderr):
                if stream:
                    try:
                        stream.close()
                    except OSError:
                        pass
        self.children = []
        for problem in problems:
            check(False, f"{self.name}: {problem}")
        if not self.keep_root:
            shutil.rmtree(self.root, ignore_errors=True)
        return problems

    def show_logs(self):
        for app in self.apps:
            show_log(app.log_path)
        for i in range(len(self.drivers)):
            show_log(self.path(f"driver-{i}.log"))

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None or len(FAILURES) > self.failures_before:
            self.show_logs()
        self.close()
        return False
