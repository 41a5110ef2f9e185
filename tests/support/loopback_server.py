#!/usr/bin/python3
"""A loopback HTTP/1.1 server for tests, one mode per job.

Usage: loopback_server.py <mode> [options]

Listens on 127.0.0.1 (port 0: the system picks one) and prints "PORT <n>" on a line of its own
once it accepts connections. It ends on SIGTERM or SIGINT; requests still held open (stalls)
are released then.

Every mode shares the control paths under /__control/:
  GET    /__control/requests   the requests seen so far: [{"method", "path", "headers"}]
  DELETE /__control/requests   forgets them
  POST   /__control/faults     {"path": "/x", "faults": [fault, ...]} replaces the faults of a path
  DELETE /__control/faults     removes every fault

A fault is an object with "kind" and, optionally, "times" (how many requests it applies to; absent:
every request). The first fault of a path whose count is not used up applies to a request.

Modes:
  files --root DIR   serves the files of DIR, honours "Range: bytes=N-" (206 with Content-Range,
                     416 beyond the end). Fault kinds:
                       ignore_range                 200 with the whole file, Range or not
                       wrong_range_start {"start"}  206 whose Content-Range starts at "start" (default 0)
                       status {"code"}              that status with a short text body
                       no_length {"framing"}        "close" (close-delimited) or "chunked"
                       cut {"after"}                the head, "after" body bytes, then the connection drops
                       stall {"after"}              the head, "after" body bytes, then nothing until shutdown
                       drip {"chunk", "delay_ms"}   the body in chunks with a pause before each
                       redirect {"location", "code"} a redirect (default 302) to "location"
  hub --root DIR     a model hub serving the repository laid out in DIR for any "<org>/<repo>":
                     GET /api/models/<org>/<repo>/tree/main[/<folder>] lists one folder (JSON array of
                     {"type": "file"|"directory", "path", "size"}; 404 with a JSON error object when
                     the folder is missing), GET /<org>/<repo>/resolve/main/<path> gives the file.
                     Targets in absolute form ("GET http://host/..."), as a client sends them to its
                     HTTP proxy, are served the same way, so the server also stands in for a proxy.
                     Faults are keyed by the path in origin form as sent (percent-encoded, no
                     query); faults under "*" apply to any path without faults of its own. Kinds:
                       status {"code", "body"}      that status; "body" (text or JSON) or a short text
                       body {"body", "code"}        "body" (text or JSON) with "code" (default 200)
                       truncated {"after"}          the real answer's head, "after" body bytes, then the
                                                    connection drops
                       drip {"chunk", "delay_ms"}   a file in chunks with a pause before each
                       redirect {"location", "code"} a redirect (default 302) to "location"
"""
import argparse
import json
import os
import signal
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONTROL = "/__control/"
SHUTDOWN = threading.Event()


