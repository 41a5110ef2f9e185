#!/usr/bin/python3
"""The real program's command line and data directories.

Usage: test_process_entry.py <path of the sorvi binary>   (inside the test environment)

Checks the exit statuses and streams of help and parse errors (and that they leave no file
behind), then starts the program for a moment in normal and in portable mode and looks at
where its files went, and that the folders it made are its user's alone (under a umask that
would let others list them) while folders that were there keep their mode.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what)


def environment(root):
    env = dict(os.environ)
    env.update(HOME=os.path.join(root, "home"), XDG_DATA_HOME=os.path.join(root, "xdg-data"),
               XDG_CACHE_HOME=os.path.join(root, "xdg-cache"), XDG_CONFIG_HOME=os.path.join(root, "xdg-config"))
    env.pop("SORVI_LOG", None)
    for key in ("HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
        os.makedirs(env[key], exist_ok=True)
    # A runtime folder of its own: parallel tests would otherwise meet one running instance.
    env["XDG_RUNTIME_DIR"] = os.path.join(root, "run")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    # The sound server of the test environment lives in the outer runtime folder.
    if os.environ.get("XDG_RUNTIME_DIR"):
        env["PULSE_SERVER"] = "unix:" + os.path.join(os.environ["XDG_RUNTIME_DIR"], "pulse", "native")
    return env


def files_under(path):
    found = []
    for base, _dirs, names in os.walk(path):
        found += [os.path.join(base, n) for n in names]
    return found


def mode(path):
    return oct(os.stat(path).st_mode & 0o7777) if os.path.exists(path) else "missing"


def check_modes(where, folders):
    """`folders` maps a path to the mode it must have."""
    for path, wanted in folders.items():
        check(mode(path) == oct(wanted), f"{where}: {path} has mode {mode(path)}, expected {oct(wanted)}")


def started(env):
    """True once the overlay panel exists: start-up has made everything by then."""
    r = subprocess.run(["xdotool", "search", "--name", "^Recording$"], env=env, capture_output=True, text=True,
                       timeout=10)
    return bool(r.stdout.split())


def start_and_stop(binary, env, seconds=30):
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    end = time.monotonic() + seconds
    while time.monotonic() < end and proc.poll() is None and not started(env):
        time.sleep(0.1)
    check(proc.poll() is None, "the program ended during start-up")
    time.sleep(0.5)
    proc.send_signal(signal.SIGTERM)
    try:
        out, err = proc.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        check(False, "program did not end on SIGTERM")
    return proc.returncode, out, err


def command_line(binary, root):
    env = environment(root)
    cases = [
        (["--help"], 0, "stdout"),
        (["-h"], 0, "stdout"),
        (["--version"], 2, "stderr"),
        (["--no-such-flag"], 2, "stderr"),
        (["stray"], 2, "stderr"),
        (["--debug", "--start-hidden", "extra"], 2, "stderr"),
        (["--debug=true"], 2, "stderr"),
        (["--start-hidden=false"], 2, "stderr"),
    ]
    for args, status, stream in cases:
        r = subprocess.run([binary] + args, env=env, capture_output=True, text=True, timeout=20)
        check(r.returncode == status, f"{args}: status {r.returncode}, expected {status}")
        if stream == "stdout":
            check("Gruvo - Speech to Text" in r.stdout and r.stderr == "", f"{args}: help not on stdout alone")
        else:
            check(r.stdout == "" and "Usage: gruvo" in r.stderr, f"{args}: error not on stderr with usage")
    check(files_under(root) == [], "help or a parse error left files behind: %s" % files_under(root))
    check(os.listdir(env["XDG_RUNTIME_DIR"]) == [], "help or a parse error touched the runtime folder")


def normal_mode(binary, root):
    env = environment(root)
    data = os.path.join(env["XDG_DATA_HOME"], "com.zarn.sorvi")
    # A data folder an earlier version made, with a recordings folder the user opened up.
    os.makedirs(os.path.join(data, "recordings"))
    os.chmod(data, 0o755)
    os.chmod(os.path.join(data, "recordings"), 0o751)
    rc, _out, err = start_and_stop(binary, env)
    check(rc == 0, f"normal mode: status {rc}")
    check("[portable]" not in err, "normal mode announced portable mode")
    data = os.path.join(env["XDG_DATA_HOME"], "com.zarn.sorvi")
    check(os.path.isfile(os.path.join(data, "settings_store.json")), "normal mode: no settings in the XDG data dir")
    check(os.path.isfile(os.path.join(data, "logs", "sorvi.log")), "normal mode: no log file in <data>/logs")
    check_modes("normal mode", {data: 0o755, os.path.join(data, "recordings"): 0o751,
                                os.path.join(data, "logs"): 0o700, os.path.join(data, "models"): 0o700})


def portable_mode(binary, root):
    env = environment(root)
    exe_dir = os.path.join(root, "app")
    os.makedirs(exe_dir)
    exe = os.path.join(exe_dir, "sorvi")
    shutil.copy2(binary, exe)
    # The resources (tray icons, models) sit beside the binary, as in the build tree.
    os.symlink(os.path.join(os.path.dirname(binary), "resources"), os.path.join(exe_dir, "resources"))
    os.makedirs(os.path.join(exe_dir, "portable"))  # a directory counts as the marker too
    rc, _out, err = start_and_stop(exe, env)
    data = os.path.join(exe_dir, "Data")
    check(rc == 0, f"portable mode: status {rc}")
    check(f"[portable] data dir: {data}\n" in err, "portable mode: missing announcement on stderr")
    check(os.path.isfile(os.path.join(data, "settings_store.json")), "portable mode: no settings in Data/")
    log = os.path.join(data, "logs", "sorvi.log")
    check(os.path.isfile(log), "portable mode: no log file in Data/logs")
    if os.path.isfile(log):
        line = open(log, encoding="utf-8").readline()
        check(line.startswith("[") and "][" in line, f"log line layout: {line!r}")
    check(os.path.isdir(os.path.join(data, "webview")), "portable mode: web-view data not in Data/webview")
    check(os.path.isfile(os.path.join(data, "history.db")), "portable mode: no history.db in Data/")
    for folder in ("recordings", "models"):
        check(os.path.isdir(os.path.join(data, folder)), f"portable mode: no {folder}/ in Data/")
    # Nothing of the program's own outside Data/ (the overlay's web data included).
    for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME"):
        check(files_under(env[key]) == [], f"portable mode wrote below {key}: {files_under(env[key])}")
    check(not os.path.exists(os.path.join(env["XDG_DATA_HOME"], "com.zarn.sorvi")),
          "portable mode wrote into the XDG data dir")
    check_modes("portable mode", {os.path.join(data, f): 0o700 for f in ("", "recordings", "logs", "models")})


def private_display():
    """An X server of this test's own, so window lookups never see a parallel test's windows."""
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    number = xvfb.stdout.readline().strip()
    os.environ["DISPLAY"] = f":{number}"
    return xvfb


def main():
    binary = os.path.abspath(sys.argv[1])
    os.umask(0o022)
    xvfb = private_display()
    try:
        run_steps(binary)
    finally:
        xvfb.terminate()
        xvfb.wait(timeout=10)
        xvfb.stdout.close()
    print("failures:", len(FAILURES))
    sys.exit(1 if FAILURES else 0)


def run_steps(binary):
    for step in (command_line, normal_mode, portable_mode):
        root = tempfile.mkdtemp(prefix="sorvi-entry-")
        try:
            step(binary, root)
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
