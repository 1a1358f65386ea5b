"""The receiver's control protocol against an independent python phone.

    phone_test.py RECEIVER_PROGRAM [unittest arguments]
"""
import os
import plistlib
import socket
import subprocess
import sys
import time
import unittest

from cryptography.exceptions import InvalidSignature

import peers
import phone as ph

PROGRAM = None

OPTIONS_ANSWER = (
    b"RTSP/1.0 200 OK\r\n"
    b"CSeq: 1\r\n"
    b"Server: AirTunes/220.68\r\n"
    b"Public: SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER,"
    b" SET_PARAMETER\r\n"
    b"\r\n")


class ReceiverTest(unittest.TestCase):
    idle_timeout_ms = None
    request_deadline_ms = None

    def setUp(self):
        self.receiver = ph.Receiver(PROGRAM, self.idle_timeout_ms,
                                    self.request_deadline_ms)
        self.conns = []

    def tearDown(self):
        for c in self.conns:
            c.close()
        self.assertEqual(self.receiver.close(), 0)

    def connect(self, source=None):
        c = ph.Connection(self.receiver.port, source=source)
        self.conns.append(c)
        return c


class RtspBasics(ReceiverTest):
    def test_options_answer_is_exact(self):
        c = self.connect()
        c.send_raw(c.build("OPTIONS", "*", cseq=1))
        self.assertEqual(c.read_response().raw, OPTIONS_ANSWER)

    def test_curl_options(self):
        out = subprocess.run(
            # the tool's request option sets the RTSP request
            ["curl", "-s", "-i", "--max-time", "10", "-X", "OPTIONS",
             "rtsp://127.0.0.1:%d/" % self.receiver.port],
            capture_output=True, check=True)
        self.assertEqual(out.stdout, OPTIONS_ANSWER)

    def test_requests_answered_with_their_cseq(self):
        c = self.connect()
        cases = [
            # method, headers, body, expected body, log line expected
            ("GET_PARAMETER", [("Content-Type", "text/parameters")],
             b"volume\r\n", b"volume: 0.0\r\n", None),
            ("GET_PARAMETER", [("Content-Type", "text/parameters")],
             b"bass\r\nvolume\r\n", b"volume: 0.0\r\n",
             "Found an unknown parameter: bass"),
            ("SET_PARAMETER", [("Content-Type", "text/parameters")],
             b"volume: -20.5\r\n", b"",
             "RAOP not initialized at SET_PARAMETER"),
            ("FLUSH", [("RTP-Info", "seq=1234;rtptime=5")], b"", b"",
             "Flush with RTP-Info: seq=1234;rtptime=5"),
            ("FLUSH", [], b"", b"", "RAOP not initialized at FLUSH"),
            ("RECORD", [], b"", b"", None),
            ("TEARDOWN", [], b"", b"", None),
        ]
        for method, headers, body, want, log in cases:
            with self.subTest(method=method, headers=headers):
                res = c.request(method, "rtsp://127.0.0.1/1", headers, body)
                self.assertEqual(res.code, 200)
                self.assertEqual(res.body, want)
                self.assertEqual(res.header("Server"), "AirTunes/220.68")
                if log:
                    self.assertTrue(self.receiver.wait_line(log), log)
        self.assertEqual(c.request("TEARDOWN", "rtsp://x/1").header(
            "Connection"), "close")
        self.assertEqual(c.request("RECORD", "rtsp://x/1").header(
            "Audio-Latency"), "11025")

    def test_request_without_cseq_gets_no_answer(self):
        c = self.connect()
        c.send_raw(c.build("OPTIONS", "*"))
        c.send_raw(c.build("OPTIONS", "*", cseq=7))
        res = c.read_response()
        self.assertEqual(res.header("CSeq"), "7")
        self.assertFalse(c.buf)
        self.assertEqual(
            self.receiver.wait_count("Didn't get response", 1), 1)

    def test_split_request_is_answered_once(self):
        c = self.connect()
        data = c.build("GET_PARAMETER", "rtsp://127.0.0.1/1",
                       [("Content-Type", "text/parameters")], b"volume\r\n",
                       cseq=3)
        for cut in (5, 40, len(data) - 3):
            c.send_raw(data[:cut])
            data = data[cut:]
            time.sleep(0.05)
        c.send_raw(data)
        res = c.read_response()
        self.assertEqual((res.header("CSeq"), res.body),
                         ("3", b"volume: 0.0\r\n"))
        self.assertFalse(c.closed_by_peer(0.3))
        self.assertEqual(c.buf, b"")
        self.assertGreaterEqual(
            self.receiver.wait_count("Request not complete", 1), 1)

    def test_pipelined_requests_are_answered_in_turn(self):
        c = self.connect()
        c.send_raw(c.build("OPTIONS", "*", cseq=1) +
                   c.build("GET_PARAMETER", "rtsp://x/1",
                           [("Content-Type", "text/parameters")],
                           b"volume\r\n", cseq=2) +
                   c.build("OPTIONS", "*", cseq=3))
        self.assertEqual([c.read_response().header("CSeq")
                          for _ in range(3)], ["1", "2", "3"])

    def test_second_client_waits_for_the_first(self):
        first = self.connect()
        first.request("OPTIONS", "*")
        second = self.connect()
        second.send_raw(second.build("OPTIONS", "*", cseq=1))
        second.sock.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            second.sock.recv(1)
        first.close()
        second.sock.settimeout(5)
        self.assertEqual(second.read_response().raw, OPTIONS_ANSWER)

    def test_unknown_method_closes_without_answer(self):
        c = self.connect()
        c.send_raw(b"FOO / RTSP/1.0\r\nCSeq: 1\r\n\r\n")
        self.assertTrue(c.closed_by_peer())
        self.assertEqual(c.buf, b"")
        self.assertTrue(self.receiver.wait_line(
            "Error in parsing: HPE_INVALID_METHOD"))

    def test_oversized_body_is_refused_and_closed(self):
        c = self.connect()
        # only the head: the refusal must not wait for 2 MiB
        c.send_raw(b"SET_PARAMETER rtsp://x/1 RTSP/1.0\r\nCSeq: 4\r\n"
                   b"Content-Type: text/parameters\r\n"
                   b"Content-Length: 2097152\r\n\r\n")
        res = c.read_response()
        self.assertEqual((res.code, res.header("CSeq")), (413, "4"))
        self.assertTrue(c.closed_by_peer())

    def test_request_with_ambiguous_framing_is_refused_and_closed(self):
        # Read as having no body, the OPTIONS request carried in each body
        # would be answered as a second request.
        inner = b"OPTIONS * RTSP/1.0\r\nCSeq: 6\r\n\r\n"
        cases = [
            ("space before the colon", [("Content-Length ", str(len(inner)))],
             inner),
            ("gzip, chunked", [("Transfer-Encoding", "gzip, chunked")],
             b"%x\r\n%s\r\n0\r\n\r\n" % (len(inner), inner)),
        ]
        for what, headers, body in cases:
            with self.subTest(what):
                c = self.connect()
                head = c.build("SET_PARAMETER", "rtsp://x/1", headers, cseq=5)
                c.send_raw(head + body)
                res = c.read_response()
                self.assertEqual((res.code, res.header("CSeq")), (400, "5"))
                self.assertTrue(c.closed_by_peer())
                self.assertEqual(c.buf, b"")
                c.close()
        self.assertEqual(self.receiver.wait_count(
            "Error in parsing: HPE_STRICT", 2), 2)

    def test_body_at_the_limit_is_taken(self):
        c = self.connect()
        body = b"x" * (1024 * 1024 - 2) + b"\r\n"
        res = c.request("SET_PARAMETER", "rtsp://x/1",
                        [("Content-Type", "text/parameters")], body)
        self.assertEqual(res.code, 200)


