#!/usr/bin/python3
"""pavok-upload against HTTPS servers of our own (python's http.server in TLS
with the test certificate authority of harness/peers, named in the program's
configuration).

Each transfer must connect and finish its TLS handshake within the program's
5 s connect time-out. The handshake costs milliseconds of CPU on either side
(P-256 keys, the system's authorities looked up by hash, not parsed whole),
so even a process getting a fifth of a core has seconds to spare; the 60 s
bound on a run only ends a program that hangs."""

import email
import email.policy
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import zipfile
from http.server import BaseHTTPRequestHandler

import peers.tls

PROG = None
UPLOAD_PATH = "/cgi-bin/zrt_rs_upload_fcgi"
FEEDBACK_PATH = "/feedback/submit"
DEFAULT_UA = "Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 5.1; CIBA)"
FEEDBACK_UA = ("Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36  (KHTML, like Gecko) "
               "Chrome/64.0.3282.119 CefLib/3.3282.1742.g96f907e SYSTEM/Windows 6.1 "
               "org.example.pavok_pc/{version} DeviceID/0A1B2C3D Safari/537.36")


class Server:
    """An HTTPS server presenting a certificate of the test CA, recording
    what is posted to it and answering with the status of the test's
    choice."""

    def __init__(self, cert, key):
        self.requests = []
        self.status = 200
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                server.requests.append((self.path, self.headers, body))
                self.send_response(server.status)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        self.https = peers.tls.HttpsServer(cert, key, Handler)
        self.port = self.https.port

    def stop(self):
        self.https.stop()


