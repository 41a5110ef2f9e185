#!/usr/bin/python3
"""Drives the real program's main window with WebKitWebDriver over plain HTTP.

Usage: test_webdriver.py <path of the sorvi binary>   (inside the test environment)

The program starts with web-view automation on (SORVI_AUTOMATION=1) and an inspector port;
the driver attaches to that port. A fresh start shows the first-model page with the catalogue's
cards; calls through the page's bridge reach both the shell (version) and the core (data folder).
Under the pages' content policy, script in the page reaches no other address: a fetch, a
request, a picture, a script, a beacon and a sound aimed at a loopback server never arrive.
"""
import http.server
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sorvi_e2e import FAILURES, Failure, Sandbox, start_check, wait_until  # noqa: E402


def main():
    binary, = start_check(__doc__, 1, tools=("WebKitWebDriver",))

    try:
        with Sandbox("webdriver", binary) as s:
            app = s.start(automation=True)
            client = s.attach_driver(app)

            url = client.call("GET", "/url")
            if not url.startswith("app://localhost/"):
                raise Failure(f"the session drives {url!r}, not the app's main page")

            # A fresh start has no model, so the window opens on the first-model page, its cards
            # drawn from the catalogue the core answered through the bridge.
            wait_until("the first-model page", lambda: client.try_find("[data-testid=first-model-page]"))
            wait_until("a model card", lambda: client.try_find(".model-card-full"))
            version = wait_until("the shell version", lambda: bridge_call(client, "shell:version"))
            if version != "0.11.4":
                raise Failure(f"the shell reports version {version!r}")
            expected = s.data_dir
            reported = bridge_call(client, "get_app_dir_path")
            if reported != expected:
                raise Failure(f"the core reports the data folder {reported!r}, expected {expected!r}")

            requests = page_requests_to_loopback(client)
            if requests:
                raise Failure(f"the page reached a loopback server: {requests}")

            client.end_session()
            code = app.stop()
            if code != 0:
                raise Failure(f"the app exited with status {code} on SIGTERM")
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    if FAILURES:
        return 1
    print("ok: first-model page shown; the bridge reported", expected)
    return 0


# Every way a page's script could send something to another address.
REACH_OUT = """
const base = arguments[0], done = arguments[arguments.length - 1];
const outcome = {};
fetch(base + '/fetch').then(() => { outcome.fetch = 'answered'; }, () => { outcome.fetch = 'refused'; });
const xhr = new XMLHttpRequest();
try { xhr.open('GET', base + '/xhr'); xhr.send(); } catch (e) { outcome.xhr = 'refused'; }
new Image().src = base + '/image';
const script = document.createElement('script'); script.src = base + '/script.js'; document.head.appendChild(script);
try { navigator.sendBeacon(base + '/beacon', 'x'); } catch (e) { outcome.beacon = 'refused'; }
try { new Audio(base + '/sound.wav').play().catch(() => {}); } catch (e) {}
setTimeout(() => done(outcome), 1500);
"""


def page_requests_to_loopback(client):
    """The paths a loopback server received while the page tried to reach it."""
    received = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def _answer(self):
            received.append(self.path)
            self.send_response(200)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.send_header("Content-Length", "0")
            self.end_headers()
        do_GET = do_POST = _answer

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        outcome = client.execute_async(REACH_OUT, f"http://127.0.0.1:{server.server_address[1]}")
        if outcome.get("fetch") != "refused":
            received.append(f"fetch {outcome.get('fetch')}")
        time.sleep(0.5)
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=5)
    return received


def bridge_call(client, command):
    """One call through the page's bridge, as the page's own code makes it."""
    script = ("const done = arguments[arguments.length - 1];"
              "window.__SORVI__.invoke(arguments[0], {}).then(done, e => done({error: String(e)}));")
    return client.execute_async(script, command)


if __name__ == "__main__":
    sys.exit(main())
