#!/usr/bin/python3
"""The real program downloads a model from the loopback server while a script in its page,
through window.__SORVI__, starts the download and watches its events.

Usage: test_model_download.py <path of the sorvi binary>   (inside the test environment)
"""
import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sorvi_e2e import FAILURES, Failure, Sandbox, start_check  # noqa: E402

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
    binary, = start_check(__doc__, 1, tools=("WebKitWebDriver",))

    try:
        with Sandbox("download", binary) as s:
            body = os.urandom(SIZE)
            # Slow enough that several progress events arrive before the end.
            base = s.serve_files({MODEL_FILE: body}, drip=(64 * 1024, 15))

            app = s.start(automation=True, extra_env={"SORVI_MODEL_BASE_URL": base})
            client = s.attach_driver(app, script_timeout=60000)
            client.wait_bridge()

            seen = client.execute_async(SCRIPT)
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

            installed = os.path.join(s.data_dir, "models", MODEL_FILE)
            with open(installed, "rb") as f:
                if hashlib.sha256(f.read()).digest() != hashlib.sha256(body).digest():
                    raise Failure("the installed file differs from the served one")

            client.end_session()
            code = app.stop()
            if code != 0:
                raise Failure(f"the app exited with status {code} on SIGTERM")
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    if FAILURES:
        return 1
    print(f"ok: {len(progress)} progress events, file installed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
