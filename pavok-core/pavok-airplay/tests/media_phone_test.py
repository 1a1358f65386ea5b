"""The receiver's media streams against an independent python phone.

    media_phone_test.py RECEIVER_PROGRAM ELD_TOOL [unittest arguments]

The phone pairs, sets up both streams with a 16-byte "ekey", mirrors an
ffmpeg/libx264 clip as encrypted length-prefixed payloads and sends
encrypted AAC-ELD over RTP with sync packets. The test receiver writes what
reaches its callbacks into a folder.
"""
import os
import plistlib
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import media_phone as mp
import peers
import phone as ph

PROGRAM = None
ELD_TOOL = None
EKEY = bytes(range(100, 116))
EIV = bytes(range(200, 216))
STREAM_ID = 987654321


class MediaTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        os.environ["AIRPLAY_MEDIA_DIR"] = self.dir.name
        try:
            self.receiver = ph.Receiver(PROGRAM)
        finally:
            del os.environ["AIRPLAY_MEDIA_DIR"]
        self.time_server = mp.TimeServer()
        self.socks = []
        self.conn = ph.Connection(self.receiver.port)
        self.phone = ph.pair(self.conn)
        res = ph.first_setup(self.conn, ekey=EKEY, eiv=EIV,
                             extra={"timingPort": self.time_server.port})
        self.assertEqual(res.code, 200)

    def tearDown(self):
        for s in self.socks:
            s.close()
        self.conn.close()
        self.assertEqual(self.receiver.close(), 0)
        self.time_server.close()
        self.dir.cleanup()

    def setup_stream(self, entry):
        res = ph.plist_request(self.conn, "SETUP", {"streams": [entry]})
        self.assertEqual(res.code, 200, res.raw)
        return plistlib.loads(res.body)

    def lines(self, prefix):
        return [l.split() for l in self.receiver.logs()
                if l.startswith(prefix + " ")]

    def wait_lines(self, prefix, n, timeout=30):
        self.receiver.wait_count(prefix + " ", n, timeout)
        return self.lines(prefix)


