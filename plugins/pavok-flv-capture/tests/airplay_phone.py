"""A phone mirroring its screen and sound to the capture source's AirPlay
receiver, for flv_capture_airplay_test.

    airplay_phone.py AIRPLAY_TESTS_DIR ELD_TOOL PORT DIR PICTURES CHUNKS

It pairs, sends a 16-byte "ekey", sets the volume to -20 dB, sets up the
mirror and audio streams, and mirrors an ffmpeg/libx264 clip of PICTURES
pictures (30 a second) as encrypted length-prefixed payloads in one burst,
its header timestamps on its own clock: Unix time, as the seconds and
fraction of an NTP timestamp. The pictures after the first are stamped a
pause of HOLD_US later, as a phone that showed its first screen for a
while: the receiver maps the phone's clock by the first picture's arrival,
so the rest fall due well after they are decoded, even where a busy
machine decodes them slowly, and are held until due. Then it prints
"PICTURES SENT" and waits for a line on standard input before it sends
CHUNKS frames of AAC-ELD over RTP, the sync packet tying the first of them
to 300 ms after the pause on the same clock (so the sound falls due beside
the pictures), and prints "SOUND SENT". At the end of standard input it
tears the streams down.

Into DIR it writes clip.h264 (the clip), pictures.txt (one presentation
time in microseconds per picture, as the receiver reads the header),
sound.pcm (the frames decoded in order by ELD_TOOL, 16-bit stereo) and
sound.txt (one presentation time per chunk).
"""
import os
import plistlib
import socket
import subprocess
import sys
import time

sys.path.insert(0, sys.argv[1])
import media_phone as mp  # noqa: E402
import phone as ph  # noqa: E402

EKEY = bytes(range(40, 56))
EIV = bytes(range(60, 76))
STREAM_ID = 424242
SOUND_LEAD_US = 300000
HOLD_US = 1500000


def setup_stream(conn, entry):
    res = ph.plist_request(conn, "SETUP", {"streams": [entry]})
    if res.code != 200:
        raise RuntimeError("SETUP %r: %s" % (entry, res.raw))
    return plistlib.loads(res.body)["streams"][0]


def header_time(us):
    """Seconds and fraction of the mirror header, and the microseconds the
    receiver reads back from them."""
    seconds, fraction = us // 1000000, ((us % 1000000) << 32) // 1000000
    return seconds, fraction, seconds * 1000000 + ((fraction * 1000000) >> 32)


def main():
    eld_tool, port, out = sys.argv[2], int(sys.argv[3]), sys.argv[4]
    pictures, chunks = int(sys.argv[5]), int(sys.argv[6])

    sps, pps, aus = mp.h264_clip(os.path.join(out, "clip.h264"), pictures,
                                 size="320x240", gop=15)
    frames_path = os.path.join(out, "frames")
    subprocess.run([eld_tool, "frames", str(chunks), frames_path],
                   check=True)
    subprocess.run([eld_tool, "decode", frames_path,
                    os.path.join(out, "sound.pcm")], check=True)
    frames = mp.read_frames(frames_path)

    time_server = mp.TimeServer()
    conn = ph.Connection(port)
    phone = ph.pair(conn)
    res = ph.first_setup(conn, ekey=EKEY, eiv=EIV,
                         extra={"timingPort": time_server.port})
    if res.code != 200:
        raise RuntimeError("first SETUP: %s" % res.raw)
    # before the audio stream starts: applied ahead of its first packet
    conn.request("SET_PARAMETER", "rtsp://127.0.0.1/1",
                 [("Content-Type", "text/parameters")], b"volume: -20.0\r\n")
    mirror = setup_stream(conn, {"type": 110,
                                 "streamConnectionID": STREAM_ID})
    control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    control.bind(("127.0.0.1", 0))
    audio = setup_stream(conn, {"type": 96,
                                "controlPort": control.getsockname()[1]})

    # the phone's clock: Unix time in microseconds
    start_us = int(time.time() * 1000000)
    cipher = mp.MirrorCipher(EKEY, phone.shared, STREAM_ID)
    video = socket.create_connection(("127.0.0.1", mirror["dataPort"]),
                                     timeout=10)
    codec = mp.codec_payload(sps, pps)
    video.sendall(mp.mirror_header(len(codec), 1, dims=(320.0, 240.0)) +
                  codec)
    times = []
    for i, au in enumerate(aus):
        seconds, fraction, read_back = header_time(
            start_us + (HOLD_US if i > 0 else 0) + i * 1000000 // 30)
        payload = mp.length_prefixed(au)
        video.sendall(mp.mirror_header(len(payload), 0, seconds, fraction) +
                      cipher.encrypt(payload))
        times.append(read_back)
    with open(os.path.join(out, "pictures.txt"), "w") as f:
        f.write("".join("%d\n" % t for t in times))
    print("PICTURES SENT", flush=True)

    sys.stdin.readline()
    key = mp.hashed_key(EKEY, phone.shared)
    data = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtp_base = 0x7FFFFF00
    sync_us = start_us + HOLD_US + SOUND_LEAD_US
    control.sendto(mp.sync_packet(rtp_base, sync_us),
                   ("127.0.0.1", audio["controlPort"]))
    sound_times = []
    for k, frame in enumerate(frames):
        # a packet stamped at the sync time itself is not played: start
        # one frame after it
        ts = rtp_base + 480 * (k + 1)
        data.sendto(mp.rtp_packet(40000 + k, ts, frame, key, EIV),
                    ("127.0.0.1", audio["dataPort"]))
        sound_times.append(480 * (k + 1) * 1000000 // 44100 + sync_us)
    with open(os.path.join(out, "sound.txt"), "w") as f:
        f.write("".join("%d\n" % t for t in sound_times))
    print("SOUND SENT", flush=True)

    sys.stdin.read()
    conn.request("TEARDOWN", "rtsp://127.0.0.1/1",
                 [("Content-Type", "application/x-apple-binary-plist")],
                 plistlib.dumps({"streams": [{"type": 96}, {"type": 110}]},
                                fmt=plistlib.FMT_BINARY))
    video.close()
    data.close()
    control.close()
    conn.close()
    time_server.close()
    print("DONE", flush=True)


if __name__ == "__main__":
    main()
