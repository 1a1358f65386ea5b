"""The phone's media side, for the tests: the mirror stream's packets and
cipher, the audio stream's RTP and sync packets and cipher, an H.264 clip
from ffmpeg and libx264, and a time server answering the receiver's timing
requests. Written from the byte tables with python3-cryptography; it shares
no code with the receiver.
"""
import socket
import struct
import subprocess
import threading

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from phone import sha512

NTP_EPOCH = 2208988800


def ntp_bytes(us):
    """NTP form, big-endian: seconds since 1900, then the fraction."""
    seconds = us // 1000000 + NTP_EPOCH
    fraction = ((us % 1000000) << 32) // 1000000
    return struct.pack(">II", seconds, fraction)


def ntp_to_us(data):
    seconds, fraction = struct.unpack(">II", data)
    return seconds * 1000000 + ((fraction * 1000000) >> 32)


def hashed_key(ekey, shared):
    return sha512(ekey + shared)[:16]


# --- mirror ---------------------------------------------------------------

class MirrorCipher:
    """One AES-CTR keystream over every video payload of the stream."""

    def __init__(self, ekey, shared, stream_id):
        h = hashed_key(ekey, shared)
        key = sha512(b"AirPlayStreamKey%d" % stream_id + h)[:16]
        iv = sha512(b"AirPlayStreamIV%d" % stream_id + h)[:16]
        self.enc = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()

    def encrypt(self, payload):
        return self.enc.update(payload)


def mirror_header(size, kind, seconds=0, fraction=0, dims=None):
    h = bytearray(128)
    struct.pack_into("<IH", h, 0, size, kind)
    struct.pack_into("<II", h, 8, fraction, seconds)
    if dims:
        w, hgt = dims
        struct.pack_into("<ff", h, 40, w, hgt)
        struct.pack_into("<ff", h, 56, w, hgt)
    return bytes(h)


def codec_payload(sps, pps):
    """An AVC configuration record with one SPS and one PPS."""
    return (bytes([1, sps[1], sps[2], sps[3], 0xFF, 0xE1]) +
            struct.pack(">H", len(sps)) + sps + b"\x01" +
            struct.pack(">H", len(pps)) + pps)


def length_prefixed(units):
    return b"".join(struct.pack(">I", len(u)) + u for u in units)


def annexb(units):
    return b"".join(b"\x00\x00\x00\x01" + u for u in units)


def split_annexb(data):
    """NAL units of an Annex-B stream."""
    units, i, n = [], 0, len(data)
    starts = []
    while i < n - 2:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            starts.append(i + 3)
            i += 3
        else:
            i += 1
    for k, s in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else n
        unit = data[s:end]
        while unit.endswith(b"\x00") and k + 1 < len(starts):
            unit = unit[:-1]  # the zero of a four-byte start code
        units.append(unit)
    return units


def h264_clip(path, frames, size="320x240", gop=10):
    """(sps, pps, [access units as lists of slice NAL units])."""
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc=size=%s:rate=30" % size, "-frames:v", str(frames),
         "-c:v", "libx264", "-preset", "veryfast", "-g", str(gop),
         "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264", path],
        check=True, timeout=60)
    with open(path, "rb") as f:
        units = split_annexb(f.read())
    sps = pps = None
    aus, current = [], []
    for u in units:
        t = u[0] & 0x1F
        if t == 7:
            sps = sps or u
        elif t == 8:
            pps = pps or u
        elif t in (1, 5):
            current.append(u)
            aus.append(current)  # one slice a picture with x264's defaults
            current = []
    return sps, pps, aus


class TimeServer:
    """Answers the receiver's NTP-style timing requests on loopback."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self.cond = threading.Condition()
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                data, addr = self.sock.recvfrom(128)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.cond:
                self.requests.append(data)
                self.cond.notify_all()
            reply = bytearray(48)
            reply[0] = 0x24
            now = ntp_bytes(1700000000 * 1000000)
            for off in (16, 24, 32):
                reply[off:off + 8] = now
            reply[24:32] = data[40:48]  # originate: their transmit time
            reply[40:48] = ntp_bytes(1700000000 * 1000000 + 1234)
            self.sock.sendto(bytes(reply), addr)

    def wait_requests(self, n, timeout):
        with self.cond:
            self.cond.wait_for(lambda: len(self.requests) >= n, timeout)
            return list(self.requests)

    def close(self):
        self.running = False
        self.thread.join(timeout=2)
        self.sock.close()


# --- audio ----------------------------------------------------------------

def rtp_packet(seq, timestamp, frame, key, iv, ssrc=9):
    whole = len(frame) // 16 * 16
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    body = enc.update(frame[:whole]) + enc.finalize() + frame[whole:]
    return struct.pack(">BBHII", 0x80, 0x60, seq & 0xFFFF,
                       timestamp & 0xFFFFFFFF, ssrc) + body


def sync_packet(rtp_timestamp, unix_us):
    return (struct.pack(">BBHI", 0x80, 0xD4, 7, rtp_timestamp & 0xFFFFFFFF) +
            ntp_bytes(unix_us) + struct.pack(">I", rtp_timestamp))


def read_frames(path):
    frames = []
    with open(path, "rb") as f:
        data = f.read()
    i = 0
    while i < len(data):
        n = struct.unpack(">H", data[i:i + 2])[0]
        frames.append(data[i + 2:i + 2 + n])
        i += 2 + n
    return frames


def write_frames(path, frames):
    with open(path, "wb") as f:
        for fr in frames:
            f.write(struct.pack(">H", len(fr)) + fr)
