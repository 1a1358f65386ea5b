#!/usr/bin/python3
"""Answers an SDP offer with aiortc (a video and an audio sender).

usage: aiortc_answer.py OFFER_FILE ANSWER_FILE [TIMEOUT_S]

aiortc gathers its host candidates while it sets the local description, so
the answer it returns has finished gathering. No STUN or TURN server is
configured: nothing is sent anywhere.
"""
import asyncio
import sys

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack


async def answer(offer_text):
    # Once the answer is set aiortc starts connecting; closing the connection
    # right after ends that attempt with an error nobody waits for.
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: None)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    try:
        pc.addTrack(VideoStreamTrack())
        pc.addTrack(AudioStreamTrack())
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer_text, type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        return pc.localDescription.sdp
    finally:
        await pc.close()


def main():
    offer_path, answer_path = sys.argv[1], sys.argv[2]
    timeout_s = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    with open(offer_path, newline="") as f:
        offer_text = f.read()
    try:
        text = asyncio.run(asyncio.wait_for(answer(offer_text), timeout_s))
    except Exception as e:  # the caller reads the reason from stderr
        print("aiortc_answer: %s: %s" % (type(e).__name__, e), file=sys.stderr)
        return 1
    with open(answer_path, "w", newline="") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
