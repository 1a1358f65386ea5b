#!/usr/bin/python3
"""Describe KDX metas in python and write them as a metalib file.

The schema classes below compute the host layout of each meta (natural C
alignment of a 64-bit build), the fixed net offsets the library needs (size
fields inside a record, version indicators) and write the binary metalib:
a 276-byte header, then the data area holding the sorted name index, the
names and default values, and the metas with their entries. The README of
the ventrel folder describes the file format.
"""

import struct

MAGIC = 726
BUILD = 11
WORD_BITS = 32
DATA_START = 276
META_HEAD = 184
ENTRY_SIZE = 180

KIND_UNION = 0
KIND_STRUCT = 1
KIND_STRING = 21
KIND_WSTRING = 22

FLAG_NOT_PACKED = 0x2
FLAG_POINTER = 0x4
POINTER_SIZE = 8

# scalar kind: (kind code, size, struct format of one host value)
SCALARS = {
    'int8': (2, 1, 'b'), 'uint8': (3, 1, 'B'),
    'int16': (4, 2, 'h'), 'uint16': (5, 2, 'H'),
    'int32': (6, 4, 'i'), 'uint32': (7, 4, 'I'),
    'int64': (8, 8, 'q'), 'uint64': (9, 8, 'Q'),
    'float': (10, 4, 'f'), 'double': (11, 8, 'd'),
}


def align(n, a):
    return (n + a - 1) // a * a


class Entry:
    """One field. type is a scalar name, 'string', 'wstring' or a Meta.

    count: array count (1 for a single value); refer: name of the field of
    the same record holding the element count; custom: bytes of one string
    element in the host record (0: the rest of the host room, laid out with
    `capacity` bytes); prefix: length-prefix width of a string or size-field
    width of a composite, with size_inside naming a field of the enclosing
    record that holds it (else it is a prefix); select: name of the union
    selector field; sel: (smallest, largest) selector of a union member.
    """

    def __init__(self, name, type, count=1, refer=None, version=None,
                 default=None, custom=0, capacity=0, prefix=0,
                 size_inside=None, select=None, sel=(0, 0), flags=0,
                 pointer_size=0):
        self.name = name
        self.type = type
        self.count = count
        self.refer = refer
        self.version = version
        self.default = default
        self.custom = custom
        self.capacity = capacity
        self.prefix = prefix
        self.size_inside = size_inside
        self.select = select
        self.sel = sel
        self.flags = flags
        self.pointer_size = pointer_size
        self.host_off = 0
        self.net_off = -1

    @property
    def is_meta(self):
        return isinstance(self.type, Meta)

    @property
    def kind(self):
        if self.is_meta:
            return KIND_UNION if self.type.union else KIND_STRUCT
        if self.type == 'string':
            return KIND_STRING
        if self.type == 'wstring':
            return KIND_WSTRING
        return SCALARS[self.type][0]

    @property
    def host_unit(self):
        if self.is_meta:
            return self.type.host_size
        if self.type in ('string', 'wstring'):
            return self.custom or self.capacity
        return SCALARS[self.type][1]

    @property
    def net_unit(self):
        if self.type in SCALARS:
            return SCALARS[self.type][1]
        return 0

    @property
    def host_align(self):
        if self.flags & FLAG_POINTER:
            return POINTER_SIZE
        if self.is_meta:
            return self.type.host_align
        if self.type == 'string':
            return 1
        if self.type == 'wstring':
            return 2
        return SCALARS[self.type][1]

    @property
    def host_bytes(self):
        if self.flags & FLAG_POINTER:
            return POINTER_SIZE
        return self.host_unit * self.count

    def default_bytes(self):
        """The default value as it lies in the host record, or None."""
        if self.default is None:
            return None
        if self.type == 'string':
            return self.default.encode() + b'\0'
        if self.type == 'wstring':
            return self.default.encode('utf-16-le') + b'\0\0'
        return struct.pack('<' + SCALARS[self.type][2], self.default)


class Meta:
    """A struct or union; its host layout is computed at construction."""

    def __init__(self, name, entries, union=False, base=1, cur=1,
                 size_prefix=0, size_inside=None, size_width=0, vi=None,
                 vi_min=0, custom_host_size=0):
        self.name = name
        self.entries = entries
        self.union = union
        self.base = base
        self.cur = cur
        self.size_prefix = size_prefix   # own size field as a prefix
        self.size_inside = size_inside   # or the name of its own field
        self.size_width = size_width or size_prefix
        self.vi = vi
        self.vi_min = vi_min
        self.custom_host_size = custom_host_size
        for e in entries:
            if e.version is None:
                e.version = base
        self._layout()

    def entry(self, name):
        for e in self.entries:
            if e.name == name:
                return e
        raise KeyError('%s has no entry %s' % (self.name, name))

    def _layout(self):
        off = 0
        net = 0
        self.host_align = 1
        for e in self.entries:
            a = e.host_align
            self.host_align = max(self.host_align, a)
            if self.union:
                e.host_off = 0
                off = max(off, e.host_bytes)
                continue
            off = align(off, a)
            e.host_off = off
            off += e.host_bytes
            # net offsets are known while every earlier field has a fixed
            # size on the wire
            if net is not None:
                e.net_off = net
                fixed = (e.type in SCALARS and e.refer is None and
                         not (e.flags & (FLAG_NOT_PACKED | FLAG_POINTER)) and
                         e.version <= self.base)
                net = net + e.net_unit * e.count if fixed else None
        self.host_size = align(max(off, 1), self.host_align)

    def fixed_net_off(self, name):
        e = self.entry(name)
        if e.net_off < 0:
            raise ValueError('%s.%s has no fixed place on the wire' %
                             (self.name, name))
        return e.net_off