def multipart_fields(headers, body):
    msg = email.message_from_bytes(
        b"Content-Type: " + headers["Content-Type"].encode() + b"\r\n\r\n" + body,
        policy=email.policy.HTTP)
    out = []
    for part in msg.iter_parts():
        name = part.get_param("name", header="content-disposition")
        out.append((name, part.get_payload(decode=True)))
    return out


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class UploadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="pavok-upload-")
        # One server for localhost and 127.0.0.1, one for another name.
        cls.ca = peers.tls.TestCA(os.path.join(cls.tmp, "pki"))
        cls.good = Server(*cls.ca.issue("good", ["DNS:localhost", "IP:127.0.0.1"]))
        cls.other = Server(*cls.ca.issue("other", ["DNS:elsewhere.invalid"]))

    @classmethod
    def tearDownClass(cls):
        cls.good.stop()
        cls.other.stop()
        shutil.rmtree(cls.tmp)

    def setUp(self):
        self.root = tempfile.mkdtemp(dir=self.tmp)
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        shutil.copy(PROG, os.path.join(self.bin, "pavok-upload"))
        self.work = os.path.join(self.root, "work")
        os.makedirs(self.work)
        self.config_home = os.path.join(self.root, "config")
        self.data_home = os.path.join(self.root, "data")
        self.good.requests.clear()
        self.good.status = 200
        self.other.requests.clear()
        self.configure()

    def configure(self, port=None, public_host="localhost", ca=True):
        port = port or self.good.port
        lines = [
            "public_upload_url=https://%s:%d%s" % (public_host, port, UPLOAD_PATH),
            "internal_upload_url=https://127.0.0.1:%d%s" % (port, UPLOAD_PATH),
            "feedback_url=https://%s:%d%s" % (public_host, port, FEEDBACK_PATH),
            "app_id=org.example.pavok_pc",
            "device_id=0A1B2C3D",
            "code_page=CP1252",
        ]
        if ca:
            lines.append("ca_file=" + self.ca.ca_file)
        write(os.path.join(self.bin, "pavok-upload.conf"), "\n".join(lines) + "\n")

    def run_upload(self, *args, wrap=(), env_extra=None):
        env = dict(os.environ, HOME=self.root, XDG_CONFIG_HOME=self.config_home,
                   XDG_DATA_HOME=self.data_home, PAVOK_UPLOAD_DEBUG="1", **(env_extra or {}))
        r = subprocess.run([*wrap, os.path.join(self.bin, "pavok-upload"), *args], cwd=self.work,
                           env=env, capture_output=True, timeout=60)
        return r

    def log_lines(self):
        path = os.path.join(self.work, "pavok-upload.log")
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            data = f.read().decode()
        self.assertTrue(data.endswith(" \n"))
        return [line[:-1] for line in data.split("\n")[:-1]]

    def make_logs(self):
        base = os.path.join(self.config_home, "Corvane", "pavok2")
        write(os.path.join(base, "logs", "a.log"), "a")
        write(os.path.join(base, "logs", "sub", "b.log"), "b")
        write(os.path.join(base, "logs", "update", "u.log"), "update")
        write(os.path.join(base, "logs", "zz.log"), "listed after update")
        write(os.path.join(base, "basic", "c.log"), "c")
        write(os.path.join(base, "basic", "deep", "d.log"), "d")
        write(os.path.join(base, "business", "e.log"), "e")
        write(os.path.join(base, "business", "nested", "f.log"), "not copied")
        # left over from an earlier run: the staging folder is refilled
        write(os.path.join(self.config_home, "Corvane", "pavok2tmp", "stale.log"), "stale")

    def test_upload_log_posts_archive_fields_and_feedback(self):
        self.make_logs()
        r = self.run_upload("1", "oper=upload_log&uid=7&desc=a|b=c%+d&version=2.0&zz=last")
        self.assertEqual(r.returncode, 0, r.stderr)

        self.assertEqual(len(self.good.requests), 2)
        path, headers, body = self.good.requests[0]
        self.assertEqual(path, UPLOAD_PATH)
        self.assertEqual(headers["Host"], "localhost:%d" % self.good.port)
        self.assertEqual(headers["User-Agent"], DEFAULT_UA)
        fields = multipart_fields(headers, body)
        self.assertEqual([f[0] for f in fields],
                         ["desc", "err_type", "oper", "uid", "version", "zz", "files"])
        values = dict(fields[:-1])
        self.assertEqual(values["desc"], b"a&b=c%+d")
        self.assertEqual(values["err_type"], b"")
        with zipfile.ZipFile(io.BytesIO(fields[-1][1])) as z:
            names = sorted(z.namelist())
            self.assertEqual(names, ["a.log", "c.log", "deep/", "deep/d.log", "e.log", "sub/",
                                     "sub/b.log", "zz.log"])
            self.assertEqual(z.read("sub/b.log"), b"b")

        path, headers, body = self.good.requests[1]
        self.assertEqual(path, FEEDBACK_PATH)
        self.assertEqual(headers["User-Agent"], FEEDBACK_UA.format(version="2.0"))
        form = urllib.parse.parse_qs(body.decode(), keep_blank_values=True, strict_parsing=True)
        self.assertEqual(form, {"title": [""], "content": ["a&b=c%+d"], "uin": ["7"],
                                "model": ["2.0"], "sysVer": ["pavok_pc"]})
        self.assertEqual(list(form), ["title", "content", "uin", "model", "sysVer"])

        log = self.log_lines()
        self.assertEqual(len(log), 3)
        self.assertRegex(log[0], r"^zipdir tchar_to_utf8 .*/Corvane/pavok2tmp/"
                                 r"log\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.zip$")
        self.assertEqual(log[1], "url https://localhost:%d%s" % (self.good.port, UPLOAD_PATH))
        self.assertEqual(log[2], "http_code 200")

    def test_selector_other_than_1_uses_the_internal_endpoint(self):
        for selector in ("0", "2", "x"):
            with self.subTest(selector=selector):
                self.good.requests.clear()
                r = self.run_upload(selector, "oper=upload_log&err_type=x=y")
                self.assertEqual(r.returncode, 0)
                _, headers, body = self.good.requests[0]
                self.assertEqual(headers["Host"], "127.0.0.1:%d" % self.good.port)
                fields = dict(multipart_fields(headers, body))
                self.assertEqual(fields["err_type"], b"x=y")

    def test_empty_version_and_cp1252_description(self):
        r = self.run_upload("1", "oper=upload_log&version=&desc=caf\xe9".encode("latin-1"))
        self.assertEqual(r.returncode, 0)
        _, headers, body = self.good.requests[1]
        self.assertIn("org.example.pavok_pc/ DeviceID/0A1B2C3D", headers["User-Agent"])
        form = urllib.parse.parse_qs(body.decode(), keep_blank_values=True)
        self.assertEqual(form["content"], ["caf\u00e9"])

    def test_status_500_is_a_failed_upload(self):
        self.good.status = 500
        r = self.run_upload("1", "oper=upload_log")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.log_lines()[-1], "http_code 500")

    def test_unverified_servers_get_no_request(self):
        cases = [
            ("untrusted authority", dict(ca=False)),
            ("other host name", dict(port=self.other.port)),
        ]
        for label, cfg in cases:
            with self.subTest(label):
                self.configure(**cfg)
                for f in ("pavok-upload.log",):
                    p = os.path.join(self.work, f)
                    if os.path.exists(p):
                        os.remove(p)
                r = self.run_upload("1", "oper=upload_log&desc=secret")
                self.assertEqual(r.returncode, 1)
                self.assertEqual(self.log_lines()[-1], "CUrlRes 60")
                self.assertEqual(self.good.requests, [])
                self.assertEqual(self.other.requests, [])

    def test_no_process_is_started(self):
        self.make_logs()
        trace = os.path.join(self.root, "trace")
        # the leak checker cannot run under ptrace
        asan = os.environ.get("ASAN_OPTIONS", "")
        r = self.run_upload("1", "oper=upload_log&uid=1",
                            wrap=("strace", "-f", "-qq", "-o", trace, "-e", "trace=execve"),
                            env_extra={"ASAN_OPTIONS": asan + ":detect_leaks=0"})
        self.assertEqual(r.returncode, 0)
        with open(trace) as f:
            execs = [line for line in f if "execve(" in line]
        self.assertEqual(len(execs), 1, execs)

    def test_upload_dump_takes_the_newest_matching_dump(self):
        temp = os.path.join(self.data_home, "Temp")
        now = time.time()
        for name, age, text in (("PavokLive32_a.dmp", 300, "old"), ("PavokLive32_b.dmp", 10, "newest"),
                                ("PavokLive32_c.dmp", 100, "middle"), ("Other.dmp", 1, "other"),
                                ("pavoklive32_d.dmp", 0, "wrong case")):
            write(os.path.join(temp, name), text)
            os.utime(os.path.join(temp, name), (now - age, now - age))
        r = self.run_upload("1", "oper=upload_dump&uid=3")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(self.good.requests), 1)
        _, headers, body = self.good.requests[0]
        fields = multipart_fields(headers, body)
        self.assertEqual([f[0] for f in fields],
                         ["desc", "err_type", "oper", "path", "uid", "files"])
        with zipfile.ZipFile(io.BytesIO(fields[-1][1])) as z:
            self.assertEqual(z.namelist(), ["PavokLive32MidDump.dmp"])
            self.assertEqual(z.read("PavokLive32MidDump.dmp"), b"newest")
        archives = [n for n in os.listdir(temp) if n.startswith("dmp") and n.endswith(".zip")]
        self.assertEqual(len(archives), 1)

    def test_upload_dump_takes_regular_files_only(self):
        # A link named like a dump, newer than the real one, pointing at a
        # file the dump folder's writer must not get uploaded; a FIFO named
        # like a dump, which a reader would wait on for ever.
        temp = os.path.join(self.data_home, "Temp")
        secret = os.path.join(self.root, "secret.txt")
        write(secret, "secret")
        now = time.time()
        cases = (
            ("beside a real dump", "real dump"),
            ("alone", None),
        )
        for label, real in cases:
            with self.subTest(label):
                shutil.rmtree(temp, ignore_errors=True)
                os.makedirs(temp)
                self.good.requests.clear()
                if real is not None:
                    write(os.path.join(temp, "PavokLive32_a.dmp"), real)
                    os.utime(os.path.join(temp, "PavokLive32_a.dmp"), (now - 100, now - 100))
                os.symlink(secret, os.path.join(temp, "PavokLive32_z.dmp"))
                os.utime(secret, (now, now))
                os.mkfifo(os.path.join(temp, "PavokLive32_f.dmp"))
                r = self.run_upload("1", "oper=upload_dump&uid=3")
                if real is None:
                    self.assertEqual(r.returncode, 255, r.stderr)  # -1: no dump file
                    self.assertEqual(self.good.requests, [])
                    continue
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(len(self.good.requests), 1)
                _, headers, body = self.good.requests[0]
                with zipfile.ZipFile(io.BytesIO(multipart_fields(headers, body)[-1][1])) as z:
                    self.assertEqual(z.read("PavokLive32MidDump.dmp"), real.encode())

    def test_upload_dump_without_a_dump(self):
        write(os.path.join(self.data_home, "Temp", "Other.dmp"), "x")
        r = self.run_upload("1", "oper=upload_dump")
        self.assertEqual(r.returncode, 255)  # -1
        self.assertEqual(self.good.requests, [])

    def test_other_operations_and_short_command_lines_do_nothing(self):
        for args in (("1",), ("1", "oper=delete_file&path=x"), ("1", "oper=unknown"), ("1", "")):
            with self.subTest(args=args):
                r = self.run_upload(*args)
                self.assertEqual(r.returncode, 0)
        self.assertEqual(self.good.requests, [])


if __name__ == "__main__":
    PROG = sys.argv.pop(1)
    unittest.main(verbosity=2)
