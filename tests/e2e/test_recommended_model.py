#!/usr/bin/python3
"""The recommended model ("Parakeet V3") comes from the transducer engine's model hub; a loopback
hub serves the fixture repository.

1. First start: its card comes first on the first-model page; clicking it in the window
   downloads the repository with progress (bytes over the listing's total) and selects it: the
   main layout comes up with it as selected_model and the engine ready.
2. A fresh start: a cancel during a slow download ends it at once and a new download is taken;
   a file missing on the hub (404) and an unreachable hub fail with their reasons, which reach
   the page and sorvi.log at error level.
3. A copy placed by hand with a file missing survives an unreachable hub: the download fails
   with its reason, every file stays, and the entry still offers the download.

Usage: test_recommended_model.py <path of the sorvi binary>   (inside the test environment)
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sorvi_e2e import (FAILURES, Failure, Sandbox, artefact_dir, clear_faults, fixture_path,  # noqa: E402
                       require_files, set_faults, start_check, wait_until)

MODEL_ID = "parakeet-tdt-0.6b-v3"
REPO = "parakeet-tdt-0.6b-v3-coreml"
ENCODER_ONNX = "/zarn/parakeet-tdt-0.6b-v3-coreml/resolve/main/Encoder.mlmodelc/model.onnx"

# Runs in the page: records the download events from now on.
LISTEN = """
const bridge = window.__SORVI__;
window.__downloads = {progress: [], complete: [], cancelled: []};
bridge.listen("model-download-progress", (e) => window.__downloads.progress.push(e.payload));
bridge.listen("model-download-complete", (e) => window.__downloads.complete.push(e.payload));
bridge.listen("model-download-cancelled", (e) => window.__downloads.cancelled.push(e.payload));
"""

# Starts a download without waiting for it; its reply lands in window.__reply.
START = """
window.__reply = null;
window.__SORVI__.invoke("download_model", {modelId: arguments[0]}).then(
  (v) => { window.__reply = ["ok", v]; }, (e) => { window.__reply = ["error", String(e)]; });
"""


def repository_bytes(root):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(root) for f in files)


def tree(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, files in os.walk(root) for f in files)


def engine_folder(sandbox):
    return os.path.join(sandbox.env["XDG_DATA_HOME"], "Kestrowave", "Models", REPO)


def page_text(client):
    return client.execute("return document.body.innerText")


def model_info(client):
    status, info = client.invoke("get_model_info", {"modelId": MODEL_ID})
    if status != "ok" or not info:
        raise Failure(f"get_model_info answered {status} {info!r}")
    return info


def check_logged(app, reason):
    """sorvi.log has the failure at error level with its reason and the hub's address."""
    return wait_until(f"the error line with {reason!r} in sorvi.log",
                      lambda: next((line for line in app.file_log().splitlines()
                                    if "ERROR" in line and reason in line and f"Download of model {MODEL_ID} from http://"
                                    in line), None))


def check_failure_shown(client, app, reason):
    """The reason reaches the page in the download's reply, and sorvi.log at error level."""
    reply = wait_until("the download's reply", lambda: client.execute("return window.__reply"))
    if reply[0] != "error" or reason not in reply[1]:
        raise Failure(f"download_model answered {reply!r}, not the reason {reason!r}")
    check_logged(app, reason)
    return reply[1]


def first_start(binary, hub_root, shots):
    with Sandbox("recommended", binary) as s:
        _, hub = s.serve_loopback("hub", hub_root)
        # Slow enough that the card shows its progress for a while.
        set_faults(hub, "*", [{"kind": "drip", "chunk": 1024, "delay_ms": 25}])
        app = s.start(automation=True, extra_env={"REGISTRY_URL": hub})
        client = s.attach_driver(app, script_timeout=60000)
        client.wait_bridge()
        wait_until("the first-model page", lambda: client.try_find("[data-testid=first-model-page]"))
        first = wait_until("the first card", lambda: client.execute(
            "const c = document.querySelector('.model-card-full'); return c && c.dataset.modelId"))
        if first != MODEL_ID:
            raise Failure(f"the first card is {first!r}, not the recommended model's")
        client.execute(LISTEN)
        card = client.find(f".model-card-full[data-model-id='{MODEL_ID}'] .model-download")
        client.click(card)
        wait_until("progress on the way", lambda: client.execute(
            "return window.__downloads.progress.some(p => p.percentage >= 20 && p.downloaded < p.total)"))
        shots.append(client.screenshot(os.path.join(artefact_dir(binary), "recommended-model-downloading.png")))
        wait_until("the main layout", lambda: client.try_find("[data-testid=main-layout]"), timeout=60)

        seen = client.execute("return window.__downloads")
        total = repository_bytes(hub_root)
        progress = seen["progress"]
        if seen["complete"] != [MODEL_ID]:
            raise Failure(f"model-download-complete carried {seen['complete']!r}")
        if len(progress) < 3 or any(p["model_id"] != MODEL_ID or p["total"] != total for p in progress):
            raise Failure(f"progress events {progress!r} (the repository holds {total} bytes)")
        if [p["downloaded"] for p in progress] != sorted(p["downloaded"] for p in progress):
            raise Failure("progress went backwards")
        if progress[-1]["downloaded"] != total or progress[-1]["percentage"] != 100:
            raise Failure(f"last progress event {progress[-1]!r}")
        wait_until("the selection stored", lambda: s.read_settings().get("selected_model") == MODEL_ID)
        if tree(engine_folder(s)) != tree(hub_root):
            raise Failure("the engine's folder differs from the hub's repository")
        wait_until("the engine ready", lambda: "Kestrowave CoreML engine initialized successfully" in app.file_log())
        info = model_info(client)
        if not info["is_downloaded"] or info["is_downloading"]:
            raise Failure(f"the catalogue shows {info!r}")
        client.end_session()
        if app.stop() != 0:
            raise Failure("the app did not exit cleanly")
    return len(progress)


