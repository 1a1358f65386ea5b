#!/usr/bin/python3
"""Answers an SDP offer with python3-aiortc and sends its own media.

usage: aiortc_peer.py OFFER_FILE ANSWER_FILE [TIMEOUT_S] [--lifetime S]

Meant to run inside a private network namespace that has a veth pair with
private addresses (aiortc gathers no loopback address). No ICE server is
configured: the peer learns the offerer's address from its binding requests.

The peer sends a moving picture (320x240, 30 frames a second) through
aiortc's own H.264 encoder and a 440 Hz tone (48 kHz, 20 ms frames) through
its Opus encoder, from the moment the answer is written. It prints
"ANSWERED" once the answer is written, "ICE <state>" and "CONNECTION <state>"
as they change, and ends when its input closes or after --lifetime seconds.
aiortc's own warnings and errors (a refused DTLS fingerprint among them) go
to standard error.

With --offer-on-input the peer first makes its connection object, prints
"READY" and reads the offer file only when a line comes on its input: the
slow start of the interpreter and of aiortc then lies before the offerer's
session exists, and the answer follows the offer at once.
"""
import argparse
import asyncio
import fractions
import logging
import math
import os
import sys

import av
import numpy
from aiortc import (MediaStreamTrack, RTCConfiguration, RTCPeerConnection,
                    RTCSessionDescription, VideoStreamTrack)

SAMPLE_RATE = 48000
FRAME_SAMPLES = 960  # 20 ms


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class MovingPicture(VideoStreamTrack):
    """Grey background with a bright square that moves one step a frame."""

    def __init__(self, width, height):
        super().__init__()
        self.width = width
        self.height = height
        self.count = 0

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        y = numpy.full((self.height, self.width), 90, numpy.uint8)
        side = self.height // 4
        x0 = (self.count * 4) % (self.width - side)
        y0 = (self.count * 2) % (self.height - side)
        y[y0:y0 + side, x0:x0 + side] = 235
        u = numpy.full((self.height // 2, self.width // 2), 128, numpy.uint8)
        v = numpy.full((self.height // 2, self.width // 2), 128, numpy.uint8)
        frame = av.VideoFrame.from_ndarray(numpy.concatenate([y, u.reshape(-1, self.width),
                                                              v.reshape(-1, self.width)]),
                                           format="yuv420p")
        frame.pts = pts
        frame.time_base = time_base
        self.count += 1
        return frame


class Tone(MediaStreamTrack):
    """A stereo sine tone in 20 ms frames, paced in real time."""

    kind = "audio"

    def __init__(self, frequency):
        super().__init__()
        self.frequency = frequency
        self.samples = 0
        self.start = None

    async def recv(self):
        loop = asyncio.get_running_loop()
        if self.start is None:
            self.start = loop.time()
        due = self.start + self.samples / SAMPLE_RATE
        wait = due - loop.time()
        if wait > 0:
            await asyncio.sleep(wait)
        n = numpy.arange(self.samples, self.samples + FRAME_SAMPLES)
        wave = (numpy.sin(2 * math.pi * self.frequency * n / SAMPLE_RATE) * 0.5 *
                32767).astype(numpy.int16)
        frame = av.AudioFrame.from_ndarray(numpy.repeat(wave, 2).reshape(1, -1), format="s16",
                                           layout="stereo")
        frame.sample_rate = SAMPLE_RATE
        frame.pts = self.samples
        frame.time_base = fractions.Fraction(1, SAMPLE_RATE)
        self.samples += FRAME_SAMPLES
        return frame


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("offer")
    p.add_argument("answer")
    p.add_argument("timeout", nargs="?", type=int, default=20)
    p.add_argument("--lifetime", type=int, default=180)
    p.add_argument("--width", type=int, default=320)
    p.add_argument("--height", type=int, default=240)
    p.add_argument("--frequency", type=float, default=440.0)
    p.add_argument("--offer-on-input", action="store_true")
    return p.parse_args()


def read_input_line():
    """Reads one line from standard input unbuffered, leaving the rest of
    the input to the reader that watches for its end; False at its end."""
    while True:
        byte = os.read(sys.stdin.fileno(), 1)
        if not byte:
            return False
        if byte == b"\n":
            return True


async def run(args):
    pc = RTCPeerConnection(configuration=RTCConfiguration(iceServers=[]))
    ended = asyncio.Event()

    @pc.on("connectionstatechange")
    def on_connection_state():
        say("CONNECTION " + pc.connectionState)

    @pc.on("iceconnectionstatechange")
    def on_ice_state():
        say("ICE " + pc.iceConnectionState)

    loop = asyncio.get_running_loop()
    if args.offer_on_input:
        say("READY")
        if not await loop.run_in_executor(None, read_input_line):
            await pc.close()
            return
    with open(args.offer, newline="") as f:
        offer = f.read()
    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
    pc.addTrack(Tone(args.frequency))
    pc.addTrack(MovingPicture(args.width, args.height))
    answer = await pc.createAnswer()
    await asyncio.wait_for(pc.setLocalDescription(answer), args.timeout)
    with open(args.answer, "w", newline="") as f:
        f.write(pc.localDescription.sdp)
    say("ANSWERED")

    loop.add_reader(sys.stdin.fileno(),
                    lambda: ended.set() if not os.read(sys.stdin.fileno(), 4096) else None)
    try:
        await asyncio.wait_for(ended.wait(), args.lifetime)
    except asyncio.TimeoutError:
        say("lifetime over")
    loop.remove_reader(sys.stdin.fileno())
    await pc.close()


def main():
    args = parse_args()
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    try:
        asyncio.run(run(args))
        return 0
    except Exception as e:  # noqa: BLE001 - the test reads the reason
        print("aiortc_peer: %s: %s" % (type(e).__name__, e), file=sys.stderr)
        return 1


if __name__ == "__main__":
    rc = main()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(rc)
