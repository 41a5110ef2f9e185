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


MODES = {"files": FilesMode}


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
    parser.add_argument("--root", help="files: the folder to serve")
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
