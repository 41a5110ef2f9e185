#!/usr/bin/python3
"""The footer's update check in the real window, against a loopback release host.

Usage: test_update_check.py <path of the sorvi binary>   (inside the test environment)

First start without a release host: the automatic check changes nothing visible, and "Check for
updates" ends in "Couldn't check for updates" (never "Up to date"), with the reason in sorvi.log.
Second start with SORVI_UPDATER_ENDPOINT_HOST on the loopback server, whose latest.json names
0.12.0: the footer shows "Update available: v0.12.0"; clicking it hands the release's address to
the (recording) `xdg-open` and our process fetches nothing but the manifest. Then the manifest
names this version: the tray's check request ends in "Up to date". A manifest that is not JSON,
a manifest that is gone (404) and a host that is down each end in "Couldn't check for updates"
with their reason in sorvi.log. A screenshot of each state is kept.
"""
import json
import os
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_app import (MODEL_FILE, Failure, PageApp, Sandbox, recording_opener, resource, run_steps,  # noqa: E402
                      wait_until, whisper_fixture)
from sorvi_e2e import FAILURES, require_files, start_check, stop  # noqa: E402

EN = resource("en")
MANIFEST = "storage/v1/object/public/sorvi_releases/latest.json"
CHECKER = ".update-checker"
FAILED = EN["footer.updateCheckFailed"]


def manifest(version, url):
    return json.dumps({
        "version": version, "notes": "Faster start", "pub_date": "2026-12-01T10:00:00Z",
        "platforms": {"linux-x86_64": {"signature": "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZQ==", "url": url}},
    }).encode()


def footer_text(app):
    return app.js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", CHECKER)


def wait_footer(app, text, timeout=30):
    return wait_until(f"the footer saying {text!r}", lambda: footer_text(app) == text, timeout=timeout)


def click_footer(app):
    app.click(app.wait_for("the update checker's button", f"{CHECKER} .link-button"))


def error_toasts(app):
    return app.js("return Array.from(document.querySelectorAll('.toast[data-toast-kind=error]'))"
                  ".map(t => t.textContent);")


def file_log(app):
    return app.app.file_log()


class Steps:
    def __init__(self, app, sandbox, base=None, calls=None):
        self.app, self.sandbox, self.base, self.calls = app, sandbox, base, calls

    def served(self, content):
        target = self.sandbox.path("served", MANIFEST)
        if content is None:
            os.remove(target)
            return
        with open(target, "wb") as f:
            f.write(content)

    def check_cannot_run(self, shot, reason):
        """A manual check ends in the failure sentence, which stays, and the reason is logged."""
        a = self.app
        click_footer(a)
        wait_footer(a, FAILED)
        wait_until(f"{reason!r} in sorvi.log", lambda: reason in file_log(a))
        # The sentence stays (an "Up to date" would have gone after 3 s); never "Up to date".
        time.sleep(4)
        if footer_text(a) != FAILED:
            raise Failure(f"the footer went on to say {footer_text(a)!r}")
        print("screenshot:", a.screenshot(shot), flush=True)

    # ---- without a release host

    def no_endpoint(self):
        a = self.app
        wait_until("the automatic check logged", lambda: "Could not check for updates" in file_log(a))
        wait_footer(a, EN["footer.checkForUpdates"])
        self.check_cannot_run("update-no-endpoint.png", "No update endpoint is configured")

    # ---- with a loopback release host

    def update_available(self):
        a = self.app
        wait_footer(a, "Update available: v0.12.0")
        if "accent" not in a.js(f"return document.querySelector('{CHECKER} .link-button').className;"):
            raise Failure("the available update is not drawn in the accent colour")
        print("screenshot:", a.screenshot("update-available.png"), flush=True)

    def install_opens_the_release(self):
        a = self.app
        release = f"{self.base}/releases/sorvi-0.12.0-linux-x86_64.AppImage"
        click_footer(a)
        opened = wait_until("the release handed to xdg-open",
                            lambda: open(self.calls).read().split() if os.path.exists(self.calls) else None)
        if opened != [release]:
            raise Failure(f"xdg-open ran with {opened!r}")
        wait_footer(a, "Update available: v0.12.0")
        if error_toasts(a):
            raise Failure(f"error toasts: {error_toasts(a)!r}")
        # Opening downloads nothing in our process: the host saw requests for the manifest only.
        seen = json.load(urllib.request.urlopen(self.base + "/__control/requests", timeout=10))
        paths = {r["path"] for r in seen}
        if paths != {"/" + MANIFEST}:
            raise Failure(f"the program asked the release host for {sorted(paths)!r}")
        if "Opened the release 0.12.0 at " + release not in file_log(a):
            raise Failure("the opened release is not in sorvi.log")

    def up_to_date(self):
        a = self.app
        self.served(manifest("0.11.4", f"{self.base}/releases/sorvi-0.11.4-linux-x86_64.AppImage"))
        # The tray's "Check for Updates..." sends this event.
        a.must("trigger_update_check")
        wait_footer(a, EN["footer.upToDate"])
        print("screenshot:", a.screenshot("update-up-to-date.png"), flush=True)
        wait_footer(a, EN["footer.checkForUpdates"], timeout=10)

    def malformed_manifest(self):
        self.served(b"<html><body>Bucket not found</body></html>")
        self.check_cannot_run("update-malformed.png", "Update manifest is not valid")

    def manifest_gone(self):
        self.served(None)
        self.check_cannot_run("update-404.png", "The update server answered 404 Not Found")

    def host_down(self):
        stop(self.sandbox.file_server, "the release host")
        self.check_cannot_run("update-host-down.png", "Update request failed: error sending request for url")


def main():
    binary, = start_check(__doc__, 1, tools=("WebKitWebDriver",))
    require_files(whisper_fixture(binary))
    codes = []
    with Sandbox("update-check", binary) as s:
        s.install_model(whisper_fixture(binary), MODEL_FILE)
        calls = recording_opener(s)

        app = PageApp(s)
        app.wait_for("the main layout", "[data-testid=main-layout]")
        app.wait_painted()
        codes.append(run_steps("without a release host", [Steps(app, s).no_endpoint]))
        app.close()

        base = s.serve_files({MANIFEST: b"{}"})
        steps = Steps(None, s, base, calls)
        steps.served(manifest("0.12.0", f"{base}/releases/sorvi-0.12.0-linux-x86_64.AppImage"))
        app = PageApp(s, extra_env={"SORVI_UPDATER_ENDPOINT_HOST": base})
        steps.app = app
        app.wait_for("the main layout", "[data-testid=main-layout]")
        app.wait_painted()
        codes.append(run_steps("with a loopback release host", [
            steps.update_available, steps.install_opens_the_release, steps.up_to_date, steps.malformed_manifest,
            steps.manifest_gone, steps.host_down]))
        app.close()
    return 1 if any(codes) or FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
