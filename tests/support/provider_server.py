#!/usr/bin/python3
"""A loopback language-model provider for tests.

Answers each request with the next entry of a script and records every request, so a test can
check what the client sent (method, path, headers, body) and how it handles each kind of reply.

    provider_server.py --script FILE --log FILE --port-file FILE [--cert PEM --key PEM]

The script is a JSON object {"responses": [reply, ...]}; request n gets reply n, and the last
reply serves every request after it. A reply holds:
    status      HTTP status (200)
    headers     [[name, value], ...] (a Content-Length is added unless one is given)
    body        text sent as UTF-8, or body_hex for raw bytes
    delay       seconds to wait before replying
    drip        seconds between chunks of `chunk` bytes (a slow, steady reply)
    repeat      the body is sent this many times over (a huge reply held in memory once)
    prefix, suffix  text sent before and after the repeated body
    no_length   true: no Content-Length, the end of the connection ends the body
    action      "reply" (default), "silent" (never answer), "close" (close without a reply),
                "stall_body" (send the headers, then nothing more)
Each request is appended to the log as one JSON line once it has been read whole, before the
reply: {"method", "path", "headers": [[name, value], ...], "body_hex"}.
"""
import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time

lock = threading.Lock()
counter = [0]


def next_reply(script):
    replies = script.get("responses") or [{"status": 404, "body": "no scripted reply"}]
    with lock:
        index = counter[0]
        counter[0] += 1
    return replies[min(index, len(replies) - 1)]


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, path, _ = (lines[0].split(" ", 2) + ["", ""])[:3]
    headers = []
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append([name, value.strip()])
        if name.lower() == "content-length":
            length = int(value.strip())
    body = rest
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return {"method": method, "path": path, "headers": headers, "body_hex": body[:length].hex()}


def serve(conn, script, log_path):
    try:
        request = read_request(conn)
        if request is None:
            return
        with lock:
            with open(log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(request) + "\n")
        reply = next_reply(script)
        action = reply.get("action", "reply")
        if reply.get("delay"):
            time.sleep(float(reply["delay"]))
        if action == "silent":
            while True:
                time.sleep(60)
        if action == "close":
            return
        body = bytes.fromhex(reply["body_hex"]) if "body_hex" in reply else reply.get("body", "").encode("utf-8")
        prefix = reply.get("prefix", "").encode("utf-8")
        suffix = reply.get("suffix", "").encode("utf-8")
        repeat = int(reply.get("repeat", 1))
        status = int(reply.get("status", 200))
        headers = [list(h) for h in reply.get("headers", [])]
        if not reply.get("no_length") and not any(h[0].lower() == "content-length" for h in headers):
            headers.append(["Content-Length", str(len(prefix) + len(body) * repeat + len(suffix))])
        headers.append(["Connection", "close"])
        head = "HTTP/1.1 %d %s\r\n" % (status, reply.get("reason", "Scripted"))
        head += "".join("%s: %s\r\n" % (n, v) for n, v in headers) + "\r\n"
        conn.sendall(head.encode("latin-1"))
        if action == "stall_body":
            while True:
                time.sleep(60)
        drip = float(reply.get("drip", 0))
        if repeat != 1 or prefix or suffix:
            conn.sendall(prefix)
            for _ in range(repeat):
                conn.sendall(body)
            conn.sendall(suffix)
        elif drip > 0:
            size = int(reply.get("chunk", 1))
            for i in range(0, len(body), size):
                conn.sendall(body[i:i + size])
                time.sleep(drip)
        else:
            conn.sendall(body)
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    port = listener.getsockname()[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, args.port_file)

    while True:
        conn, _ = listener.accept()
        if context is not None:
            try:
                conn.settimeout(5)
                conn = context.wrap_socket(conn, server_side=True)
                conn.settimeout(None)
            except (OSError, ssl.SSLError):
                conn.close()
                continue
        threading.Thread(target=serve, args=(conn, script, args.log), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
