"""The metas of the test metalib: the test "VQDPkg" package and the small
metas the library's tests need (deep nesting, unions searched linearly and
by ranges, an older and a newer peer, refer widths)."""

from kdxgen import FLAG_NOT_PACKED, FLAG_POINTER, Entry as E, Meta

BASE = 100
CUR = 126


def pkg_meta(name, entries, **kw):
    return Meta(name, entries, base=BASE, cur=CUR, **kw)


Item = pkg_meta('Item', [
    E('id', 'int32'),
    E('kind', 'uint8'),
    E('weight', 'int16'),
    E('extra', 'int32', version=120, default=77),
])

Hello = pkg_meta('Hello', [
    E('clientVersion', 'uint32'),
    E('name', 'string', custom=32, prefix=1),
    E('title', 'wstring', custom=32, prefix=2),
    E('flags', 'int32', version=120, default=7),
    E('motto', 'string', custom=40, prefix=1, version=126,
      default='carpe diem'),
])

Request = pkg_meta('Request', [
    E('itemCount', 'uint16'),
    E('items', Item, count=8, refer='itemCount', prefix=2),
    E('cookie', 'int64'),
    E('tags', 'int8', count=4),
])

# Its own version indicator: written into the host record at pack.
Detail = pkg_meta('Detail', [
    E('ver', 'int16'),
    E('code', 'uint32'),
    E('text', 'string', custom=64, prefix=2),
    E('ratio', 'double', version=120),
], vi='ver', vi_min=BASE)

# Its own size field as a one-byte prefix.
Stats = pkg_meta('Stats', [
    E('n', 'int32'),
    E('values', 'int32', count=80, refer='n'),
], size_prefix=1)

Event = pkg_meta('Event', [
    E('detailLen', 'uint16'),
    E('level', 'int8'),
    E('detail', Detail, prefix=2, size_inside='detailLen'),
    E('stats', Stats),
])

# Its own size field inside the record, as its first field.
Point = pkg_meta('Point', [
    E('len', 'uint8'),
    E('x', 'int16'),
    E('y', 'int16'),
    E('z', 'int16', version=120),
], size_inside='len', size_width=1)

Reply = pkg_meta('Reply', [
    E('result', 'int32'),
    E('message', 'string', custom=300, prefix=1),
    E('pointCount', 'int8'),
    E('points', Point, count=4, refer='pointCount'),
])

BULK_SAMPLES = 12500

Bulk = pkg_meta('Bulk', [
    E('count', 'int32'),
    E('samples', 'int32', count=BULK_SAMPLES, refer='count'),
])

Notice = pkg_meta('Notice', [
    E('text', 'string', custom=128),  # no prefix width: 4-byte length
    E('when', 'uint64'),
])

Body = pkg_meta('Body', [
    E('hello', Hello, sel=(101, 101)),
    E('request', Request, sel=(102, 102)),
    E('reply', Reply, sel=(103, 103), version=110),
    E('event', Event, sel=(104, 104), version=120),
    E('notice', Notice, sel=(105, 105), version=126),
    E('bulk', Bulk, sel=(200, 299), version=120),
], union=True)

HEAD = ['version', 'reserved', 'cmdId', 'srcId', 'dstId', 'seq', 'ackSeq',
        'timestamp']

VQDPkg = pkg_meta('VQDPkg', [
    E('version', 'int32'),
    E('reserved', 'int32'),
    E('cmdId', 'int32'),
    E('srcId', 'int32'),
    E('dstId', 'int32'),
    E('seq', 'int32'),
    E('ackSeq', 'int32'),
    E('timestamp', 'uint32'),
    E('bodyLen', 'uint32'),
    E('body', Body, select='cmdId', prefix=4, size_inside='bodyLen'),
    E('priority', 'int32', version=120, default=5),
    # the rest of the host room, without a prefix width
    E('note', 'string', capacity=256, version=110, default='none'),
], vi='version', vi_min=BASE)

# A nested meta whose indicator minimum lies above the outer base version.
Inner = pkg_meta('Inner', [
    E('iv', 'int8'),
    E('a', 'int32'),
], vi='iv', vi_min=110)

Wrap = pkg_meta('Wrap', [
    E('x', 'int32'),
    E('inner', Inner),
])

# DeepNN holds DeepNN+1: Deep01 opens 33 metas at once.
DEPTH = 33
deep = []
_child = None
for _i in range(DEPTH, 0, -1):
    _entries = [E('v', 'int32')]
    if _child:
        _entries.append(E('next', _child))
    _child = Meta('Deep%02d' % _i, _entries)
    deep.insert(0, _child)

# An older and a newer peer's view of the same record.
RecOld = Meta('RecOld', [E('a', 'int32'), E('b', 'int16')])
RecNew = Meta('RecNew', [E('a', 'int32'), E('b', 'int16'), E('c', 'int32'),
                         E('s', 'string', custom=16, prefix=1)])
PeerOld = Meta('PeerOld', [E('n', 'int32'),
                           E('recs', RecOld, count=4, refer='n', prefix=2),
                           E('tail', 'int16')])
PeerNew = Meta('PeerNew', [E('n', 'int32'),
                           E('recs', RecNew, count=4, refer='n', prefix=2),
                           E('tail', 'int16')])

# Refer fields of every width.
Widths = Meta('Widths', [
    E('n1', 'uint8'),
    E('n2', 'uint16'),
    E('n4', 'int32'),
    E('n8', 'int64'),
    E('a', 'int16', count=5, refer='n1'),
    E('b', 'uint32', count=5, refer='n2'),
    E('c', 'int8', count=3, refer='n4'),
    E('d', 'uint64', count=2, refer='n8'),
    E('f', 'float', count=2),
    E('cache', 'int32', flags=FLAG_NOT_PACKED),  # host only
])

# The host record holds the address of the data.
Indirect = Meta('Indirect', [
    E('n', 'int32'),
    E('vals', 'int32', count=4, refer='n', flags=FLAG_POINTER,
      pointer_size=16),
    E('tail', 'int16'),
])


def union_members(n):
    """Member 0 takes 0..1000; member i takes 100i..100i+9: a linear scan
    finds member 0 for 100..1000, a range search the member of that range."""
    members = [E('m0', 'uint8', count=1, sel=(0, 1000))]
    for i in range(1, n):
        members.append(E('m%d' % i, 'uint8', count=i + 1,
                         sel=(100 * i, 100 * i + 9)))
    return members


U15 = Meta('U15', union_members(15), union=True)
U16 = Meta('U16', union_members(16), union=True)
Sel15 = Meta('Sel15', [E('sel', 'int32'), E('u', U15, select='sel')])
# The 16-member union is the last meta of the file: a position computed from
# a selector past its members would read past the end.
Sel16 = Meta('Sel16', [E('sel', 'int32'), E('u', U16, select='sel')])

ALL = ([VQDPkg, Wrap, PeerOld, PeerNew, Widths, Indirect, Sel15] + deep +
       [Sel16])