class Writer:
    def __init__(self, metas):
        self.metas = []
        for m in metas:
            self._collect(m)
        self.blob = bytearray()
        self.strings = {}

    def _collect(self, m):
        if m in self.metas:
            return
        self.metas.append(m)
        for e in m.entries:
            if e.is_meta:
                self._collect(e.type)

    def _add(self, data):
        off = len(self.blob)
        self.blob += data
        return off

    def _name(self, s):
        if s not in self.strings:
            self.strings[s] = self._add(s.encode() + b'\0')
        return self.strings[s]

    def build(self, listed=None):
        """The metalib bytes; `listed` are the metas of the name index
        (all collected metas by default)."""
        listed = self.metas if listed is None else listed
        index_entries = sorted(listed, key=lambda m: m.name.encode())
        index_size = 8 * len(index_entries)
        self.blob = bytearray(index_size)
        self.strings = {}
        for m in self.metas:
            self._name(m.name)
            for e in m.entries:
                self._name(e.name)
        defaults = {}
        for m in self.metas:
            for e in m.entries:
                d = e.default_bytes()
                if d is not None:
                    defaults[id(e)] = (self._add(d), len(d))
        while len(self.blob) % 4:
            self.blob.append(0)
        meta_off = {}
        pos = len(self.blob)
        for m in self.metas:
            meta_off[m] = pos
            pos += META_HEAD + ENTRY_SIZE * len(m.entries)
        for m in self.metas:
            self.blob += self._meta(m, meta_off, defaults)
        for i, m in enumerate(index_entries):
            struct.pack_into('<ii', self.blob, 8 * i, self._name(m.name),
                             meta_off[m])
        size = DATA_START + len(self.blob)
        head = bytearray(DATA_START)
        struct.pack_into('<hhii', head, 0, MAGIC, BUILD, WORD_BITS, size)
        struct.pack_into('<i', head, 44, len(index_entries))
        struct.pack_into('<i', head, 84, 0)
        data = head + self.blob
        # word 3 is not read: it makes the XOR of all words zero
        x = 0
        for (w,) in struct.iter_unpack('<I', bytes(data)):
            x ^= w
        struct.pack_into('<I', data, 12, x)
        return bytes(data)

    def _meta(self, m, meta_off, defaults):
        head = bytearray(META_HEAD)

        def put(buf, off, v, fmt='<i'):
            struct.pack_into(fmt, buf, off, v)

        put(head, 8, m.base)
        put(head, 12, m.cur)
        put(head, 16, KIND_UNION if m.union else KIND_STRUCT)
        put(head, 28, m.host_size)
        put(head, 32, m.custom_host_size)
        put(head, 44, len(m.entries))
        put(head, 60, meta_off[m])
        if m.size_width:
            put(head, 100, m.size_width)
            if m.size_inside:
                put(head, 92, m.fixed_net_off(m.size_inside))
                put(head, 104, -1)
        if m.vi:
            vi = m.entry(m.vi)
            put(head, 88, m.vi_min)
            put(head, 108, m.fixed_net_off(m.vi))
            put(head, 112, vi.host_off)
            put(head, 116, vi.host_unit)
        put(head, 132, self._name(m.name))
        out = bytes(head)
        for i, e in enumerate(m.entries):
            out += self._entry(m, e, i, meta_off, defaults)
        return out

    def _entry(self, m, e, i, meta_off, defaults):
        b = bytearray(ENTRY_SIZE)

        def put(off, v, fmt='<i'):
            struct.pack_into(fmt, b, off, v)

        put(4, e.version)
        put(8, e.kind)
        put(12, self._name(e.name))
        put(20, e.pointer_size)
        put(24, e.host_unit)
        put(28, e.net_unit)
        put(32, e.custom)
        put(36, e.count)
        put(40, e.net_off)
        put(44, e.host_off)
        put(68, e.flags, '<h')
        if e.prefix:
            put(80, e.prefix)
            if e.size_inside:
                put(72, m.fixed_net_off(e.size_inside))
                put(84, -1)
        if e.refer:
            r = m.entry(e.refer)
            put(88, r.host_unit)
            put(92, r.host_off)
        if e.select:
            s = m.entry(e.select)
            put(100, s.host_unit)
            put(104, s.host_off)
        if e.is_meta:
            put(120, meta_off[e.type])
        put(124, e.sel[1])
        put(128, e.sel[0])
        d = defaults.get(id(e))
        put(140, d[1] if d else 0)
        put(152, d[0] if d else -1)
        put(164, META_HEAD + ENTRY_SIZE * i)
        return bytes(b)


def layout_header(metas):
    """A C header with the host size of every meta and the host offset of
    every entry, for code that fills host records by hand."""
    lines = ['/* Host layout of the metas of a generated metalib. */', '#pragma once']
    for m in Writer(metas).metas:
        lines.append('#define KDXT_%s_SIZE %d' % (m.name, m.host_size))
        for e in m.entries:
            lines.append('#define KDXT_%s_%s %d' % (m.name, e.name, e.host_off))
    return '\n'.join(lines) + '\n'


def write_metalib(path, metas, listed=None):
    data = Writer(metas).build(listed)
    with open(path, 'wb') as f:
        f.write(data)
    return data


if __name__ == '__main__':
    import argparse
    import os
    import sys
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import kdx_test_schema

    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument('output', help='metalib file to write')
    p.add_argument('--header', help='C header of the host layout to write')
    args = p.parse_args()
    write_metalib(args.output, kdx_test_schema.ALL)
    if args.header:
        with open(args.header, 'w') as f:
            f.write(layout_header(kdx_test_schema.ALL))
