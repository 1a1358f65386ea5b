"""An HTTPS service that gives one fixed answer, for clients that ask a
web service over TLS (the SDK's address fetchers).

    python3 -m peers.https_answer FOLDER PATH ANSWER_FILE

makes a test CA in FOLDER (FOLDER/ca.pem) with a server certificate for
127.0.0.1, serves GET and POST of PATH on a free loopback port with the
bytes of ANSWER_FILE (application/json), answers 404 elsewhere, appends
each request's body as one line to FOLDER/requests.log, prints
"port N" once it listens, and serves until standard input closes."""

import os
import sys
from http.server import BaseHTTPRequestHandler

from peers.tls import HttpsServer, TestCA

# Bodies longer than this are cut in the log: a client's request is small.
MAX_LOGGED_BODY = 65536


def make_handler(path, answer, log_path):
    class Handler(BaseHTTPRequestHandler):
        def _serve(self):
            length = min(int(self.headers.get("Content-Length") or 0), MAX_LOGGED_BODY)
            body = self.rfile.read(length) if length > 0 else b""
            with open(log_path, "ab") as log:
                log.write(self.command.encode() + b" " + self.path.encode() + b" " +
                          body.replace(b"\n", b" ") + b"\n")
            if self.path.split("?")[0] != path:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        do_GET = _serve
        do_POST = _serve

        def log_message(self, *args):
            pass

    return Handler


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    folder, path, answer_file = argv[1:]
    with open(answer_file, "rb") as f:
        answer = f.read()
    ca = TestCA(folder)
    cert, key = ca.issue("service", ["IP:127.0.0.1", "DNS:localhost"])
    server = HttpsServer(cert, key, make_handler(path, answer, os.path.join(folder,
                                                                             "requests.log")))
    print("port %d" % server.port, flush=True)
    sys.stdin.read()
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
