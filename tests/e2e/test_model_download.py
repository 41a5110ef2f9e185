#!/usr/bin/python3
"""The real program downloads a model from the loopback server while a script in its page,
through window.__SORVI__, starts the download and watches its events.

Usage: test_model_download.py <path of the sorvi binary>   (inside the test environment)
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_webdriver import Driver, Failure, app_env, free_port, port_open, show_log, stop, wait_until  # noqa: E402

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "loopback_server.py")
MODEL_FILE = "ggml-large-v3-turbo.bin"
SIZE = 3 * 1024 * 1024

# Runs in the page: starts the download and answers once it has ended, with what was seen.
SCRIPT = """
const done = arguments[arguments.length - 1];
const bridge = window.__SORVI__;
const seen = {progress: [], complete: []};
bridge.listen("model-download-progress", (e) => seen.progress.push(e.payload));
bridge.listen("model-download-complete", (e) => seen.complete.push(e.payload));
bridge.invoke("download_model", {modelId: "turbo"}).then(
  (value) => { seen.reply = {ok: true, value: value}; },
  (error) => { seen.reply = {ok: false, error: String(error)}; }
).then(() => bridge.invoke("get_model_info", {modelId: "turbo"}))
 .then((info) => { seen.info = info; done(seen); }, (error) => { seen.info_error = String(error); done(seen); });
"""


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

    root = tempfile.mkdtemp(prefix="sorvi-download-")
    served = os.path.join(root, "served")
    os.makedirs(served)
    body = os.urandom(SIZE)
    with open(os.path.join(served, MODEL_FILE), "wb") as f:
        f.write(body)
    home = os.path.join(root, "home")
    data_home = os.path.join(home, ".local", "share")
    os.makedirs(data_home)
    inspector_port, driver_port = free_port(), free_port()
    app_log = os.path.join(root, "app.log")
    driver_log = os.path.join(root, "driver.log")
    server = app = driver = None
    ok = False
    try:
        server = subprocess.Popen(["/usr/bin/python3", SERVER, "files", "--root", served],
                                  stdout=subprocess.PIPE, cwd=root)
        line = server.stdout.readline().decode().strip()
        if not line.startswith("PORT "):
            raise Failure(f"the loopback server said {line!r}")
        base = f"http://127.0.0.1:{line.split()[1]}"
        # Slow enough that several progress events arrive before the end.
        fault = json.dumps({"path": "/" + MODEL_FILE,
                            "faults": [{"kind": "drip", "chunk": 64 * 1024, "delay_ms": 15}]}).encode()
        urllib.request.urlopen(urllib.request.Request(base + "/__control/faults", data=fault, method="POST"),
                               timeout=10).read()

        env = app_env(root, inspector_port, SORVI_MODEL_BASE_URL=base)
        with open(app_log, "wb") as out:
            app = subprocess.Popen([binary], env=env, stdout=out, stderr=subprocess.STDOUT, cwd=root)
        wait_until("the app's inspector port", lambda: app.poll() is not None or port_open(inspector_port))
        if app.poll() is not None:
            raise Failure(f"the app exited early with status {app.returncode}")
        with open(driver_log, "wb") as out:
            driver = subprocess.Popen([driver_binary, f"--port={driver_port}",
                                       f"--target=127.0.0.1:{inspector_port}"],
                                      env=env, stdout=out, stderr=subprocess.STDOUT, cwd=root)
        client = Driver(driver_port)
        wait_until("the driver", client.ready)
        client.start_session()
        client.call("POST", "/timeouts", {"script": 60000})
        wait_until("the page bridge",
                   lambda: client.call("POST", "/execute/sync",
                                       {"script": "return !!window.__SORVI__", "args": []}))

        seen = client.call("POST", "/execute/async", {"script": SCRIPT, "args": []})
        reply = seen.get("reply", {})
        if not reply.get("ok"):
            raise Failure(f"download_model answered {reply!r}")
        if seen.get("complete") != ["turbo"]:
            raise Failure(f"model-download-complete carried {seen.get('complete')!r}")
        progress = seen.get("progress", [])
        if len(progress) < 2:
            raise Failure(f"only {len(progress)} progress events")
        last = progress[-1]
        if last.get("model_id") != "turbo" or last.get("downloaded") != SIZE or last.get("total") != SIZE \
                or last.get("percentage") != 100:
            raise Failure(f"last progress event {last!r}")
        counts = [p["downloaded"] for p in progress]
        if counts != sorted(counts):
            raise Failure(f"progress went backwards: {counts!r}")
        info = seen.get("info") or {}
        if not info.get("is_downloaded") or info.get("is_downloading"):
            raise Failure(f"the catalogue shows {info!r}")

        installed = os.path.join(data_home, "com.zarn.sorvi", "models", MODEL_FILE)
        with open(installed, "rb") as f:
            if hashlib.sha256(f.read()).digest() != hashlib.sha256(body).digest():
                raise Failure("the installed file differs from the served one")

        client.request("DELETE", f"/session/{client.session}")
        code = stop(app, "the app")
        if code != 0:
            raise Failure(f"the app exited with status {code} on SIGTERM")
        ok = True
        print(f"ok: {len(progress)} progress events, file installed")
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
    finally:
        for process, name in ((driver, "WebKitWebDriver"), (app, "the app"), (server, "the loopback server")):
            if process is not None:
                try:
                    stop(process, name)
                except Failure as e:
                    print(f"FAIL: {e}", file=sys.stderr)
                    ok = False
        if server is not None and server.stdout:
            server.stdout.close()
        if not ok:
            show_log(app_log)
            show_log(driver_log)
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
