#!/usr/bin/python3
"""The python side of the helpers: waiting, ports, child processes, network
namespaces, and the test CA with a TLS server against python's own TLS
client."""
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
from http.server import BaseHTTPRequestHandler

PYTHON_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python")
sys.path.insert(0, PYTHON_DIR)

import peers  # noqa: E402
import peers.tls  # noqa: E402


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


class Basics(unittest.TestCase):
    def test_wait_until_sees_a_change_and_gives_up_in_time(self):
        flag = threading.Event()
        threading.Timer(0.05, flag.set).start()
        self.assertTrue(peers.wait_until(flag.is_set, timeout=10))
        self.assertFalse(peers.wait_until(lambda: False, timeout=0.03))
        end = time.monotonic() + 0.03
        self.assertTrue(peers.wait_until(lambda: time.monotonic() >= end, timeout=0.03,
                                         poll=0.1))

    def test_free_ports_can_be_bound(self):
        for kind, port in ((socket.SOCK_STREAM, peers.free_tcp_port()),
                           (socket.SOCK_DGRAM, peers.free_udp_port())):
            with socket.socket(socket.AF_INET, kind) as s:
                s.bind(("127.0.0.1", port))


class ChildProcess(unittest.TestCase):
    def test_lines_input_and_status(self):
        with peers.Child(["/bin/sh", "-c", "echo ready; echo oops >&2; "
                          "while read l; do echo got $l; done; exit 3"],
                         stdin=True, stderr="stdout") as child:
            self.assertEqual(child.wait_line("ready"), "ready")
            child.write("a\nb\n")
            self.assertEqual(child.wait_count("got", 2), 2)
            self.assertIsNone(child.wait_line("never", timeout=0.05))
            child.close_input()
            self.assertEqual(child.wait(10), 3)
            self.assertEqual(child.lines(), ["ready", "oops", "got a", "got b"])

    def test_every_end_reaps(self):
        child = peers.Child(["/bin/sh", "-c", "trap '' TERM; echo ready; sleep 60"])
        self.assertTrue(child.wait_line("ready"))
        self.assertEqual(child.stop(grace=0.1), -9)
        self.assertTrue(gone(child.pid))
        with peers.Child(["/bin/sleep", "60"], output="discard") as sleeper:
            pid = sleeper.pid
        self.assertTrue(gone(pid))


