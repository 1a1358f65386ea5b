"""The upload-address and play-address services for the fetcher tests: an
HTTPS server (python's http.server in TLS, certificates from a test CA)
that records every request and answers from files.

    python3 -m peers.address_service FOLDER [--cert good|wronghost|otherca]
                                     [--status N] [--hold] [--trickle SECONDS]

FOLDER gets ca.pem (the CA the client should trust) and requests.jsonl (one
JSON object per request: method, path, headers as [name, value] pairs in
the order received, body). The answers are FOLDER/queryip.json and
FOLDER/getpulladdr.json. --status answers every request with that status
and no body; --hold keeps every request unanswered; --trickle answers
with status 200 and headers announcing a long body at once, then sends
the body one byte every SECONDS for as long as the client reads (at most
TRICKLE_BYTES bytes). Prints "ready PORT".
"""
import argparse
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

import peers.tls

# A trickled answer ends by itself after this many bytes (its body is
# announced longer, so a client that waits for it all never has it).
TRICKLE_BYTES = 4096


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--cert", default="good")
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--hold", action="store_true")
    parser.add_argument("--trickle", type=float, default=0)
    args = parser.parse_args()
    folder = args.folder
    lock = threading.Lock()

    ca = peers.tls.TestCA(os.path.join(folder, "ca"))
    with open(ca.ca_file) as src, open(os.path.join(folder, "ca.pem"), "w") as dst:
        dst.write(src.read())
    if args.cert == "good":
        cert, key = ca.issue("good", ["DNS:localhost", "IP:127.0.0.1"])
    elif args.cert == "wronghost":
        cert, key = ca.issue("wronghost", ["DNS:other.example"])
    else:
        other = peers.tls.TestCA(os.path.join(folder, "other"), name="another CA")
        cert, key = other.issue("good", ["DNS:localhost", "IP:127.0.0.1"])

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(min(length, 1 << 20)) if length else b""
            record = {"method": self.command, "path": self.path,
                      "headers": [[k, v] for k, v in self.headers.items()],
                      "body": body.decode("utf-8", "replace")}
            with lock, open(os.path.join(folder, "requests.jsonl"), "a") as out:
                out.write(json.dumps(record) + "\n")
            if args.hold:
                time.sleep(60)
                return
            if args.trickle > 0:
                self.trickle(args.trickle)
                return
            answer = b""
            status = args.status
            if status == 200:
                name = os.path.join(folder, self.path.strip("/").split("?")[0] + ".json")
                if os.path.exists(name):
                    with open(name, "rb") as f:
                        answer = f.read()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        def trickle(self, pause):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(TRICKLE_BYTES * 2))
            self.end_headers()
            self.close_connection = True
            try:
                for _ in range(TRICKLE_BYTES):
                    self.wfile.write(b" ")
                    self.wfile.flush()
                    time.sleep(pause)
            except OSError:
                pass  # the client went away

        do_GET = handle_any
        do_POST = handle_any

    server = peers.tls.HttpsServer(cert, key, Handler)
    print("ready %d" % server.port, flush=True)
    try:
        sys.stdin.read()  # until the test closes it or kills us
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    server.stop()


if __name__ == "__main__":
    main()
