#!/usr/bin/python3
"""Drives PavokLiveExternal as the browser process would: starts it as a
renderer on a channel of our own, sends pages and checks the process messages
their scripts send. The channel format is the one described at the top of the
layer's process.cc and in platform/cef/README.md."""

import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

import peers

PROG = None
SWITCHES = [
    "--disable-extensions",
    "--disable-gpu",
    "--disable-gpu-compositing",
    "--disable-application-cache",
    "--disable-cache",
    "--disable-gpu-program-cache",
    "--disable-gpu-shader-disk-cache",
]
WINDOW_FUNCTIONS = ["pxLogin", "wvLogin", "mobileLogin", "gameAuthorize"]
# name -> how arguments travel
EXT_FUNCTIONS = {
    "closeWindow": "none",
    "logMsg": "strings",
    "onTokenExpired": "none",
    "openSystemBrowser": "strings",
    "openAppBrowser": "strings",
    "enterPrivacyMode": "strings",
    "exitPrivacyMode": "none",
    "registerCloseJs": "strings",
    "danmuCommand": "strings",
    "registerBackJs": "strings",
    "setBackEnable": "bools",
    "setBackBtnVisiable": "bools",
}


def recv_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            raise EOFError("channel closed")
        buf += chunk
    return buf


def recv_frame(conn):
    (length,) = struct.unpack(">I", recv_exact(conn, 4))
    body = recv_exact(conn, length)
    return body[0], body[1:]


def decode_message(body):
    browser, target, name_len = struct.unpack(">IBH", body[:7])
    off = 7
    name = body[off:off + name_len].decode()
    off += name_len
    (count,) = struct.unpack(">I", body[off:off + 4])
    off += 4
    args = []
    for _ in range(count):
        kind = body[off]
        off += 1
        if kind == 1:
            args.append(None)
        elif kind == 2:
            args.append(bool(body[off]))
            off += 1
        elif kind == 3:
            args.append(struct.unpack(">i", body[off:off + 4])[0])
            off += 4
        elif kind == 4:
            args.append(struct.unpack(">d", body[off:off + 8])[0])
            off += 8
        elif kind == 5:
            (n,) = struct.unpack(">I", body[off:off + 4])
            off += 4
            args.append(body[off:off + n].decode())
            off += n
        else:
            raise ValueError("unknown argument type %d" % kind)
    assert off == len(body), "trailing bytes in a message"
    return browser, target, name, args


class Renderer:
    def __init__(self, extra_args=()):
        self.dir = tempfile.TemporaryDirectory()
        path = os.path.join(self.dir.name, "channel")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(1)
        self.listener.settimeout(30)
        self.args = [PROG, "--type=renderer", *extra_args, "--renderer-channel=" + path]
        self.child = peers.Child(self.args, output="inherit")
        self.conn, _ = self.listener.accept()
        self.conn.settimeout(30)
        kind, body = recv_frame(self.conn)
        assert kind == 5, kind
        self.argv = body.decode().split("\0")[:-1]

    def page(self, script, browser=1):
        """Runs one page; returns (messages, exceptions)."""
        body = struct.pack(">II", browser, 1) + script.encode()
        self.conn.sendall(struct.pack(">IB", len(body) + 1, 1) + body)
        messages, exceptions = [], []
        while True:
            kind, body = recv_frame(self.conn)
            if kind == 2:
                b, target, name, args = decode_message(body)
                assert target == 0, "messages go to the browser process"
                messages.append((b, name, args))
            elif kind == 3:
                exceptions.append((struct.unpack(">I", body[:4])[0], body[4:].decode()))
            elif kind == 4:
                assert struct.unpack(">I", body)[0] == browser
                return messages, exceptions
            else:
                raise AssertionError("unexpected frame kind %d" % kind)

    def close(self):
        self.conn.close()
        self.listener.close()
        try:
            code = self.child.wait(30)
            if code is None:
                raise AssertionError("the renderer did not end with its channel")
            return code
        finally:
            self.child.kill()
            self.dir.cleanup()