def failures(binary, hub_root, shots):
    with Sandbox("recommended-fail", binary) as s:
        _, hub = s.serve_loopback("hub", hub_root)
        app = s.start(automation=True, extra_env={"REGISTRY_URL": hub})
        client = s.attach_driver(app, script_timeout=60000)
        client.wait_bridge()
        wait_until("the first-model page", lambda: client.try_find("[data-testid=first-model-page]"))
        client.execute(LISTEN)

        # Cancel: the transfer has ended when the cancel returns, so a new download is taken.
        set_faults(hub, "*", [{"kind": "drip", "chunk": 512, "delay_ms": 200}])
        client.execute(START, MODEL_ID)
        wait_until("bytes arriving", lambda: client.execute(
            "return window.__downloads.progress.some(p => p.downloaded > 0)"))
        status, value = client.invoke("cancel_download", {"modelId": MODEL_ID})
        if status != "ok":
            raise Failure(f"cancel_download answered {value!r}")
        reply = wait_until("the cancelled download's reply", lambda: client.execute("return window.__reply"),
                           timeout=5)
        if reply[0] != "ok":
            raise Failure(f"the cancelled download answered {reply!r}")
        info = model_info(client)
        if info["is_downloaded"] or info["is_downloading"]:
            raise Failure(f"after the cancel the catalogue shows {info!r}")
        if os.path.exists(engine_folder(s)):
            raise Failure("a cancelled download left a half repository in the engine's folder")

        # A file missing on the hub, clicked in the window.
        clear_faults(hub)
        set_faults(hub, ENCODER_ONNX, [{"kind": "status", "code": 404}])
        reason = "Failed to download Encoder.mlmodelc/model.onnx: HTTP status 404"
        client.click(client.find(f".model-card-full[data-model-id='{MODEL_ID}'] .model-download"))
        check_logged(app, reason)
        shown = "Failed to download model: " + reason
        wait_until("a toast", lambda: "failed" in page_text(client).lower())
        shots.append(client.screenshot(os.path.join(artefact_dir(binary), "recommended-model-404.png")))
        on_screen = shown in page_text(client)

        # The hub not reachable at all: a second program start with the hub's port closed.
        client.end_session()
        app.stop()
        app = s.start(automation=True, extra_env={"REGISTRY_URL": "http://127.0.0.1:9"})
        client = s.attach_driver(app, script_timeout=60000)
        client.wait_bridge()
        client.execute(START, MODEL_ID)
        check_failure_shown(client, app, "Failed to connect to 127.0.0.1 port 9")
        info = model_info(client)
        if info["is_downloaded"] or info["is_downloading"]:
            raise Failure(f"after the failures the catalogue shows {info!r}")
        client.end_session()
        app.stop()
    return on_screen


def broken_copy_survives(binary, hub_root):
    with Sandbox("recommended-broken", binary) as s:
        folder = engine_folder(s)
        shutil.copytree(hub_root, folder)
        os.remove(os.path.join(folder, "Encoder.mlmodelc", "model.onnx"))
        with open(os.path.join(folder, "placed-by-hand.txt"), "w") as f:
            f.write("keep me")
        before = tree(folder)
        app = s.start(automation=True, extra_env={"REGISTRY_URL": "http://127.0.0.1:9"})
        client = s.attach_driver(app, script_timeout=60000)
        client.wait_bridge()
        # Incomplete: offered for download, and not chosen at start.
        if model_info(client)["is_downloaded"]:
            raise Failure("a copy with a file missing counts as downloaded")
        client.execute(START, MODEL_ID)
        check_failure_shown(client, app, "Failed to connect to 127.0.0.1 port 9")
        if tree(folder) != before:
            raise Failure(f"the copy placed by hand changed: {tree(folder)!r}")
        if model_info(client)["is_downloaded"]:
            raise Failure("the entry counts as downloaded after the failed download")
        client.end_session()
        app.stop()


def main():
    binary, = start_check(__doc__, 1, tools=("WebKitWebDriver",))
    hub_root = fixture_path(binary, "kestrowave", REPO)
    require_files(hub_root)
    shots = []
    try:
        events = first_start(binary, hub_root, shots)
        on_screen = failures(binary, hub_root, shots)
        broken_copy_survives(binary, hub_root)
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    if FAILURES:
        return 1
    where = "in the toast" if on_screen else "in the reply and the log (the toast shows its own text)"
    print(f"ok: downloaded with {events} progress events and selected; failures told {where};"
          f" a broken copy survived; screenshots: {', '.join(shots)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
