#!/usr/bin/env python3
"""rtcpeer includes downwards only: base/ (log, clock, text, records,
packets) is the bottom and includes nothing of the other folders; the
components (ice, dtls, srtp, sdp, rtp, rtcp, bitrate_estimator), their
tests, fuzzers and test helpers included, include nothing of
peerconnection/, the coordinator on top. A component that needs something
of the session declares it (an observer, TransportSession) and
peerconnection/ implements it.

An include is resolved the way the compiler finds it: beside the source,
then from rtcpeer/ (the library's include root), then from each folder's
tests/ (the include root of the test helper libraries).

    check_layers.py RTCPEER_DIR
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCES = (".h", ".cc", ".cpp")
BASE = "base"
COORDINATOR = "peerconnection"
COMPONENTS = ("ice", "dtls", "srtp", "sdp", "rtp", "rtcp", "bitrate_estimator")


def sources(root):
    for folder, _, files in os.walk(root):
        for name in files:
            if name.endswith(SOURCES):
                yield os.path.join(folder, name)


def resolve(library, path, header):
    """The file an include names, relative to the library; None when it is
    not one of the library's (a system or harness header)."""
    roots = [os.path.dirname(path), library]
    roots += [os.path.join(library, part, "tests") for part in (BASE, COORDINATOR) + COMPONENTS]
    for root in roots:
        candidate = os.path.normpath(os.path.join(root, header))
        if os.path.isfile(candidate):
            relative = os.path.relpath(candidate, library)
            return None if relative.startswith("..") else relative
    return None


def folder_of(relative):
    return relative.split(os.sep)[0]


def main():
    library = os.path.abspath(sys.argv[1])
    upward = []
    checked = 0
    for part in (BASE,) + COMPONENTS:
        forbidden = {COORDINATOR} | (set(COMPONENTS) if part == BASE else set())
        for path in sources(os.path.join(library, part)):
            with open(path, encoding="utf-8", errors="replace") as source:
                headers = INCLUDE.findall(source.read())
            for header in headers:
                checked += 1
                target = resolve(library, path, header)
                if target is not None and folder_of(target) in forbidden:
                    upward.append(f"{os.path.relpath(path, library)} includes {target}")
    if checked == 0:
        print(f"no includes found under {library}: wrong folder?")
        return 1
    for line in upward:
        print(line)
    if upward:
        print("0 passed, 1 failed")
        return 1
    print(f"1 passed, 0 failed ({checked} includes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
