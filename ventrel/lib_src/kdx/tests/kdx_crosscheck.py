#!/usr/bin/python3
"""Checks kdx_net_pack and kdx_net_unpack against the python packer of
ventrel/tools on random records of the test metas at many versions: the
library's wire must equal the python packer's byte for byte, and unpacking
the python packer's wire must give back the expected host record.

    kdx_crosscheck.py KDX_BATCH METALIB [--cases N] [--seed S]
"""

import argparse
import os
import random
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                '..', '..', '..', 'tools'))

import kdx_test_schema as S  # noqa: E402
from kdx_refpack import (Overflow, Packer, host_bytes, keep_selected,  # noqa
                         random_values)

METAS = [(S.VQDPkg, 10), (S.Widths, 2), (S.Sel15, 2), (S.Sel16, 2),
         (S.PeerNew, 1), (S.Wrap, 1), (S.deep[1], 1), (S.Stats, 1),
         (S.Point, 1), (S.Event, 1)]
VERSIONS = [0, 100, 105, 110, 115, 119, 120, 121, 125, 126, 127, 1000]
COMMANDS = [101, 102, 103, 104, 105, 0, 106, 199, 300, 999, -1]


def make_case(rng):
    meta = rng.choices([m for m, _ in METAS], [w for _, w in METAS])[0]
    for _ in range(100):
        version = rng.choice(VERSIONS)
        room = None
        if meta is S.VQDPkg:
            room = meta.host_size - meta.entry('note').host_off
        vals = random_values(meta, rng, room)
        if meta is S.VQDPkg:
            vals['cmdId'] = (rng.randint(200, 299) if rng.random() < 0.05
                             else rng.choice(COMMANDS))
        if meta in (S.Sel15, S.Sel16):
            vals['sel'] = rng.randint(-5, 1700)
        keep_selected(meta, vals)
        try:
            wire, expect = Packer(version).pack(meta, vals)
        except (Overflow, ValueError):
            continue
        return meta, version, vals, wire, expect
    raise RuntimeError('no valid record for ' + meta.name)


def record(op, meta, version, host_size, data):
    name = meta.name.encode()
    return (op + struct.pack('<iI', version, len(name)) + name +
            struct.pack('<II', host_size, len(data)) + data)


def run_batch(tool, metalib, records, tmp):
    inp, out = os.path.join(tmp, 'in'), os.path.join(tmp, 'out')
    with open(inp, 'wb') as f:
        f.write(b''.join(records))
    subprocess.run([tool, metalib, inp, out], check=True, timeout=600)
    with open(out, 'rb') as f:
        data = f.read()
    results, pos = [], 0
    while pos < len(data):
        rc, net_len, host_len, n = struct.unpack_from('<iIII', data, pos)
        pos += 16
        results.append((rc, net_len, host_len, data[pos:pos + n]))
        pos += n
    return results


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument('tool')
    p.add_argument('metalib')
    p.add_argument('--cases', type=int, default=3000)
    p.add_argument('--seed', type=int, default=24)
    args = p.parse_args()

    rng = random.Random(args.seed)
    cases = [make_case(rng) for _ in range(args.cases)]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        packs = run_batch(args.tool, args.metalib, [
            record(b'P', m, v, m.host_size, host_bytes(m, vals, m.host_size))
            for m, v, vals, _, _ in cases], tmp)
        unpacks = run_batch(args.tool, args.metalib, [
            record(b'U', m, v, m.host_size, wire)
            for m, v, _, wire, _ in cases], tmp)

    for i, (case, pk, up) in enumerate(zip(cases, packs, unpacks)):
        meta, version, _, wire, expect = case
        want_host = host_bytes(meta, expect, meta.host_size)
        what = '#%d %s at %d' % (i, meta.name, version)
        if pk[0] != 0 or pk[3] != wire or pk[2] != meta.host_size:
            failures.append('%s: pack rc %x, wire differs at %d (%d vs %d '
                            'bytes), host length %d' %
                            (what, pk[0] & 0xffffffff,
                             first_difference(pk[3], wire), len(pk[3]),
                             len(wire), pk[2]))
        if up[0] != 0 or up[3] != want_host or up[1] != len(wire):
            failures.append('%s: unpack rc %x, host differs at %d, net '
                            'length %d of %d' %
                            (what, up[0] & 0xffffffff,
                             first_difference(up[3], want_host), up[1],
                             len(wire)))
    counts = {}
    for m, v, vals, _, _ in cases:
        counts[m.name] = counts.get(m.name, 0) + 1
    print('%d records checked: %s' % (len(cases), counts))
    for f in failures[:20]:
        print('MISMATCH', f)
    if failures:
        print('%d mismatches' % len(failures))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
