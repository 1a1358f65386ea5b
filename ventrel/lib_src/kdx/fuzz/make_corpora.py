#!/usr/bin/python3
"""Writes the seed corpora of the two fuzz targets (committed; run again
only when the test metas change): wires packed by the python packer, with
the three choice bytes of kdx_unpack_fuzz in front, and small metalibs."""

import os
import random
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, '..', '..', '..', 'tools'))

import kdx_test_schema as S  # noqa: E402
from kdxgen import Writer  # noqa: E402
from kdx_refpack import (Overflow, Packer, keep_selected,  # noqa: E402
                         random_values)

# must match the tables of kdx_unpack_fuzz.c
METAS = ['VQDPkg', 'Widths', 'Sel15', 'Sel16', 'PeerOld', 'PeerNew', 'Wrap',
         'Deep01', 'Deep02', 'Event', 'Reply', 'Request', 'Hello', 'Stats',
         'Point', 'Detail', 'Bulk', 'Notice', 'Item', 'Inner']
VERSIONS = [0, 99, 100, 105, 110, 119, 120, 125, 126, 127]


def unpack_corpus(out):
    rng = random.Random(7)
    cases = [('VQDPkg', 126, c) for c in (101, 102, 103, 104, 105, 999)]
    cases += [('VQDPkg', 110, 103), ('Widths', 0, None), ('Sel15', 0, None),
              ('Sel16', 0, None), ('PeerNew', 0, None), ('Wrap', 126, None),
              ('Deep02', 0, None)]
    for i, (name, version, cmd) in enumerate(cases):
        meta = next(m for m in S.ALL + [S.Body] if m.name == name) \
            if name != 'Deep02' else S.deep[1]
        for _ in range(100):
            vals = random_values(meta, rng, 64)
            if cmd is not None:
                vals['cmdId'] = cmd
            if 'sel' in vals:
                vals['sel'] = rng.randint(0, 1600)
            if cmd == 102:
                vals['body']['request']['itemCount'] = 2
            keep_selected(meta, vals)
            try:
                wire, _ = Packer(version).pack(meta, vals)
                break
            except (Overflow, ValueError):
                continue
        head = bytes([METAS.index(name), VERSIONS.index(version), 0])
        with open(os.path.join(out, 'wire-%02d-%s' % (i, name)), 'wb') as f:
            f.write(head + wire[:4096])


def load_corpus(out):
    sets = {'widths': [S.Widths], 'peers': [S.PeerOld, S.PeerNew],
            'sel15': [S.Sel15], 'wrap': [S.Wrap], 'event': [S.Event],
            'reply': [S.Reply]}
    for name, metas in sets.items():
        with open(os.path.join(out, 'metalib-' + name), 'wb') as f:
            f.write(Writer(metas).build())


if __name__ == '__main__':
    for d in ('corpus_unpack', 'corpus_load'):
        os.makedirs(os.path.join(here, d), exist_ok=True)
    unpack_corpus(os.path.join(here, 'corpus_unpack'))
    load_corpus(os.path.join(here, 'corpus_load'))
