#!/usr/bin/python3
"""Checks STUN messages with two outside decoders.

  stun_check.py MESSAGES PCAP

MESSAGES: lines "HEX KEY", a message and the password its integrity was
made with. Each is parsed by aioice's STUN parser with that key (integrity
and fingerprint verified); all are written to PCAP as UDP datagrams to port
3478 and decoded by tshark. Prints, per message:
  N aioice CLASS username=... priority=... use-candidate=0|1 controlling=0|1 mapped=IP:PORT
  N tshark crc32=good|bad|unverified|none
"""
import struct
import subprocess
import sys

from aioice import stun


def pcap(messages, path):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))  # raw IPv4
        for i, m in enumerate(messages):
            udp = struct.pack("!HHHH", 40000, 3478, 8 + len(m), 0) + m
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), i, 0, 64, 17, 0,
                             bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
            s = sum(struct.unpack("!10H", ip))
            s = (s & 0xFFFF) + (s >> 16)
            ip = ip[:10] + struct.pack("!H", ~s & 0xFFFF) + ip[12:]
            packet = ip + udp
            f.write(struct.pack("<IIII", i, 0, len(packet), len(packet)) + packet)


def main(messages_file, pcap_file):
    messages = []
    for n, line in enumerate(open(messages_file)):
        hex_text, key = line.split()
        data = bytes.fromhex(hex_text)
        messages.append(data)
        try:
            msg = stun.parse_message(data, integrity_key=key.encode())
        except ValueError as e:
            print(n, "aioice error", e)
            continue
        a = msg.attributes
        mapped = a.get("XOR-MAPPED-ADDRESS")
        print(n, "aioice", msg.message_class.name,
              "username=%s" % a.get("USERNAME", ""),
              "priority=%s" % a.get("PRIORITY", ""),
              "use-candidate=%d" % ("USE-CANDIDATE" in a),
              "controlling=%d" % ("ICE-CONTROLLING" in a),
              "mapped=%s" % ("%s:%d" % mapped if mapped else ""))
    pcap(messages, pcap_file)
    out = subprocess.run(["tshark", "-r", pcap_file, "-d", "udp.port==3478,stun", "-T", "fields",
                          "-e", "stun.att.crc32.status"],
                         capture_output=True, text=True, timeout=60)
    names = {"1": "good", "0": "bad", "2": "unverified"}
    for n, status in enumerate(out.stdout.splitlines()):
        print(n, "tshark crc32=%s" % names.get(status.strip(), status.strip() or "none"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
