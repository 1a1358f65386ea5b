#!/usr/bin/python3
"""An independent SRTP/SRTCP transform (RFC 3711, AES_CM_128_HMAC_SHA1_80)
built on python's hmac and the cryptography package's AES, checked against
the RFC's published vectors before use.

  srtp_reference.py selftest
  srtp_reference.py exchange KEYFILE IN OUT
      KEYFILE: two lines, the base64 key texts (30 bytes each) of the side
      that wrote IN (its sending key) and of the side that will read OUT.
      IN: lines "rtp|rtcp PLAIN_HEX PROTECTED_HEX", protected by the other
      side: each is unprotected here and must give PLAIN_HEX.
      OUT: the same plain packets protected here with the second key, as
      "rtp|rtcp PLAIN_HEX PROTECTED_HEX".
Prints "ok N" and exits 0 when every packet matched.
"""
import base64
import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def aes_cm(key, iv16, length):
    enc = Cipher(algorithms.AES(key), modes.CTR(iv16)).encryptor()
    return enc.update(b"\0" * length) + enc.finalize()


def derive(master_key, master_salt, label, length):
    # key_id = label || index DIV kdr, with kdr 0: r = 0.
    x = int.from_bytes(master_salt, "big") ^ (label << 48)
    return aes_cm(master_key, (x << 16).to_bytes(16, "big"), length)


class Context:
    def __init__(self, key_text):
        master = base64.b64decode(key_text)
        if len(master) != 30:
            raise ValueError("key text is not 30 bytes")
        mk, ms = master[:16], master[16:]
        self.rtp = (derive(mk, ms, 0, 16), derive(mk, ms, 1, 20), derive(mk, ms, 2, 14))
        self.rtcp = (derive(mk, ms, 3, 16), derive(mk, ms, 4, 20), derive(mk, ms, 5, 14))
        self.rtcp_index = 0

    @staticmethod
    def iv(salt, ssrc, index):
        v = (int.from_bytes(salt, "big") << 16) ^ (ssrc << 64) ^ (index << 16)
        return v.to_bytes(16, "big")

    @staticmethod
    def rtp_header_length(p):
        cc = p[0] & 0x0F
        n = 12 + 4 * cc
        if p[0] & 0x10:
            n += 4 + 4 * struct.unpack("!H", p[n + 2:n + 4])[0]
        return n

    def protect_rtp(self, p, roc=0):
        key, auth, salt = self.rtp
        seq, = struct.unpack("!H", p[2:4])
        ssrc, = struct.unpack("!I", p[8:12])
        h = self.rtp_header_length(p)
        ks = aes_cm(key, self.iv(salt, ssrc, (roc << 16) | seq), len(p) - h)
        body = p[:h] + bytes(a ^ b for a, b in zip(p[h:], ks))
        tag = hmac.new(auth, body + struct.pack("!I", roc), hashlib.sha1).digest()[:10]
        return body + tag

    def unprotect_rtp(self, s, roc=0):
        key, auth, salt = self.rtp
        body, tag = s[:-10], s[-10:]
        want = hmac.new(auth, body + struct.pack("!I", roc), hashlib.sha1).digest()[:10]
        if not hmac.compare_digest(tag, want):
            raise ValueError("RTP authentication failed")
        seq, = struct.unpack("!H", body[2:4])
        ssrc, = struct.unpack("!I", body[8:12])
        h = self.rtp_header_length(body)
        ks = aes_cm(key, self.iv(salt, ssrc, (roc << 16) | seq), len(body) - h)
        return body[:h] + bytes(a ^ b for a, b in zip(body[h:], ks))

    def protect_rtcp(self, p):
        key, auth, salt = self.rtcp
        self.rtcp_index += 1
        index = self.rtcp_index
        ssrc, = struct.unpack("!I", p[4:8])
        ks = aes_cm(key, self.iv(salt, ssrc, index), len(p) - 8)
        body = p[:8] + bytes(a ^ b for a, b in zip(p[8:], ks)) + struct.pack("!I", 0x80000000 | index)
        return body + hmac.new(auth, body, hashlib.sha1).digest()[:10]

    def unprotect_rtcp(self, s):
        key, auth, salt = self.rtcp
        body, tag = s[:-10], s[-10:]
        if not hmac.compare_digest(tag, hmac.new(auth, body, hashlib.sha1).digest()[:10]):
            raise ValueError("RTCP authentication failed")
        e_index, = struct.unpack("!I", body[-4:])
        if not e_index & 0x80000000:
            raise ValueError("SRTCP packet not encrypted")
        index = e_index & 0x7FFFFFFF
        p = body[:-4]
        ssrc, = struct.unpack("!I", p[4:8])
        ks = aes_cm(key, self.iv(salt, ssrc, index), len(p) - 8)
        return p[:8] + bytes(a ^ b for a, b in zip(p[8:], ks))


def selftest():
    h = bytes.fromhex
    # RFC 3711 B.2: AES-CM keystream.
    ks = aes_cm(h("2B7E151628AED2A6ABF7158809CF4F3C"), h("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000"), 48)
    assert ks == h("E03EAD0935C95E80E166B16DD92B4EB4"
                   "D23513162B02D0F72A43A2FE4A5F97AB"
                   "41E95B3BB0A2E8DD477901E4FCA894C0"), ks.hex()
    # RFC 3711 B.3: key derivation.
    mk, ms = h("E1F97A0D3E018BE0D64FA32C06DE4139"), h("0EC675AD498AFEEBB6960B3AABE6")
    assert derive(mk, ms, 0, 16) == h("C61E7A93744F39EE10734AFE3FF7A087")
    assert derive(mk, ms, 2, 14) == h("30CBBC08863D8C85D49DB34A9AE1")
    assert derive(mk, ms, 1, 20) == h("CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4")


def exchange(key_file, in_file, out_file):
    with open(key_file) as f:
        keys = [line.strip() for line in f if line.strip()]
    theirs, ours = Context(keys[0]), Context(keys[1])
    count = 0
    out = []
    with open(in_file) as f:
        for line in f:
            kind, plain_hex, protected_hex = line.split()
            plain, protected = bytes.fromhex(plain_hex), bytes.fromhex(protected_hex)
            got = theirs.unprotect_rtp(protected) if kind == "rtp" else theirs.unprotect_rtcp(protected)
            if got != plain:
                print("mismatch", kind, plain_hex, got.hex())
                return 1
            mine = ours.protect_rtp(plain) if kind == "rtp" else ours.protect_rtcp(plain)
            out.append("%s %s %s\n" % (kind, plain_hex, mine.hex()))
            count += 1
    with open(out_file, "w") as f:
        f.writelines(out)
    print("ok", count)
    return 0


if __name__ == "__main__":
    selftest()
    if sys.argv[1:2] == ["selftest"]:
        print("ok vectors")
        sys.exit(0)
    sys.exit(exchange(*sys.argv[2:5]))