class Mirror(MediaTest):
    def start_mirror(self):
        answer = self.setup_stream({"type": 110,
                                    "streamConnectionID": STREAM_ID})
        self.data_port = answer["streams"][0]["dataPort"]
        self.cipher = mp.MirrorCipher(EKEY, self.phone.shared, STREAM_ID)

    def connect_mirror(self):
        s = socket.create_connection(("127.0.0.1", self.data_port),
                                     timeout=10)
        self.socks.append(s)
        return s

    def test_clip_arrives_as_annexb_pictures(self):
        self.start_mirror()
        sps, pps, aus = mp.h264_clip(os.path.join(self.dir.name, "c.h264"),
                                     24)
        self.assertEqual(len(aus), 24)
        s = self.connect_mirror()
        # a picture before any codec packet is dropped (but decrypted: the
        # keystream runs on)
        first = mp.length_prefixed(aus[1])
        s.sendall(mp.mirror_header(len(first), 0) +
                  self.cipher.encrypt(first))
        codec = mp.codec_payload(sps, pps)
        s.sendall(mp.mirror_header(len(codec), 1, dims=(320.0, 240.0)) +
                  codec)
        # an HTTP-looking header start is skipped
        s.sendall(b"POST")
        expected = []
        for i, au in enumerate(aus):
            payload = mp.length_prefixed(au)
            seconds, fraction = 3900000000 + i // 30, (i % 30) << 27
            s.sendall(mp.mirror_header(len(payload), 0, seconds, fraction) +
                      self.cipher.encrypt(payload))
            body = mp.annexb(au)
            nal = au[0][0] & 0x1F
            if nal == 5:
                body = mp.annexb([sps, pps]) + body
            pts = seconds * 1000000 + ((fraction * 1000000) >> 32)
            expected.append((nal, body, pts))
            if i == 3:
                # other packet types are read and skipped
                s.sendall(mp.mirror_header(100, 2) + bytes(100))
                s.sendall(mp.mirror_header(0, 4))
        got = self.wait_lines("VIDEO", len(expected))
        self.assertEqual(len(got), len(expected))
        for (nal, body, pts), line in zip(expected, got):
            n = int(line[1])
            with open(os.path.join(self.dir.name,
                                   "video-%05d.h264" % n), "rb") as f:
                data = f.read()
            self.assertEqual((int(line[2]), int(line[3]), int(line[4]),
                              int(line[5]), int(line[6])),
                             (nal, len(body), pts, 320, 240))
            self.assertEqual(data, body, "picture %d" % n)
        self.assertEqual(self.receiver.count("handle http data"), 1)

        # the time exchange: the first request carries about 0 us
        reqs = self.time_server.wait_requests(1, 10)
        self.assertGreaterEqual(len(reqs), 1)
        self.assertEqual(len(reqs[0]), 48)
        self.assertEqual(reqs[0][0], 0x23)
        seconds = struct.unpack(">I", reqs[0][40:44])[0]
        self.assertIn(seconds - mp.NTP_EPOCH, (0, 1, 2))

    def test_malformed_packets_are_dropped(self):
        self.start_mirror()
        sps, pps, aus = mp.h264_clip(os.path.join(self.dir.name, "c.h264"),
                                     4, gop=2)
        s = self.connect_mirror()
        codec = mp.codec_payload(sps, pps)
        # codec packets whose lengths run past the payload keep nothing
        for bad in (codec[:12], codec[:-1],
                    codec[:6] + b"\xff\xff" + codec[8:]):
            s.sendall(mp.mirror_header(len(bad), 1, dims=(1.0, 1.0)) + bad)
        s.sendall(mp.mirror_header(len(codec), 1, dims=(320.0, 240.0)) +
                  codec)

        good = [mp.length_prefixed(au) for au in aus]
        unit = aus[1][0]
        bad_payloads = [
            b"\x00\x00",                                   # short
            struct.pack(">I", len(unit) + 50) + unit,      # past the end
            struct.pack(">I", 0) + unit,                   # zero length
            struct.pack(">I", 0xFFFFFFF0) + unit,          # huge length
            mp.length_prefixed([unit]) + b"\x00\x00\x01",  # left-over bytes
            b"",                                           # empty
        ]
        order = [good[0]] + bad_payloads + good[1:]
        for p in order:
            s.sendall(mp.mirror_header(len(p), 0) + self.cipher.encrypt(p))
        got = self.wait_lines("VIDEO", len(good))
        time.sleep(0.2)
        got = self.lines("VIDEO")
        self.assertEqual(len(got), len(good))
        for k, line in enumerate(got):
            with open(os.path.join(self.dir.name,
                                   "video-%05d.h264" % int(line[1])),
                      "rb") as f:
                data = f.read()
            self.assertTrue(data.endswith(mp.annexb(aus[k])))
        self.assertEqual(
            self.receiver.count("malformed codec packet"), 3)
        self.assertEqual(
            self.receiver.count("malformed video payload"),
            len(bad_payloads))

        # a size over the limit ends this connection; the next one is
        # accepted and the stream goes on with the codec block kept
        s.sendall(mp.mirror_header(0xFFFFFFF0, 0) + bytes(64))
        self.assertTrue(self.receiver.wait_line("over the limit"))
        s.settimeout(10)
        try:
            self.assertEqual(s.recv(10), b"")
        except ConnectionResetError:
            pass
        s2 = self.connect_mirror()
        p = mp.length_prefixed(aus[0])
        s2.sendall(mp.mirror_header(len(p), 0) + self.cipher.encrypt(p))
        got = self.wait_lines("VIDEO", len(good) + 1)
        self.assertEqual(len(got), len(good) + 1)
        with open(os.path.join(self.dir.name, "video-%05d.h264" %
                               int(got[-1][1])), "rb") as f:
            self.assertEqual(f.read(), mp.annexb([sps, pps] + aus[0]))

    def test_a_stranger_on_the_mirror_port_is_turned_away(self):
        self.start_mirror()
        stranger = socket.socket()
        self.socks.append(stranger)
        stranger.bind(("127.0.0.2", 0))
        stranger.settimeout(10)
        stranger.connect(("127.0.0.1", self.data_port))
        try:
            self.assertEqual(stranger.recv(10), b"")
        except ConnectionResetError:
            pass
        self.assertTrue(self.receiver.wait_line(
            "Mirror connection from another address than the phone's"))
        sps, pps, aus = mp.h264_clip(os.path.join(self.dir.name, "c.h264"),
                                     4, gop=2)
        s = self.connect_mirror()
        codec = mp.codec_payload(sps, pps)
        s.sendall(mp.mirror_header(len(codec), 1, dims=(320.0, 240.0)) +
                  codec)
        for au in aus:
            p = mp.length_prefixed(au)
            s.sendall(mp.mirror_header(len(p), 0) + self.cipher.encrypt(p))
        self.assertEqual(len(self.wait_lines("VIDEO", len(aus))), len(aus))

    def test_stop_while_the_phone_stalls_mid_packet(self):
        self.start_mirror()
        s = self.connect_mirror()
        s.sendall(mp.mirror_header(1000, 0) + bytes(10))
        time.sleep(0.2)
        started = time.monotonic()
        res = self.conn.request(
            "TEARDOWN", "rtsp://x/1",
            [("Content-Type", "application/x-apple-binary-plist")],
            plistlib.dumps({"streams": [{"type": 110}]},
                           fmt=plistlib.FMT_BINARY))
        self.assertEqual(res.code, 200)
        self.assertLess(time.monotonic() - started, 5)
        self.assertTrue(self.receiver.wait_line("CALLBACK video_destroy"))


