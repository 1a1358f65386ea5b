#!/usr/bin/python3
"""Checks STUN messages with an outside decoder.

  stun_check.py MESSAGES PCAP

MESSAGES: lines "HEX KEY", a message and the password its integrity was
made with. All are written to PCAP as UDP datagrams to port 3478 and decoded
by tshark. Prints, per message:
  N tshark crc32=good|bad|unverified|none
"""
import struct
import subprocess
import sys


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
