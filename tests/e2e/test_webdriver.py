#!/usr/bin/python3
"""Drives the real program's main window with WebKitWebDriver over plain HTTP.

Usage: test_webdriver.py <path of the sorvi binary>   (inside the test environment)

The program starts with web-view automation on (SORVI_AUTOMATION=1) and an inspector port;
the driver attaches to that port. A fresh start shows the first-model page with the catalogue's
cards; calls through the page's bridge reach both the shell (version) and the core (data folder).
"""
import os
import sys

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


def bridge_call(client, command):
    """One call through the page's bridge, as the page's own code makes it."""
    script = ("const done = arguments[arguments.length - 1];"
              "window.__SORVI__.invoke(arguments[0], {}).then(done, e => done({error: String(e)}));")
    return client.execute_async(script, command)


if __name__ == "__main__":
    sys.exit(main())