class Audio(MediaTest):
    def start_audio(self):
        self.control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.control.bind(("127.0.0.1", 0))
        self.socks.append(self.control)
        answer = self.setup_stream(
            {"type": 96, "controlPort": self.control.getsockname()[1]})
        entry = answer["streams"][0]
        self.data_port = entry["dataPort"]
        self.control_port = entry["controlPort"]
        self.key = mp.hashed_key(EKEY, self.phone.shared)
        self.frames_path = os.path.join(self.dir.name, "frames")
        subprocess.run([ELD_TOOL, "frames", "40", self.frames_path],
                       check=True)
        self.frames = mp.read_frames(self.frames_path)
        self.data = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socks.append(self.data)

    def reference(self, frames):
        src = os.path.join(self.dir.name, "ref-in")
        out = os.path.join(self.dir.name, "ref.pcm")
        mp.write_frames(src, frames)
        subprocess.run([ELD_TOOL, "decode", src, out], check=True)
        with open(out, "rb") as f:
            return f.read()

    def send(self, seq, k):
        self.data.sendto(
            mp.rtp_packet(seq, self.base + 480 * k, self.frames[k],
                          self.key, EIV),
            ("127.0.0.1", self.data_port))

    def test_sound_in_order_with_sync_times(self):
        self.start_audio()
        self.base = 0xFFFFFF00  # the RTP time wraps during the stream
        sync_us = 1700000000 * 1000000 + 250000
        sync_ts = self.base
        self.control.sendto(mp.sync_packet(sync_ts, sync_us),
                            ("127.0.0.1", self.control_port))
        self.assertTrue(self.receiver.wait_line(
            "raop_rtp->sync_timestamp = %d" % sync_ts, 10))
        # another sender's sync packet must not re-time the sound
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socks.append(stranger)
        stranger.bind(("127.0.0.2", 0))
        stranger.sendto(mp.sync_packet(sync_ts - 44100, sync_us),
                        ("127.0.0.1", self.control_port))
        self.assertTrue(self.receiver.wait_line("from another sender"))
        # sound stamped at the sync time itself is decoded, not handed over
        self.send(65530, 0)

        # sequence numbers wrap; 3 comes after 4: handed out as missing
        # when 4 is drained, then ignored as too old
        order = [1, 2, 4, 3, 5, 6, 7, 8, 9]
        for k in order:
            self.send((65530 + k) & 0xFFFF, k)
        got = self.wait_lines("AUDIO", 8, 20)
        time.sleep(0.3)
        got = self.lines("AUDIO")
        played = [1, 2, 4, 5, 6, 7, 8, 9]
        self.assertEqual(len(got), len(played))
        for k, line in zip(played, got):
            diff = 480 * k
            self.assertEqual(int(line[2]), diff * 1000000 // 44100 + sync_us)
            self.assertEqual(int(line[3]), 960)
        # the decoder saw 0 and every stored packet in
        # arrival order; 3 came too late to be stored
        ref = self.reference([self.frames[k] for k in [0] + played])
        with open(os.path.join(self.dir.name, "audio.pcm"), "rb") as f:
            pcm = f.read()
        self.assertEqual(len(pcm), 1920 * len(played))
        self.assertEqual(pcm, ref[1920:])
        self.assertGreater(max(abs(v) for v in
                               struct.unpack("<%dh" % (len(pcm) // 2), pcm)),
                           100)

    def test_volume_and_flush_reach_the_callbacks(self):
        self.start_audio()
        for body, want in ((b"volume: -20.0\r\n", "-20.0"),
                           (b"volume: 3.0\r\n", "0.0"),
                           (b"volume: -200\r\n", "-144.0")):
            self.conn.request("SET_PARAMETER", "rtsp://x/1",
                              [("Content-Type", "text/parameters")], body)
            self.assertTrue(self.receiver.wait_line(
                "CALLBACK audio_set_volume %s" % want, 10))
        self.conn.request("FLUSH", "rtsp://x/1")
        self.assertTrue(self.receiver.wait_line("CALLBACK audio_flush", 10))


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    ELD_TOOL = sys.argv.pop(1)
    # A network of its own: the phone's ports and the stranger's address
    # meet nothing of the machine's.
    if not peers.enter_private_network():
        sys.exit("cannot make a private network (needs root)")
    unittest.main(verbosity=2)
