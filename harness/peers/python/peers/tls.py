"""A test certificate authority and TLS servers that present its
certificates, for programs that must check whom they talk to.

    ca = TestCA(folder)                 # ca.pem (give it to the program)
    cert, key = ca.issue("good", ["DNS:localhost", "IP:127.0.0.1"])
    server = HttpsServer(cert, key, handler_class)  # on 127.0.0.1, server.port

From a shell or another language, the same files:

    python3 -m peers.tls FOLDER NAME=SAN[,SAN...] ...

writes FOLDER/ca.pem and FOLDER/NAME.pem with FOLDER/NAME.key for each NAME.
Keys are P-256: quick to make and to handshake with on a loaded machine, and
accepted at OpenSSL 3's default security level. Certificates last two days.
"""
import os
import ssl
import subprocess
import sys
import threading
from http.server import ThreadingHTTPServer


def _openssl(folder, *args):
    subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True,
                   timeout=60)


class TestCA:
    """A certificate authority in a folder: ca.pem and its key."""

    def __init__(self, folder, name="pavok test CA"):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        _openssl(folder, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                 "/CN=" + name)
        self.ca_file = os.path.join(folder, "ca.pem")

    def issue(self, name, subject_alt_names):
        """A server certificate for these names ("DNS:localhost",
        "IP:127.0.0.1"), signed by the CA: (certificate path, key path)."""
        folder = self.folder
        _openssl(folder, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name)
        with open(os.path.join(folder, name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\n" % ",".join(subject_alt_names))
        _openssl(folder, "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile",
                 name + ".ext")
        return os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key")


def server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


class HttpsServer:
    """python's threading HTTP server in TLS on 127.0.0.1 (a free port),
    serving in a thread of its own until stop()."""

    def __init__(self, cert, key, handler_class):
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
        # The handshake runs in each request's own thread, not in the
        # accepting one, so one slow client does not hold up the next.
        self.httpd.socket = server_context(cert, key).wrap_socket(
            self.httpd.socket, server_side=True, do_handshake_on_connect=False)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=10)


def main(argv):
    if len(argv) < 2:
        sys.stderr.write("usage: python3 -m peers.tls FOLDER NAME=SAN[,SAN...] ...\n")
        return 2
    ca = TestCA(argv[1])
    for spec in argv[2:]:
        name, _, sans = spec.partition("=")
        ca.issue(name, sans.split(","))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
