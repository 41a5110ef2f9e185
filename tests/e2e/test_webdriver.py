#!/usr/bin/python3
"""Drives the real program's main window with WebKitWebDriver over plain HTTP.

Usage: test_webdriver.py <path of the sorvi binary>   (inside the test environment)

The program starts with web-view automation on (SORVI_AUTOMATION=1) and an inspector port;
the driver attaches to that port. A fresh start shows the first-model page with the catalogue's
cards; calls through the page's bridge reach both the shell (version) and the core (data folder).
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

REQUEST_TIMEOUT = 15
STEP_TIMEOUT = 30
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class Failure(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, check, timeout=STEP_TIMEOUT, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(interval)


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=REQUEST_TIMEOUT) as resp:
                return json.load(resp)
        except urllib.error.HTTPError as e:
            payload = e.read().decode(errors="replace")
            raise Failure(f"{method} {path} -> HTTP {e.code}: {payload}") from None

    def ready(self):
        try:
            return self.request("GET", "/status").get("value", {}).get("ready", False)
        except (OSError, Failure):
            return False

    def start_session(self):
        value = self.request("POST", "/session", {"capabilities": {}})["value"]
        self.session = value["sessionId"]
        return value

    def call(self, method, path, body=None):
        return self.request(method, f"/session/{self.session}{path}", body)["value"]

    def find(self, css):
        return self.call("POST", "/element", {"using": "css selector", "value": css})[ELEMENT_KEY]

    def text(self, element):
        return self.call("GET", f"/element/{element}/text")


def stop(process, name, timeout=10):
    """Ends a child by its PID: SIGTERM, then SIGKILL after the timeout. Returns its exit code."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise Failure(f"{name} did not end on SIGTERM within {timeout} s")
    return process.returncode


def show_log(path):
    if os.path.exists(path):
        with open(path, errors="replace") as f:
            tail = f.read()[-4000:]
        print(f"---- {os.path.basename(path)} ----\n{tail}", file=sys.stderr)


def app_env(root, inspector_port, **extra):
    """The environment of one program under test: its own home, XDG folders and runtime folder
    (parallel tests would otherwise meet one running instance), the test environment's sound
    server, automation on and the inspector on `inspector_port`."""
    home = os.path.join(root, "home")
    runtime = os.path.join(root, "run")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = dict(os.environ,
               HOME=home,
               XDG_DATA_HOME=os.path.join(home, ".local", "share"),
               XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_RUNTIME_DIR=runtime,
               SORVI_AUTOMATION="1",
               WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector_port}",
               **extra)
    if os.environ.get("XDG_RUNTIME_DIR"):
        env["PULSE_SERVER"] = "unix:" + os.path.join(os.environ["XDG_RUNTIME_DIR"], "pulse", "native")
    return env


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    if not os.environ.get("DISPLAY"):
        print("needs the test environment (no DISPLAY)", file=sys.stderr)
        return 1
    driver_binary = shutil.which("WebKitWebDriver")
    if not driver_binary:
        print("WebKitWebDriver is not installed", file=sys.stderr)
        return 1

    root = tempfile.mkdtemp(prefix="sorvi-webdriver-")
    home = os.path.join(root, "home")
    data_home = os.path.join(home, ".local", "share")
    os.makedirs(data_home)
    inspector_port, driver_port = free_port(), free_port()
    env = app_env(root, inspector_port)
    app_log = os.path.join(root, "app.log")
    driver_log = os.path.join(root, "driver.log")
    app = driver = None
    ok = False
    try:
        with open(app_log, "wb") as out:
            app = subprocess.Popen([binary], env=env, stdout=out, stderr=subprocess.STDOUT, cwd=root)
        wait_until("the app's inspector port",
                   lambda: app.poll() is not None or port_open(inspector_port))
        if app.poll() is not None:
            raise Failure(f"the app exited early with status {app.returncode}")

        with open(driver_log, "wb") as out:
            driver = subprocess.Popen([driver_binary, f"--port={driver_port}",
                                       f"--target=127.0.0.1:{inspector_port}"],
                                      env=env, stdout=out, stderr=subprocess.STDOUT, cwd=root)
        client = Driver(driver_port)
        wait_until("the driver", client.ready)
        client.start_session()

        url = client.call("GET", "/url")
        if not url.startswith("app://localhost/"):
            raise Failure(f"the session drives {url!r}, not the app's main page")

        # A fresh start has no model, so the window opens on the first-model page, its cards
        # drawn from the catalogue the core answered through the bridge.
        wait_until("the first-model page", lambda: try_find(client, "[data-testid=first-model-page]"))
        wait_until("a model card", lambda: try_find(client, ".model-card"))
        version = wait_until("the shell version",
                             lambda: bridge_call(client, "shell:version"))
        if version != "0.11.4":
            raise Failure(f"the shell reports version {version!r}")
        expected = os.path.join(data_home, "com.zarn.sorvi")
        reported = bridge_call(client, "get_app_dir_path")
        if reported != expected:
            raise Failure(f"the core reports the data folder {reported!r}, expected {expected!r}")

        client.request("DELETE", f"/session/{client.session}")
        code = stop(app, "the app")
        if code != 0:
            raise Failure(f"the app exited with status {code} on SIGTERM")
        ok = True
        print("ok: first-model page shown; the bridge reported", expected)
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
    finally:
        for process, name in ((driver, "WebKitWebDriver"), (app, "the app")):
            if process is not None:
                try:
                    stop(process, name)
                except Failure as e:
                    print(f"FAIL: {e}", file=sys.stderr)
                    ok = False
        if not ok:
            show_log(app_log)
            show_log(driver_log)
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


def bridge_call(client, command):
    """One call through the page's bridge, as the page's own code makes it."""
    script = ("const done = arguments[arguments.length - 1];"
              "window.__SORVI__.invoke(arguments[0], {}).then(done, e => done({error: String(e)}));")
    return client.call("POST", "/execute/async", {"script": script, "args": [command]})


def try_find(client, css):
    try:
        return client.find(css)
    except Failure:
        return None


if __name__ == "__main__":
    sys.exit(main())
