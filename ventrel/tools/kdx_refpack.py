"""A second packer of the KDX wire form, over python values.

It is written from the wire rules alone and shares nothing with the C
library but the schema (which fixes the host layout): records are python
dicts, arrays lists, strings python bytes, wide strings lists of 16-bit
units, a union a dict holding its selected member (or nothing). Floats are
carried as their bit patterns. Used by the tests to check the library's
output byte for byte.
"""

import copy
import random
import struct

from kdxgen import (FLAG_NOT_PACKED, SCALARS, Entry, Meta)


class Overflow(Exception):
    """A length or size above its field's limit."""


LIMITS = {1: 0xff, 2: 0xffff, 4: 0xffffffff, 8: 0xffffffff}
BITS_FORMAT = {'float': 'I', 'double': 'Q'}


def scalar_format(t):
    return BITS_FORMAT.get(t, SCALARS[t][2])


def be_uint(v, width):
    return v.to_bytes(width, 'big')


def refer_value(v, width):
    """A refer field or union selector as the rules read it."""
    if width in (1, 2):
        return v & (0xff if width == 1 else 0xffff)
    v &= 0xffffffff
    return v - (1 << 32) if v >= 1 << 31 else v


def cut_off(meta, version):
    return meta.cur if version == 0 or version > meta.cur else version


def pick_member(union, sel):
    """Direct position, then a range search (above 15 members) or a
    linear scan."""
    members = union.entries
    if not members:
        return None
    pos = sel - members[0].sel[0]
    if 0 <= pos < len(members):
        m = members[pos]
        if m.sel[0] == sel and m.sel[1] >= m.sel[0]:
            return m
    if len(members) > 15:
        lo, hi = 0, len(members) - 1
        while lo <= hi:
            mid = (lo + hi) // 2
            m = members[mid]
            if sel < m.sel[0]:
                hi = mid - 1
            elif sel > m.sel[1]:
                lo = mid + 1
            else:
                return m
        return None
    for m in members:
        if m.sel[0] <= sel <= m.sel[1]:
            return m
    return None


def width_of(e):
    return SCALARS[e.type][1]


class Packer:
    """pack() gives the wire bytes and the values unpack must give back:
    the version indicators and size fields as they travel, entries newer
    than the cut-off replaced by their defaults (None: zeros), elements
    past a refer count dropped."""

    def __init__(self, version):
        self.version = version

    def pack(self, meta, values):
        self.cut = cut_off(meta, self.version)
        if self.cut < meta.base or (meta.vi and self.cut < meta.vi_min):
            raise ValueError('version refused')
        vals = copy.deepcopy(values)
        body, vals = self.record(meta, meta.entries, vals, None)
        return self.sized(None, None, meta, body, vals, None, None)

    def size_place(self, e, nested):
        """(kind, width, offset name) of the size field of an element."""
        if nested.size_width:
            return ('inside' if nested.size_inside else 'prefix',
                    nested.size_width, nested.size_inside)
        if e is not None and e.prefix:
            return ('enclosing' if e.size_inside else 'prefix', e.prefix,
                    e.size_inside)
        return None

    def record(self, meta, entries, vals, owner):
        """Wire bytes of one struct element (or a union's member)."""
        if meta.vi:
            vals[meta.vi] = self.cut
        out = bytearray()
        for e in entries:
            if e.version > self.cut:
                vals[e.name] = self.default_of(e)
                continue
            if e.flags & FLAG_NOT_PACKED:
                vals[e.name] = None  # unpack leaves it alone
                continue
            if e.refer:
                count = refer_value(vals[e.refer],
                                    width_of(meta.entry(e.refer)))
                if count < 0 or (e.count > 0 and count > e.count):
                    raise ValueError('refer out of range')
            else:
                count = e.count
            many = e.refer is not None or e.count != 1
            items = vals[e.name] if many else [vals[e.name]]
            items = items[:count]
            if e.is_meta:
                packed = []
                for item in items:
                    data, item = self.element(meta, e, item, vals, out)
                    out += data
                    packed.append(item)
                items = packed
                if count == 0:
                    self.zero_enclosing(meta, e, out, vals)
            elif e.type == 'string':
                for s in items:
                    out += self.string(s + b'\0', e)
            elif e.type == 'wstring':
                for units in items:
                    raw = b''.join(struct.pack('<H', u) for u in units)
                    out += self.string(raw + b'\0\0', e)
            else:
                fmt = '>' + scalar_format(e.type)
                for v in items:
                    out += struct.pack(fmt, v)
            if many:
                vals[e.name] = items
            else:
                vals[e.name] = items[0] if items else None
        return bytes(out), vals

    def string(self, data, e):
        width = e.prefix or 4
        if len(data) > LIMITS[width]:
            raise Overflow('string')
        return be_uint(len(data), width) + data

    def element(self, meta, e, item, vals, out):
        nested = e.type
        if nested.union:
            sel = refer_value(vals[e.select], width_of(meta.entry(e.select)))
            member = pick_member(nested, sel)
            if member is None or member.version > self.cut:
                self.zero_enclosing(meta, e, out, vals)
                if member is None:
                    return b'', {}
                return b'', {member.name: self.default_of(member)}
            entries = [member]
            item = {member.name: item[member.name]}
        else:
            entries = nested.entries
        if nested.vi and nested.vi_min > self.cut:
            raise ValueError('nested version refused')
        body, item = self.record(nested, entries, item, e)
        return self.sized(meta, e, nested, body, item, vals, out)

    def sized(self, meta, e, nested, body, item, vals, out):
        """The element with its size field: a prefix, a field of its own,
        or a field of the enclosing record (already in out)."""
        place = self.size_place(e, nested)
        if place is None:
            return body, item
        kind, width, field = place
        if len(body) > LIMITS[width]:
            raise Overflow('size')
        if kind == 'prefix':
            return be_uint(len(body), width) + body, item
        if kind == 'inside':
            off = nested.fixed_net_off(field)
            if off + width > len(body):
                raise ValueError('size field outside the record')
            body = body[:off] + be_uint(len(body), width) + \
                body[off + width:]
            item[field] = len(body)
            return body, item
        off = meta.fixed_net_off(field)
        out[off:off + width] = be_uint(len(body), width)
        vals[field] = len(body)
        return body, item

    def zero_enclosing(self, meta, e, out, vals):
        place = self.size_place(e, e.type)
        if place and place[0] == 'enclosing':
            off = meta.fixed_net_off(place[2])
            if off + place[1] <= len(out):
                out[off:off + place[1]] = bytes(place[1])
                vals[place[2]] = 0

    @staticmethod
    def default_of(e):
        """What unpack leaves in an entry newer than the cut-off."""
        if e.default is None:
            return None
        many = e.refer is not None or e.count != 1
        value = e.default.encode() if e.type == 'string' else e.default
        return [value] * e.count if many else value


