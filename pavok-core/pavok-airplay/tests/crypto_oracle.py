#!/usr/bin/python3
"""Holds the receiver's primitives against python3-cryptography.

Drives airplay_crypto_cli (path in argv[1]) with a few hundred random inputs
per primitive and compares every answer with the library's.
Usage: crypto_oracle.py CLI [SEED]
"""
import random
import subprocess
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

CASES = 250


def sha512(data):
    h = hashes.Hash(hashes.SHA512())
    h.update(data)
    return h.finalize()


def aes(mode, key, iv, data, encrypt):
    m = {"ctr": lambda: modes.CTR(iv), "cbc": lambda: modes.CBC(iv)}[mode]()
    c = Cipher(algorithms.AES(key), m)
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def x25519_exchange(scalar, point):
    priv = x25519.X25519PrivateKey.from_private_bytes(scalar)
    return priv.exchange(x25519.X25519PublicKey.from_public_bytes(point))


def raw_public(key):
    return key.public_bytes(serialization.Encoding.Raw,
                            serialization.PublicFormat.Raw)


def ed25519_verify(pub, msg, sig):
    try:
        ed25519.Ed25519PublicKey.from_public_bytes(pub).verify(sig, msg)
        return True
    except (InvalidSignature, ValueError):
        return False


def hexa(b):
    return b.hex() if b else "-"


def main():
    cli = sys.argv[1]
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 6)
    rb = lambda n: bytes(rng.getrandbits(8) for _ in range(n))

    commands, expected, labels = [], [], []

    def case(label, command, answer):
        labels.append(label)
        commands.append(command)
        expected.append(answer)

    for i in range(CASES):
        data = rb(rng.randrange(0, 600))
        case("sha512 len %d" % len(data), "sha512 " + hexa(data),
             sha512(data).hex())

    for i in range(CASES):
        key128, key256, iv = rb(16), rb(32), rb(16)
        if i % 5 == 0:  # a counter about to carry into higher bytes
            iv = iv[:11] + b"\xff" * 5
        data = rb(rng.randrange(0, 300))
        blocks = data[: len(data) - len(data) % 16]
        ct = aes("ctr", key128, iv, data, True)
        case("aes128_ctr", "aes128_ctr %s %s %s" % (key128.hex(), iv.hex(), hexa(data)), hexa(ct))
        case("aes_ctr_stream 128", "aes_ctr_stream 0 %s %s %s" % (key128.hex(), iv.hex(), hexa(data)), hexa(ct))
        case("aes_ctr_stream 256", "aes_ctr_stream 1 %s %s %s" % (key256.hex(), iv.hex(), hexa(data)),
             hexa(aes("ctr", key256, iv, data, True)))
        ct = aes("cbc", key128, iv, blocks, True)
        case("aes128_cbc_encrypt", "aes128_cbc_encrypt %s %s %s" % (key128.hex(), iv.hex(), hexa(blocks)), hexa(ct))
        case("aes128_cbc_decrypt", "aes128_cbc_decrypt %s %s %s" % (key128.hex(), iv.hex(), hexa(ct)), hexa(blocks))
        case("aes_cbc_encrypt 128", "aes_cbc_encrypt 0 %s %s %s" % (key128.hex(), iv.hex(), hexa(blocks)), hexa(ct))
        case("aes_cbc_decrypt 128", "aes_cbc_decrypt 0 %s %s %s" % (key128.hex(), iv.hex(), hexa(ct)), hexa(blocks))
        ct = aes("cbc", key256, iv, blocks, True)
        case("aes_cbc_encrypt 256", "aes_cbc_encrypt 1 %s %s %s" % (key256.hex(), iv.hex(), hexa(blocks)), hexa(ct))
        case("aes_cbc_decrypt 256", "aes_cbc_decrypt 1 %s %s %s" % (key256.hex(), iv.hex(), hexa(ct)), hexa(blocks))

    for i in range(CASES):
        scalar, point = rb(32), rb(32)
        case("x25519", "x25519 %s %s" % (scalar.hex(), point.hex()),
             x25519_exchange(scalar, point).hex())
        # key agreement: both sides reach the same secret
        a, b = x25519.X25519PrivateKey.generate(), x25519.X25519PrivateKey.generate()
        a_raw = a.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                serialization.NoEncryption())
        case("x25519 agreement", "x25519 %s %s" % (a_raw.hex(), raw_public(b.public_key()).hex()),
             a.exchange(b.public_key()).hex())

    for i in range(CASES):
        seed, msg = rb(32), rb(rng.randrange(0, 200))
        key = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
        pub, sig = raw_public(key.public_key()), key.sign(msg)
        case("ed25519_public", "ed25519_public " + seed.hex(), pub.hex())
        case("ed25519_sign", "ed25519_sign %s %s" % (seed.hex(), hexa(msg)), sig.hex())
        case("ed25519_verify", "ed25519_verify %s %s %s" % (pub.hex(), hexa(msg), sig.hex()), "1")
        bad = bytearray(sig)
        bad[rng.randrange(64)] ^= 1 << rng.randrange(8)
        case("ed25519_verify tampered", "ed25519_verify %s %s %s" % (pub.hex(), hexa(msg), bytes(bad).hex()),
             "1" if ed25519_verify(pub, msg, bytes(bad)) else "0")

    out = subprocess.run([cli], input="\n".join(commands) + "\n", capture_output=True,
                         text=True, timeout=600)
    if out.returncode != 0:
        print(out.stderr)
        sys.exit("crypto_cli failed")
    answers = out.stdout.split("\n")
    failures = 0
    for label, command, want, got in zip(labels, commands, expected, answers):
        if want != got:
            failures += 1
            if failures <= 10:
                print("MISMATCH %s\n  %s\n  want %s\n  got  %s" % (label, command[:200], want, got))
    print("%d cases, %d mismatches" % (len(commands), failures))
    sys.exit(1 if failures or len(answers) < len(commands) else 0)


if __name__ == "__main__":
    main()