class State:
    """Requests seen and faults scripted, shared by every handler thread."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.faults = {}

    def record(self, method, path, headers):
        with self.lock:
            self.requests.append({"method": method, "path": path, "headers": dict(headers.items())})

    def take_fault(self, path):
        with self.lock:
            for fault in self.faults.get(path, []):
                times = fault.get("times")
                if times is None:
                    return fault
                if times > 0:
                    fault["times"] = times - 1
                    return fault
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "loopback"

    def log_message(self, format, *args):  # quiet: tests read the request log instead
        pass

    # ---- helpers shared by the modes

    def send_text(self, code, text, extra_headers=()):
        body = text.encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra_headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def send_json(self, code, value):
        body = json.dumps(value).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    # ---- control paths

    def control(self):
        state = self.server.state
        what = self.path[len(CONTROL):]
        if what == "requests" and self.command == "GET":
            with state.lock:
                return self.send_json(200, state.requests)
        if what == "requests" and self.command == "DELETE":
            with state.lock:
                state.requests.clear()
            return self.send_json(200, None)
        if what == "faults" and self.command == "POST":
            spec = json.loads(self.read_body() or b"{}")
            with state.lock:
                state.faults[spec["path"]] = list(spec.get("faults", []))
            return self.send_json(200, None)
        if what == "faults" and self.command == "DELETE":
            with state.lock:
                state.faults.clear()
            return self.send_json(200, None)
        return self.send_text(404, "unknown control path")

    def dispatch(self):
        if self.path.startswith(CONTROL):
            return self.control()
        self.server.state.record(self.command, self.path, self.headers)
        return self.server.mode.handle(self)

    do_GET = dispatch
    do_POST = dispatch
    do_DELETE = dispatch
    do_HEAD = dispatch


class FilesMode:
    """Serves a folder with range requests and scripted faults."""

    CHUNK = 256 * 1024

    def __init__(self, args):
        self.root = os.path.realpath(args.root)

    def resolve(self, path):
        path = path.split("?", 1)[0]
        full = os.path.realpath(os.path.join(self.root, path.lstrip("/")))
        if not full.startswith(self.root + os.sep) or not os.path.isfile(full):
            return None
        return full

    @staticmethod
    def range_start(handler):
        value = handler.headers.get("Range")
        if not value or not value.startswith("bytes=") or not value.endswith("-"):
            return None
        try:
            return int(value[len("bytes="):-1])
        except ValueError:
            return None

    def handle(self, h):
        fault = h.server.state.take_fault(h.path) or {}
        kind = fault.get("kind")
        if kind == "status":
            return h.send_text(int(fault["code"]), "scripted failure")
        if kind == "redirect":
            return h.send_text(int(fault.get("code", 302)), "moved", [("Location", fault["location"])])

        full = self.resolve(h.path)
        if full is None:
            return h.send_text(404, "not found")
        size = os.path.getsize(full)
        start = self.range_start(h)
        if kind == "ignore_range":
            start = None
        if start is not None and start >= size:
            return h.send_text(416, "range not satisfiable", [("Content-Range", f"bytes */{size}")])

        if start is None:
            code, offset = 200, 0
            headers = []
        else:
            offset = int(fault.get("start", 0)) if kind == "wrong_range_start" else start
            code = 206
            headers = [("Content-Range", f"bytes {offset}-{size - 1}/{size}")]
        length = size - offset

        framing = fault.get("framing") if kind == "no_length" else None
        h.send_response(code)
        h.send_header("Content-Type", "application/octet-stream")
        h.send_header("Accept-Ranges", "bytes")
        for name, value in headers:
            h.send_header(name, value)
        if framing == "chunked":
            h.send_header("Transfer-Encoding", "chunked")
        elif framing == "close":
            h.send_header("Connection", "close")
            h.close_connection = True
        else:
            h.send_header("Content-Length", str(length))
        h.end_headers()
        if h.command == "HEAD":
            return

        limit = length
        if kind in ("cut", "stall"):
            limit = min(length, int(fault.get("after", 0)))
        chunk = int(fault.get("chunk", self.CHUNK)) if kind == "drip" else self.CHUNK
        delay = float(fault.get("delay_ms", 0)) / 1000.0 if kind == "drip" else 0.0

        with open(full, "rb") as f:
            f.seek(offset)
            sent = 0
            while sent < limit and not SHUTDOWN.is_set():
                if delay and SHUTDOWN.wait(delay):
                    break
                data = f.read(min(chunk, limit - sent))
                if not data:
                    break
                if framing == "chunked":
                    h.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                else:
                    h.wfile.write(data)
                h.wfile.flush()
                sent += len(data)
        if kind == "cut":
            h.close_connection = True
            h.connection.shutdown(socket.SHUT_RDWR)
            return
        if kind == "stall":
            SHUTDOWN.wait()
            h.close_connection = True
            return
        if framing == "chunked":
            h.wfile.write(b"0\r\n\r\n")


class HubMode:
    """A model hub answering listings and file downloads from a folder."""

    def __init__(self, args):
        self.root = os.path.realpath(args.root)

    @staticmethod
    def origin_form(target):
        if "://" in target.split("/", 1)[0] or target.startswith(("http://", "https://")):
            rest = target.split("://", 1)[1]
            target = "/" + rest.split("/", 1)[1] if "/" in rest else "/"
        return target.split("?", 1)[0]

    def local(self, rel):
        full = os.path.realpath(os.path.join(self.root, rel))
        if full != self.root and not full.startswith(self.root + os.sep):
            return None
        return full

    def send_value(self, h, code, value):
        if isinstance(value, str):
            return h.send_text(code, value)
        return h.send_json(code, value)

    def listing(self, h, folder):
        full = self.local(folder)
        if full is None or not os.path.isdir(full):
            return h.send_json(404, {"error": "Entry not found"})
        entries = []
        for name in sorted(os.listdir(full)):
            rel = f"{folder}/{name}" if folder else name
            path = os.path.join(full, name)
            if os.path.isdir(path):
                entries.append({"type": "directory", "oid": "0", "size": 0, "path": rel})
            else:
                entries.append({"type": "file", "oid": "0", "size": os.path.getsize(path), "path": rel})
        return h.send_json(200, entries)

    def file(self, h, rel, truncate_after=None, drip=None):
        full = self.local(rel)
        if full is None or not os.path.isfile(full):
            return h.send_json(404, {"error": "Entry not found"})
        with open(full, "rb") as f:
            data = f.read()
        h.send_response(200)
        h.send_header("Content-Type", "application/octet-stream")
        h.send_header("Content-Length", str(len(data)))
        h.end_headers()
        if h.command == "HEAD":
            return
        if truncate_after is not None:
            h.wfile.write(data[: int(truncate_after)])
            h.wfile.flush()
            h.close_connection = True
            h.connection.shutdown(socket.SHUT_RDWR)
            return
        if drip:
            chunk, delay = int(drip.get("chunk", 4096)), float(drip.get("delay_ms", 10)) / 1000.0
            for start in range(0, len(data), chunk):
                if SHUTDOWN.wait(delay):
                    return
                h.wfile.write(data[start:start + chunk])
                h.wfile.flush()
            return
        h.wfile.write(data)

    def handle(self, h):
        from urllib.parse import unquote

        path = self.origin_form(h.path)
        state = h.server.state
        fault = state.take_fault(path)
        if fault is None and path not in state.faults:
            fault = state.take_fault("*")
        fault = fault or {}
        kind = fault.get("kind")
        if kind == "status":
            return self.send_value(h, int(fault["code"]), fault.get("body", "scripted failure"))
        if kind == "body":
            return self.send_value(h, int(fault.get("code", 200)), fault["body"])
        if kind == "redirect":
            return h.send_text(int(fault.get("code", 302)), "moved", [("Location", fault["location"])])

        parts = path.split("/")
        # /api/models/<org>/<repo>/tree/main[/<folder>...]
        if len(parts) >= 7 and parts[1:3] == ["api", "models"] and parts[5:7] == ["tree", "main"]:
            return self.listing(h, unquote("/".join(parts[7:])))
        # /<org>/<repo>/resolve/main/<path...>
        if len(parts) >= 6 and parts[3:5] == ["resolve", "main"]:
            return self.file(h, unquote("/".join(parts[5:])), fault.get("after") if kind == "truncated" else None,
                             fault if kind == "drip" else None)
        return h.send_json(404, {"error": "Repository not found"})


MODES = {"files": FilesMode, "hub": HubMode}


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that goes away mid-body (a cancel, a refused restart) is routine here.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


def parse_args(argv):
    parser = argparse.ArgumentParser(description="loopback HTTP server for tests")
    parser.add_argument("mode", choices=sorted(MODES))
    parser.add_argument("--root", help="files, hub: the folder to serve")
    return parser.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    server = Server(("127.0.0.1", 0), Handler)
    server.state = State()
    server.mode = MODES[args.mode](args)

    def stop(signum, frame):
        SHUTDOWN.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        SHUTDOWN.set()
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