def host_bytes(meta, vals, size):
    """The host record of the values: everything not given is zero."""
    buf = bytearray(size)
    put_record(buf, 0, meta, vals)
    return bytes(buf)


def put_record(buf, base, meta, vals):
    for e in meta.entries:
        if e.name not in vals or vals[e.name] is None:
            continue
        many = e.refer is not None or e.count != 1
        items = vals[e.name] if many else [vals[e.name]]
        at = base + e.host_off
        for i, v in enumerate(items):
            if v is None:
                continue
            p = at + i * e.host_unit
            if e.is_meta:
                put_record(buf, p, e.type, v)
            elif e.type == 'string':
                end = p + (e.custom or len(buf) - p)
                data = v + b'\0'
                buf[p:p + len(data)] = data[:end - p]
            elif e.type == 'wstring':
                for k, u in enumerate(list(v) + [0]):
                    struct.pack_into('<H', buf, p + 2 * k, u)
            else:
                struct.pack_into('<' + scalar_format(e.type), buf, p, v)


def random_scalar(rng, t):
    if t in BITS_FORMAT:
        return rng.getrandbits(32 if t == 'float' else 64)
    size = SCALARS[t][1] * 8
    v = rng.getrandbits(size)
    if SCALARS[t][2].islower() and v >= 1 << (size - 1):
        v -= 1 << size
    return v


def random_values(meta, rng, room=None):
    """Values for every entry of a struct; refer counts in range, strings
    that fit their fields. room: host bytes a rest-of-room string may use."""
    vals = {}
    refers = {e.refer: e for e in meta.entries if e.refer}
    for e in meta.entries:
        vals[e.name] = random_entry(meta, e, rng, room)
    for name, e in refers.items():
        r = meta.entry(name)
        vals[name] = rng.randint(0, e.count)
        if r.type == 'int64' and rng.random() < 0.2:
            vals[name] += rng.choice([1, -1]) << 32  # low 32 bits count
        if r.type == 'uint64':
            vals[name] &= 0xffffffffffffffff
    return vals


class LazyMembers(dict):
    """A union's members, made when first looked at: only the selected one
    is ever needed."""

    def __init__(self, union, rng):
        super().__init__()
        self.union = union
        self.rng = rng

    def __missing__(self, name):
        v = member_value(self.union.entry(name), self.rng)
        self[name] = v
        return v


def random_entry(meta, e, rng, room):
    def one():
        if e.is_meta:
            if e.type.union:
                return LazyMembers(e.type, rng)
            return random_values(e.type, rng)
        if e.type == 'string':
            cap = (e.custom or room or e.capacity) - 1
            if e.prefix == 1:
                cap = min(cap, 254)
            n = rng.choice([0, 1, rng.randint(0, cap), cap])
            return bytes(rng.randint(1, 255) for _ in range(n))
        if e.type == 'wstring':
            n = rng.randint(0, e.custom // 2 - 1)
            return [rng.randint(1, 0xffff) for _ in range(n)]
        return random_scalar(rng, e.type)
    many = e.refer is not None or e.count != 1
    return [one() for _ in range(e.count)] if many else one()


def member_value(m, rng):
    many = m.refer is not None or m.count != 1
    if m.is_meta:
        v = random_values(m.type, rng)
        return [v] if many else v
    return random_entry(None, m, rng, None)


def keep_selected(meta, vals):
    """A union value in the host holds only its selected member: the
    members overlap."""
    for e in meta.entries:
        if not e.is_meta or vals.get(e.name) is None:
            continue
        many = e.refer is not None or e.count != 1
        items = vals[e.name] if many else [vals[e.name]]
        for i, item in enumerate(items):
            if e.type.union:
                sel = refer_value(vals[e.select], width_of(meta.entry(e.select)))
                m = pick_member(e.type, sel)
                item = {m.name: item[m.name]} if m else {}
                if m and m.is_meta:
                    mv = item[m.name]
                    for sub in (mv if isinstance(mv, list) else [mv]):
                        keep_selected(m.type, sub)
                items[i] = item
            else:
                keep_selected(e.type, item)
        vals[e.name] = items if many else items[0]