class Info(ReceiverTest):
    def test_info_plist(self):
        c = self.connect()
        res = c.request("GET", "/info", protocol="HTTP/1.1")
        self.assertEqual(res.code, 200)
        self.assertEqual(res.header("Content-Type"),
                         "application/x-apple-binary-plist")
        self.assertTrue(res.body.startswith(b"bplist00"))
        info = plistlib.loads(res.body)
        expected = [
            ("sourceVersion", "220.68"), ("statusFlags", 4),
            ("macAddress", "01:02:03:04:05:06"),
            ("deviceID", "01:02:03:04:05:06"), ("name", "AppleTV"),
            ("vv", 2), ("keepAliveLowPower", True),
            ("keepAliveSendStatsAsBody", True), ("pi", None),
            ("audioFormats", [
                {"type": 100, "audioInputFormats": 67108860,
                 "audioOutputFormats": 67108860},
                {"type": 101, "audioInputFormats": 67108860,
                 "audioOutputFormats": 67108860}]),
            ("audioLatencies", [
                {"outputLatencyMicros": False, "type": 100,
                 "audioType": "default", "inputLatencyMicros": False},
                {"outputLatencyMicros": False, "type": 101,
                 "audioType": "default", "inputLatencyMicros": False}]),
            ("pk", None), ("model", "AppleTV2,1"),
            ("features", 130367356919), ("displays", None),
        ]
        self.assertEqual(list(info.keys()), [k for k, _ in expected])
        for key, value in expected:
            if value is not None:
                with self.subTest(key=key):
                    self.assertEqual(info[key], value)
                    self.assertIs(type(info[key]), type(value))
        for entries in (info["audioFormats"], info["audioLatencies"]):
            self.assertEqual([list(e) for e in entries],
                             [list(e) for e in expected[9][1]]
                             if entries is info["audioFormats"] else
                             [list(e) for e in expected[10][1]])
        self.assertIsInstance(info["pk"], bytes)
        self.assertEqual(len(info["pk"]), 32)
        self.assertRegex(info["pi"], "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-"
                         "[0-9a-f]{4}-[0-9a-f]{12}$")
        display = info["displays"]
        self.assertEqual(len(display), 1)
        self.assertEqual(list(display[0].keys()), [
            "uuid", "widthPhysical", "heightPhysical", "width", "height",
            "widthPixels", "heightPixels", "rotation", "refreshRate",
            "overscanned", "features", "maxFPS"])
        self.assertEqual(
            [display[0][k] for k in ("widthPhysical", "width", "height",
                                     "rotation", "refreshRate",
                                     "overscanned", "features", "maxFPS")],
            [False, 1920, 1080, False, 60, True, 14, 30])
        self.assertRegex(display[0]["uuid"], "^[0-9a-f-]{36}$")

    def test_info_with_query_is_not_routed(self):
        c = self.connect()
        res = c.request("GET", "/info?x=1", protocol="HTTP/1.1")
        self.assertEqual((res.code, res.body), (200, b""))
        self.assertIsNone(res.header("Content-Type"))