def ended(pid):
    """No process has the id, or it is a zombie nobody reaped yet."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rpartition(")")[2].split()[0] == "Z"
    except FileNotFoundError:
        return True


# A test that starts a server (in a session of its own, with a child of its
# own) and one from a thread that has ended, then waits to be killed.
PROBE = """
import os, sys, threading, time, peers
server = peers.Child(["/bin/sh", "-c", "sleep 600 & echo $!; wait"])
worker = server.wait_line("")
held = []
starter = threading.Thread(target=lambda: held.append(peers.Child(["/bin/sleep", "600"])))
starter.start()
starter.join()
print(server.pid, worker, held[0].pid, flush=True)
time.sleep(600)
"""


class Keeper(unittest.TestCase):
    def test_servers_end_with_the_test_process_that_is_killed(self):
        probe = subprocess.Popen([sys.executable, "-c", PROBE], stdout=subprocess.PIPE, text=True,
                                 env=dict(os.environ, PYTHONPATH=PYTHON_DIR))
        try:
            pids = [int(word) for word in probe.stdout.readline().split()]
            self.assertEqual(len(pids), 3)
            for pid in pids:
                self.assertFalse(ended(pid), pid)
        finally:
            probe.kill()
            probe.wait()
            probe.stdout.close()
        try:
            for pid in pids:
                self.assertTrue(peers.wait_until(lambda: ended(pid), timeout=30),
                                "%d runs on" % pid)
        finally:
            for pid in pids:
                if not ended(pid):
                    os.kill(pid, signal.SIGKILL)


class Namespace(unittest.TestCase):
    def test_only_loopback_inside_and_removed_after(self):
        with peers.NetworkNamespace("peers-py") as ns:
            name = ns.name
            links = ns.run(["ip", "-o", "link"], capture_output=True, text=True, check=True)
            self.assertIn("lo:", links.stdout)
            self.assertNotIn("eth", links.stdout)
            listed = ns.run(["true"])
            self.assertEqual(listed.returncode, 0)
        out = peers.Child(["ip", "netns", "list"])
        out.wait(10)
        out.kill()
        self.assertFalse(any(name in l for l in out.lines()))


    def test_a_private_network_sees_nothing_of_the_machine(self):
        with socket.socket() as outside:
            outside.bind(("127.0.0.1", 0))
            outside.listen(1)
            port = outside.getsockname()[1]
            inside = subprocess.run(
                [sys.executable, "-c", "import socket, sys, peers\n"
                 "assert peers.enter_private_network()\n"
                 "s = socket.socket(); code = s.connect_ex(('127.0.0.1', %d))\n"
                 "t = socket.socket(); t.bind(('127.0.0.1', %d)); t.listen(1)\n"
                 "sys.exit(code)" % (port, port)],
                env=dict(os.environ, PYTHONPATH=PYTHON_DIR), timeout=30)
            # refused inside, and the same port free to bind there
            self.assertEqual(inside.returncode, 111)


class Crowd(unittest.TestCase):
    def test_idle_and_trickling_clients_from_their_addresses(self):
        with socket.socket() as server:
            server.bind(("127.0.0.1", 0))
            server.listen(16)
            with peers.ClientCrowd(server.getsockname()[1], idle=3, trickling=2, addresses=2,
                                   message=b"ab", interval=0.02) as crowd:
                self.assertEqual(crowd.wait_connected(10), 5)
                accepted = [server.accept() for _ in range(5)]
                self.assertEqual(sorted(a[1][0] for a in accepted),
                                 ["127.0.0.2"] * 3 + ["127.0.0.3"] * 2)
                received = {}
                deadline = time.monotonic() + 10
                for conn, address in accepted:
                    conn.settimeout(0.3)
                    data = b""
                    while len(data) < 4 and time.monotonic() < deadline:
                        try:
                            data += conn.recv(100)
                        except socket.timeout:
                            break
                    received[conn] = data
                # the first three clients are idle, the last two trickle
                by_client = {address: received[conn] for conn, address in accepted}
                self.assertEqual([by_client[c.getsockname()][:4] for c in crowd.sockets],
                                 [b"", b"", b"", b"abbb", b"abbb"])
                self.assertEqual(crowd.closed_by_server(), 0)
                accepted[0][0].close()
                accepted[4][0].close()
                self.assertTrue(peers.wait_until(lambda: crowd.closed_by_server() == 2))
                for conn, _ in accepted[1:4]:
                    conn.close()


class Ok(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


class TestCA(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="peers-tls-")
        cls.ca = peers.tls.TestCA(os.path.join(cls.tmp.name, "pki"))
        cls.good = peers.tls.HttpsServer(
            *cls.ca.issue("good", ["DNS:localhost", "IP:127.0.0.1"]), Ok)
        cls.other = peers.tls.HttpsServer(*cls.ca.issue("other", ["DNS:elsewhere.invalid"]), Ok)

    @classmethod
    def tearDownClass(cls):
        cls.good.stop()
        cls.other.stop()
        cls.tmp.cleanup()

    def fetch(self, port, cafile):
        ctx = ssl.create_default_context(cafile=cafile)
        with urllib.request.urlopen("https://localhost:%d/" % port, context=ctx,
                                    timeout=10) as r:
            return r.read()

    def test_clients_trusting_the_ca_reach_only_the_right_name(self):
        self.assertEqual(self.fetch(self.good.port, self.ca.ca_file), b"ok")
        for label, port, cafile in (("other host name", self.other.port, self.ca.ca_file),
                                    ("untrusted authority", self.good.port, None)):
            with self.subTest(label):
                with self.assertRaises(urllib.error.URLError) as caught:
                    self.fetch(port, cafile)
                self.assertIsInstance(caught.exception.reason, ssl.SSLCertVerificationError)

    def test_command_line_writes_the_files(self):
        folder = os.path.join(self.tmp.name, "cli")
        self.assertEqual(peers.tls.main(["tls", folder, "srv=DNS:localhost,IP:127.0.0.1"]), 0)
        for name in ("ca.pem", "srv.pem", "srv.key"):
            self.assertTrue(os.path.getsize(os.path.join(folder, name)) > 0, name)
        ctx = ssl.create_default_context(cafile=os.path.join(folder, "ca.pem"))
        ctx.load_cert_chain(os.path.join(folder, "srv.pem"), os.path.join(folder, "srv.key"))


class Pictures(unittest.TestCase):
    """The picture measures against figures worked out by hand."""

    def test_grain_and_edge_figures_of_raw_and_png_pictures(self):
        import numpy as np
        import peers.pictures as pictures
        # Grey 100 with +-10 in a checkerboard on the left, a step from 40
        # to 140 between columns 31 and 32 on the right half.
        image = np.zeros((48, 64, 4), dtype=np.uint8)
        image[..., 3] = 255
        ys, xs = np.mgrid[0:48, 0:64]
        image[..., :3] = np.where((xs + ys) % 2 == 0, 110, 90)[..., None]
        image[:, 16:32, :3] = 40
        image[:, 32:, :3] = 140
        with tempfile.TemporaryDirectory() as folder:
            raw = os.path.join(folder, "picture.bgra")
            image.tofile(raw)
            png = os.path.join(folder, "picture.png")
            import cv2
            self.assertTrue(cv2.imwrite(png, image))
            for loaded in (pictures.read_bgra(raw, 64, 48), pictures.read_bgra(png)):
                self.assertAlmostEqual(pictures.flat_deviation(loaded, (0, 0, 16, 48)), 10.0,
                                       places=3)
                self.assertAlmostEqual(pictures.flat_deviation(loaded, (40, 0, 64, 48)), 0.0)
                # The 3 x 3 Sobel of a step of 100: 4 x 100 on both columns
                # beside it, nothing further away.
                self.assertAlmostEqual(pictures.edge_response(loaded, (31, 1, 33, 47)), 400.0)
                self.assertAlmostEqual(pictures.edge_response(loaded, (36, 1, 60, 47)), 0.0)
            out = subprocess.run([sys.executable, "-m", "peers.pictures", raw, "--size", "64x48",
                                  "--flat", "0,0,16,48", "--edge", "31,1,33,47"],
                                 capture_output=True, text=True, check=True,
                                 env=dict(os.environ, PYTHONPATH=PYTHON_DIR))
            self.assertEqual(out.stdout.strip(), "flat_deviation=10.0000 edge_response=400.0000")
            # Several pictures: a line each, in their order.
            flat = os.path.join(folder, "flat.bgra")
            np.full((48, 64, 4), 77, dtype=np.uint8).tofile(flat)
            out = subprocess.run([sys.executable, "-m", "peers.pictures", raw, flat, raw,
                                  "--size", "64x48", "--flat", "0,0,16,48", "--mean", "0,0,64,48"],
                                 capture_output=True, text=True, check=True,
                                 env=dict(os.environ, PYTHONPATH=PYTHON_DIR))
            self.assertEqual(out.stdout.splitlines(),
                             ["flat_deviation=10.0000 mean_luma=105.0000",
                              "flat_deviation=0.0000 mean_luma=77.0000",
                              "flat_deviation=10.0000 mean_luma=105.0000"])
            with self.assertRaises(ValueError):
                pictures.read_bgra(raw, 64, 47)
            with self.assertRaises(ValueError):
                pictures.flat_deviation(image, (0, 0, 65, 48))


if __name__ == "__main__":
    unittest.main(verbosity=2)
