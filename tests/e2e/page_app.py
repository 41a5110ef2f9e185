"""Page operations the settings-window tests share, on top of the end-to-end harness.

`PageApp` starts the program in a `Sandbox` with automation on, attaches WebKitWebDriver to its
main window and offers what a person does on a page: open a section from the sidebar, pick a
drop-down option by its label, type, press keys, take a painted screenshot, look at the overlay's
page (the driver's second window). `run_steps` runs a test's steps one after the other and
reports each.
"""
import json
import os
import signal
import stat
import time
import traceback

from sorvi_e2e import ELEMENT_KEY, Failure, Sandbox, artefact_dir, fixture_path, wait_until  # noqa: F401

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The Whisper fixture laid in as a custom model: the main layout comes straight up with it active.
MODEL_FILE = "ggml-small.bin"
MODEL_ID = "ggml-small"


def whisper_fixture(binary):
    return fixture_path(binary, "whisper", "ggml-tiny-random.bin")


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


def recording_opener(sandbox):
    """Puts an `xdg-open` first on the sandbox's PATH that writes its arguments to a file; returns
    the file's path."""
    folder = sandbox.path("bin")
    os.makedirs(folder, exist_ok=True)
    record = sandbox.path("xdg-open.calls")
    stub = os.path.join(folder, "xdg-open")
    with open(stub, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{record}"\n')
    os.chmod(stub, stat.S_IRWXU)
    sandbox.env["PATH"] = folder + os.pathsep + sandbox.env.get("PATH", "")
    return record


class PageApp:
    """One start of the program in a sandbox, with the driver on its main window."""

    def __init__(self, sandbox, extra_env=None):
        self.sandbox = sandbox
        self.app = sandbox.start(automation=True, extra_env=extra_env)
        self.client = sandbox.attach_driver(self.app, script_timeout=60000)
        self.client.wait_bridge()
        self.main_window = self.client.call("GET", "/window")

    # ---- the page

    def js(self, script, *args):
        return self.client.execute(script, *args)

    def must(self, command, args=None):
        status, value = self.client.invoke(command, args)
        if status != "ok":
            raise Failure(f"{command} failed: {value}")
        return value

    def find(self, css):
        return self.client.try_find(css)

    def wait_for(self, what, css, timeout=30):
        return wait_until(what, lambda: self.find(css), timeout=timeout)

    def click(self, element):
        self.client.click(element)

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
        """Opens a section from the sidebar and waits until it is the active one."""
        self.click(self.wait_for(f"the sidebar entry {section}", f".sidebar-entry[data-section={section}]"))
        wait_until(f"the {section} section active", lambda: self.js(
            "const e = document.querySelector('.sidebar-entry.active');"
            "return !!e && e.dataset.section === arguments[0];", section))

    def newest_history_row(self, what, text):
        """The History page's top entry once it holds `text`: a selector for its row."""
        entry = wait_until(what, lambda: self.js(
            "const r = document.querySelector('.history-row');"
            "return r && r.querySelector('.history-text').textContent === arguments[0] ? r.dataset.entryId : null;",
            text))
        return f'.history-row[data-entry-id="{entry}"]'

    def choose(self, scope_css, label):
        """Opens the drop-down inside `scope_css` and picks the option showing `label`."""
        self.click(self.wait_for(f"the drop-down in {scope_css}", f"{scope_css} .dropdown-button"))
        option = wait_until(f"the option {label!r}", lambda: self.js(
            "return Array.from(document.querySelectorAll(arguments[0] + ' .dropdown-option'))"
            ".find(o => o.textContent === arguments[1]) || null;", scope_css, label))
        self.click(option[ELEMENT_KEY])

    def row(self, title):
        """A selector for the setting row titled `title` (the row is marked for it)."""
        marker = self.js("""
            const row = Array.from(document.querySelectorAll('.setting-row'))
              .find(r => r.querySelector('.setting-title span')?.textContent === arguments[0]);
            if (!row) return null;
            row.dataset.testRow = Array.from(arguments[0]).map(c => c.codePointAt(0).toString(16)).join('-');
            return row.dataset.testRow;""", title)
        if not marker:
            raise Failure(f"no setting row titled {title!r}")
        return f'.setting-row[data-test-row="{marker}"]'

    def wait_painted(self):
        wait_until("the main layout painted", lambda: self.js(
            "return performance.getEntriesByName('sorvi-main-layout-painted').length > 0"
            " && Array.from(document.images).every(i => i.complete)"))

    def screenshot(self, name):
        """The current window's picture under build/screenshots/, checked painted."""
        # Two frames, so the last change is on screen.
        self.client.execute_async(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)));")
        return self.client.screenshot(os.path.join(artefact_dir(self.sandbox.binary), name))

    # ---- windows and the process

    def overlay_window(self):
        """The overlay's page: the driver's second window."""
        return wait_until("the overlay's page", lambda: next(
            (h for h in self.client.call("GET", "/window/handles") if h != self.main_window), None))

    def switch_to(self, handle):
        self.client.call("POST", "/window", {"handle": handle})

    def x_window(self, name):
        return self.sandbox.window_id(name, visible=True)

    def settings(self):
        return self.sandbox.read_settings()

    def log(self):
        return self.app.log()

    def signal(self, number=signal.SIGUSR2):
        self.app.send(number)

    def close(self):
        """Ends the session and the program; Failure unless it ends cleanly on SIGTERM."""
        self.client.end_session()
        code = self.app.stop()
        if code != 0:
            raise Failure(f"the program exited with status {code} on SIGTERM")


def run_steps(title, steps):
    """Runs each step, reports it, and gives the exit status: 0 when all passed."""
    failed = []
    for step in steps:
        started = time.monotonic()
        try:
            step()
            print(f"ok   {step.__name__} ({time.monotonic() - started:.1f} s)", flush=True)
        except Exception as e:  # noqa: BLE001 - a failed step is reported, then the next one runs
            traceback.print_exc()
            print(f"FAIL {step.__name__}: {e}", flush=True)
            failed.append(step.__name__)
    print(f"{title}: {len(steps) - len(failed)} of {len(steps)} passed", flush=True)
    return 1 if failed else 0