class EntryTest(unittest.TestCase):
    def test_without_type_no_subprocess_runs(self):
        r = subprocess.run([PROG], timeout=30)
        self.assertEqual(r.returncode, 255)  # -1 as an exit status

    def test_other_process_types_end_with_zero(self):
        r = subprocess.run([PROG, "--type=gpu-process"], timeout=30)
        self.assertEqual(r.returncode, 0)


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.r = Renderer(extra_args=("--lang=en", "--enable-logging"))

    @classmethod
    def tearDownClass(cls):
        # Closing the channel ends the renderer with 0 (and, under the leak
        # checker, without leaks).
        rc = cls.r.close()
        if rc != 0:
            raise AssertionError("renderer exited with %d" % rc)

    def one(self, script, browser=1):
        msgs, exc = self.r.page(script, browser)
        self.assertEqual(exc, [])
        return [(n, a) for (_, n, a) in msgs]

    def test_command_line_gets_the_switches_after_the_given_ones(self):
        given = len(self.r.args)
        self.assertEqual(self.r.argv[1:given], self.r.args[1:])
        self.assertEqual(self.r.argv[given:], SWITCHES)

    def test_window_function_without_arguments_raises(self):
        msgs, exc = self.r.page("pxLogin();")
        self.assertEqual(msgs, [])
        self.assertEqual(len(exc), 1)
        self.assertIn("Invalid method arguments", exc[0][1])

    def test_exception_is_catchable_by_the_page(self):
        got = self.one("try { wvLogin(); } catch (e) { vorinExt.logMsg(e.message); }")
        self.assertEqual(got, [("logMsg", ["Invalid method arguments"])])

    def test_edge_cases(self):
        cases = [
            ("pxLogin('a', 'b')", [("pxLogin", ["a"])]),
            ("vorinExt.closeWindow(5)", [("closeWindow", [])]),
            ("vorinExt.logMsg()", [("logMsg", [])]),
            ("vorinExt.logMsg('a', 'b')", [("logMsg", ["a", "b"])]),
            ("vorinExt.setBackEnable(true, false)", [("setBackEnable", [True, False])]),
            ("gameAuthorize('t')", [("gameAuthorize", ["t"])]),
            # typed accessors: a number is no string, a string no boolean
            ("mobileLogin(42)", [("mobileLogin", [""])]),
            ("vorinExt.setBackBtnVisiable('yes', 1, true)",
             [("setBackBtnVisiable", [False, False, True])]),
        ]
        for script, want in cases:
            with self.subTest(script=script):
                self.assertEqual(self.one(script), want)

    def test_every_function_sends_its_own_name(self):
        for name in WINDOW_FUNCTIONS:
            with self.subTest(name=name):
                self.assertEqual(self.one("%s('x', 'y')" % name), [(name, ["x"])])
        for name, kind in EXT_FUNCTIONS.items():
            with self.subTest(name=name):
                if kind == "bools":
                    got = self.one("vorinExt.%s(true, false, true)" % name)
                    self.assertEqual(got, [(name, [True, False, True])])
                else:
                    got = self.one("vorinExt.%s('x', 'y')" % name)
                    self.assertEqual(got, [(name, [] if kind == "none" else ["x", "y"])])

    def test_vorinext_properties_are_accessors_in_name_order(self):
        script = """
            var names = Object.getOwnPropertyNames(vorinExt);
            var report = names.map(function (n) {
                var d = Object.getOwnPropertyDescriptor(vorinExt, n);
                return [n, typeof d.get, typeof d.set, typeof vorinExt[n]];
            });
            vorinExt.logMsg(JSON.stringify(report));
            vorinExt.logMsg(JSON.stringify(WINDOW.map(function (n) {
                return [n, Object.getOwnPropertyNames(this).indexOf(n) >= 0,
                        typeof window[n]];
            }, this)));
        """.replace("WINDOW", repr(WINDOW_FUNCTIONS))
        got = self.one(script)
        report = json.loads(got[0][1][0])
        self.assertEqual([r[0] for r in report], sorted(EXT_FUNCTIONS))
        for name, getter, setter, value in report:
            self.assertEqual((getter, setter, value), ("function", "function", "function"), name)
        window = json.loads(got[1][1][0])
        self.assertEqual(window, [[n, True, "function"] for n in WINDOW_FUNCTIONS])

    def test_each_page_gets_its_own_bindings_and_browser(self):
        first = self.r.page("this.marker = 1; vorinExt.extra = 2; "
                            "vorinExt.closeWindow(); pxLogin('p');", browser=3)
        self.assertEqual(first[0], [(3, "closeWindow", []), (3, "pxLogin", ["p"])])
        second = self.r.page("vorinExt.logMsg(typeof marker, String('extra' in vorinExt));",
                             browser=4)
        self.assertEqual(second[0], [(4, "logMsg", ["undefined", "false"])])

    def test_assigning_a_function_property_does_not_replace_it(self):
        got = self.one("vorinExt.logMsg = 5; vorinExt.logMsg('still');")
        self.assertEqual(got, [("logMsg", ["still"])])


if __name__ == "__main__":
    PROG = sys.argv.pop(1)
    unittest.main(verbosity=2)