class Pairing(ReceiverTest):
    def test_pairing_completes_and_signatures_check(self):
        ph.pair(self.connect())
        self.assertEqual(self.receiver.count("Incorrect pair-verify"), 0)

    def test_flipped_bit_in_phone_signature_closes(self):
        for bit in (0, 200, 511):
            with self.subTest(bit=bit):
                c = self.connect()
                phone = ph.Phone()
                key = c.pair_setup().body
                res = c.request("POST", "/pair-verify", [],
                                phone.verify_message_1())
                msg = bytearray(phone.check_answer_1(res.body, key))
                msg[4 + bit // 8] ^= 1 << (bit % 8)
                res = c.request("POST", "/pair-verify", [], bytes(msg))
                self.assertEqual(res.code, 470)
                self.assertTrue(c.closed_by_peer())
        self.assertEqual(
            self.receiver.wait_count("Incorrect pair-verify signature", 3), 3)

    def test_receiver_signature_is_checked_by_the_phone(self):
        # The phone refuses a receiver that signs with another key than
        # the one pair-setup gave.
        c = self.connect()
        c.pair_setup()
        phone = ph.Phone()
        res = c.request("POST", "/pair-verify", [], phone.verify_message_1())
        other = ph.Phone().sign_public()
        with self.assertRaises(InvalidSignature):
            phone.check_answer_1(res.body, other)

    def test_refusals_leave_the_exchange_usable(self):
        c = self.connect()
        phone = ph.Phone()
        m1 = phone.verify_message_1()
        # before any pair-setup
        self.assertEqual(c.request("POST", "/pair-verify", [], m1).code, 455)
        cases = [
            ("/pair-setup", b"\x00" * 31, 400),
            ("/pair-setup", b"\x00" * 33, 400),
            ("/pair-verify", m1[:67], 400),
            ("/pair-verify", m1[:3], 400),
            ("/pair-verify", b"\x02" + m1[1:], 400),
        ]
        key = c.pair_setup().body
        for url, body, code in cases:
            with self.subTest(url=url, length=len(body)):
                res = c.request("POST", url, [], body)
                self.assertEqual((res.code, res.body), (code, b""))
        # the exchange is still at "set up": verification goes on
        res = c.request("POST", "/pair-verify", [], m1)
        self.assertEqual(res.code, 200)
        res = c.request("POST", "/pair-verify", [],
                        phone.check_answer_1(res.body, key))
        self.assertEqual(res.code, 200)
        # verified: a further verify message is out of order
        self.assertEqual(c.request("POST", "/pair-verify", [], m1).code, 455)


class Setup(ReceiverTest):
    def paired(self):
        c = self.connect()
        ph.pair(c)
        return c

    def test_setup_sequence(self):
        c = self.paired()
        res = ph.first_setup(c)
        self.assertEqual((res.code, res.body), (200, b""))
        self.assertIsNone(res.header("Content-Length"))
        self.assertTrue(self.receiver.wait_line("model = Phone1,1"))

        res = ph.plist_request(c, "SETUP", {"streams": [
            {"type": 110, "streamConnectionID": 12345678901234}]})
        self.assertEqual(res.code, 200)
        answer = plistlib.loads(res.body)
        self.assertEqual(list(answer), ["eventPort", "timingPort", "streams"])
        self.assertEqual(answer["eventPort"], self.receiver.port)
        self.assertNotEqual(answer["timingPort"], 0)
        self.assertEqual(len(answer["streams"]), 1)
        self.assertEqual(answer["streams"][0]["type"], 110)
        data_port = answer["streams"][0]["dataPort"]
        socket.create_connection(("127.0.0.1", data_port), timeout=2).close()
        self.assertTrue(self.receiver.wait_line("streamConnectionID = "
                                                "12345678901234"))

        res = ph.plist_request(c, "SETUP", {"streams": [
            {"type": 96, "controlPort": 7011}]})
        self.assertEqual(res.code, 200)
        answer = plistlib.loads(res.body)
        self.assertEqual(list(answer), ["streams"])
        entry = answer["streams"][0]
        self.assertEqual(list(entry), ["dataPort", "type", "controlPort"])
        self.assertEqual(entry["type"], 96)
        self.assertNotEqual(entry["dataPort"], 0)
        self.assertNotEqual(entry["controlPort"], 0)

        # with an audio stream, parameters no longer warn
        c.request("SET_PARAMETER", "rtsp://x/1",
                  [("Content-Type", "text/parameters")], b"volume: -3.0\r\n")
        self.assertEqual(
            self.receiver.count("RAOP not initialized at SET_PARAMETER"), 0)

    def test_refused_setups(self):
        plain = {"ekey": bytes(16), "eiv": bytes(16)}
        cases = [
            # name, pair first, body, status, closes, log line
            ("before pairing", False, plain, 470, False,
             "pair-verify was not completed"),
            ("wrapped ekey", True, {"ekey": bytes(72), "eiv": bytes(16)},
             501, False, "cannot unwrap keys"),
            ("short eiv", True, {"ekey": bytes(16), "eiv": bytes(8)}, 400,
             False, "eiv of 8 bytes"),
            ("stream before keys", True, {"streams": [{"type": 110}]}, 455,
             True, "RAOP not initialized at SETUP"),
            ("unknown stream type", True, None, 400, True,
             "stream of unknown type 97"),
        ]
        for name, do_pair, body, code, closes, log in cases:
            with self.subTest(name):
                c = self.connect()
                if do_pair:
                    ph.pair(c)
                if body is None:
                    self.assertEqual(ph.first_setup(c).code, 200)
                    body = {"streams": [{"type": 97}]}
                res = ph.plist_request(c, "SETUP", body)
                self.assertEqual((res.code, res.body), (code, b""))
                self.assertEqual(c.closed_by_peer(0.5 if not closes else 3),
                                 closes)
                self.assertTrue(self.receiver.wait_line(log), log)
                c.close()

    def test_setup_on_another_connection_than_the_pairing(self):
        a = self.paired()
        b = None
        a.close()
        b = self.connect()
        res = ph.first_setup(b)
        self.assertEqual(res.code, 470)

    def test_repeated_first_setup_frees_the_old_streams(self):
        c = self.paired()
        ph.first_setup(c)
        res = ph.plist_request(c, "SETUP", {"streams": [{"type": 110}]})
        old_port = plistlib.loads(res.body)["streams"][0]["dataPort"]
        self.assertEqual(self.receiver.count("CALLBACK video_destroy"), 0)
        self.assertEqual(ph.first_setup(c).code, 200)
        self.assertTrue(self.receiver.wait_line("CALLBACK video_destroy"))
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", old_port), timeout=2)

    def test_mirror_teardown_renews_pairing(self):
        c = self.paired()
        key_before = None
        ph.first_setup(c)
        ph.plist_request(c, "SETUP", {"streams": [{"type": 110}]})
        res = ph.plist_request(c, "TEARDOWN", {"streams": [{"type": 110}]})
        self.assertEqual(res.code, 200)
        self.assertEqual(res.header("Connection"), "close")
        self.assertTrue(self.receiver.wait_line("CALLBACK video_destroy"))
        # the old pairing no longer admits SETUP
        self.assertEqual(ph.first_setup(c).code, 470)
        # a new pairing does, with a new receiver key
        ph.pair(c)
        self.assertEqual(ph.first_setup(c).code, 200)
        res = ph.plist_request(c, "TEARDOWN", {"streams": [{"type": 5}]})
        self.assertEqual(res.code, 400)
        self.assertTrue(c.closed_by_peer())
        self.assertEqual(
            self.receiver.wait_count("CALLBACK video_destroy", 2), 2)
        del key_before


class IdleTimeout(ReceiverTest):
    # long enough that pairing on a loaded machine is not idleness
    idle_timeout_ms = 4000
    request_deadline_ms = 1500

    def test_idle_connection_is_closed(self):
        c = self.connect()
        c.request("OPTIONS", "*")
        self.assertTrue(c.closed_by_peer(12))
        self.assertTrue(self.receiver.wait_line("Connection idle"))

    def test_connection_with_running_stream_stays(self):
        c = self.connect()
        ph.pair(c)
        ph.first_setup(c)
        ph.plist_request(c, "SETUP", {"streams": [{"type": 110}]})
        # neither a silence nor a request left half-sent ends it
        c.cseq += 1
        options = c.build("OPTIONS", "*", cseq=c.cseq)
        c.send_raw(options[:10])
        self.assertFalse(c.closed_by_peer(6))
        c.send_raw(options[10:])
        self.assertEqual(c.read_response().header("CSeq"), str(c.cseq))
        # once the stream ends the time-out applies again
        c.request("TEARDOWN", "rtsp://x/1", [("Content-Type",
                  "application/x-apple-binary-plist")],
                  plistlib.dumps({"streams": [{"type": 110}]},
                                 fmt=plistlib.FMT_BINARY))
        self.assertTrue(c.closed_by_peer(12))


class RequestDeadline(ReceiverTest):
    # Requests that never end: nothing the phone does must fit in either
    # time, so they are short; the deadline comes well before the idle time.
    idle_timeout_ms = 3000
    request_deadline_ms = 1500

    def test_a_request_that_never_ends_closes_its_connection(self):
        head = b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"
        cases = [
            # what goes at once, what trickles after it, the log line
            ("request head", b"", b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX-Pad: aa",
             "Request not complete within 1500 ms"),
            ("body", b"SET_PARAMETER rtsp://x/1 RTSP/1.0\r\nCSeq: 1\r\n"
             b"Content-Type: text/parameters\r\nContent-Length: 1000\r\n\r\n",
             b"volume", "Request not complete within 1500 ms"),
            # blank lines start no request: the idle time runs on
            ("blank lines after a request", head, b"\r\n",
             "Connection idle for 3000 ms"),
        ]
        for name, at_once, trickled, log in cases:
            with self.subTest(name):
                c = self.connect()
                c.send_raw(at_once)
                self.assertTrue(c.trickle(trickled, 0.2, 20))
                self.assertTrue(self.receiver.wait_line(log), log)
                c.close()
        self.assertEqual(self.receiver.count("Request not complete within"), 2)


class RequestInTime(ReceiverTest):
    # Pieces a loaded machine may hold up well within the deadline, and
    # pauses that together outlast the idle time.
    idle_timeout_ms = 5000
    request_deadline_ms = 3000

    def test_a_request_in_pieces_within_the_deadline_is_answered(self):
        c = self.connect()
        data = c.build("GET_PARAMETER", "rtsp://127.0.0.1/1",
                       [("Content-Type", "text/parameters")], b"volume\r\n",
                       cseq=3)
        for piece in (data[:20], data[20:60], data[60:-2]):
            c.send_raw(piece)
            time.sleep(0.4)
        c.send_raw(data[-2:])
        res = c.read_response()
        self.assertEqual((res.header("CSeq"), res.body),
                         ("3", b"volume: 0.0\r\n"))
        # a complete request restarts the idle time
        time.sleep(3)
        self.assertEqual(c.request("OPTIONS", "*").code, 200)
        time.sleep(3)
        self.assertEqual(c.request("OPTIONS", "*").code, 200)


class Sessions(ReceiverTest):
    def test_one_client_at_a_time_holds_the_paired_session(self):
        a = self.connect()
        ph.pair(a)
        b = self.connect("127.0.0.2")
        self.assertEqual(b.request("GET", "/info", protocol="HTTP/1.1").code,
                         200)
        self.assertEqual(b.pair_setup().code, 503)
        self.assertEqual(ph.first_setup(b).code, 470)
        self.assertEqual(ph.first_setup(a).code, 200)
        self.assertTrue(self.receiver.wait_line(
            "Pairing refused: another client holds the session"))
        # free again once that connection ends
        a.close()
        self.assertTrue(peers.wait_until(lambda: b.pair_setup().code == 200))
        ph.pair(b)
        self.assertEqual(ph.first_setup(b).code, 200)

    def test_clients_pairing_side_by_side_keep_their_own_exchange(self):
        a, b = self.connect(), self.connect("127.0.0.2")
        phone_a, phone_b = ph.Phone(), ph.Phone()
        key_a, key_b = a.pair_setup().body, b.pair_setup().body
        answer_a = a.request("POST", "/pair-verify", [],
                             phone_a.verify_message_1())
        answer_b = b.request("POST", "/pair-verify", [],
                             phone_b.verify_message_1())
        # each answer is signed over its own client's agreement
        last_a = phone_a.check_answer_1(answer_a.body, key_a)
        last_b = phone_b.check_answer_1(answer_b.body, key_b)
        self.assertEqual(b.request("POST", "/pair-verify", [], last_b).code,
                         200)
        # the first to finish holds the session
        self.assertEqual(a.request("POST", "/pair-verify", [], last_a).code,
                         503)
        self.assertEqual(ph.first_setup(a).code, 470)
        self.assertEqual(ph.first_setup(b).code, 200)


class SlowReader(ReceiverTest):
    def test_a_client_that_takes_no_answers_keeps_nobody_out(self):
        hog = socket.socket()
        self.addCleanup(hog.close)
        hog.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        hog.bind(("127.0.0.2", 0))
        hog.connect(("127.0.0.1", self.receiver.port))
        hog.setblocking(False)
        requests = b"".join(
            ph.Connection.build("GET", "/info", cseq=n, protocol="HTTP/1.1")
            for n in range(5000))
        try:
            sent = 0
            while sent < len(requests):
                sent += hog.send(requests[sent:])
        except BlockingIOError:
            pass
        c = ph.Connection(self.receiver.port, deadline=time.monotonic() + 15)
        self.conns.append(c)
        ph.pair(c)
        self.assertEqual(c.request("GET", "/info", protocol="HTTP/1.1").code,
                         200)
        # The receiver answers the hog's requests until its buffers are
        # full, then gives it 5 s: the answering is what a busy machine
        # slows (about 15 s on a loaded 2-core machine under ASan), so the
        # wait for the line is a failure bound only.
        self.assertTrue(self.receiver.wait_line(
            "Peer took no answer bytes for 5000 ms", timeout=90))


# A request head that a trickling client never ends.
ENDLESS_HEAD = b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX-Pad: aaaa"


class CrowdedListener(ReceiverTest):
    """Clients from other addresses that connect and then send nothing, or
    one byte a second, must not keep a phone out."""

    def test_phone_pairs_and_gets_info_past_a_hundred_slow_clients(self):
        layouts = [
            # idle, trickling, source addresses
            (50, 50, 100),
            (100, 0, 100),
            (0, 100, 100),
            (50, 50, 4),
        ]
        for idle, trickling, addresses in layouts:
            with self.subTest(idle=idle, trickling=trickling,
                              addresses=addresses), \
                    peers.ClientCrowd(self.receiver.port, idle, trickling,
                                      addresses, ENDLESS_HEAD) as crowd:
                crowd.wait_connected(3)
                time.sleep(1.5)  # the crowd holds the receiver first
                c = ph.Connection(self.receiver.port,
                                  deadline=time.monotonic() + 15)
                self.conns.append(c)
                ph.pair(c)
                res = c.request("GET", "/info", protocol="HTTP/1.1")
                self.assertEqual(res.code, 200)
                self.assertEqual(plistlib.loads(res.body)["name"], "AppleTV")
                self.assertEqual(ph.first_setup(c).code, 200)
                c.close()


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    # Every run has a network of its own: the phone's fixed ports and the
    # crowd's addresses meet nothing of the machine's.
    if not peers.enter_private_network():
        sys.exit("cannot make a private network (needs root)")
    unittest.main(verbosity=2)
