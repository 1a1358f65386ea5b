#!/usr/bin/python3
"""Writes the seed inputs of the two fuzz targets into corpus/amf and
corpus/chunk: real-looking command bodies and chunk streams. Inputs the
fuzzer finds later are added beside them."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def s(text):
    b = text.encode()
    return b'\x02' + struct.pack('>H', len(b)) + b


def name(text):
    b = text.encode()
    return struct.pack('>H', len(b)) + b


def num(v):
    return b'\x00' + struct.pack('>d', v)


def obj(members):
    return b'\x03' + b''.join(name(k) + v for k, v in members) + b'\x00\x00\x09'


def ecma(members):
    return (b'\x08' + struct.pack('>I', len(members)) +
            b''.join(name(k) + v for k, v in members) + b'\x00\x00\x09')


connect = (s('connect') + num(1) + obj([
    ('app', s('live')), ('type', s('nonprivate')),
    ('flashVer', s('FMLE/3.0 (compatible; Lavf59.27.100)')),
    ('tcUrl', s('rtmp://127.0.0.1:1935/live')),
    ('audioCodecs', num(3191)), ('objectEncoding', num(0)),
    ('fpad', b'\x01\x00'), ('none', b'\x05')]))
metadata = (s('@setDataFrame') + s('onMetaData') + ecma([
    ('duration', num(0)), ('width', num(640)), ('height', num(360)),
    ('videocodecid', num(7)), ('stereo', b'\x01\x01'),
    ('encoder', s('Lavf59.27.100'))]))
publish = s('publish') + num(5) + b'\x05' + s('x') + s('live')
strict = b'\x0a' + struct.pack('>I', 3) + num(1) + s('two') + b'\x05'
date = b'\x0b' + struct.pack('>d', 1.7e12) + struct.pack('>h', -60)
long_string = b'\x0c' + struct.pack('>I', 300) + b'L' * 300
xml = b'\x0f' + struct.pack('>I', 5) + b'<a/>\n'
# AMF3: sealed class with one member, dynamic anonymous object,
# externalizable value, integers, date and strings
amf3_sealed = b'\x11\x0a\x13\x07Foo\x03a\x04\x85\x00'
amf3_dynamic = (b'\x11\x0a\x0b\x01\x03b\x06\x05xy\x03c\x03\x03d\x05' +
                struct.pack('>d', 2.5) + b'\x03e\x08\x01' +
                struct.pack('>d', 1e12) + b'\x01')
amf3_ext = b'\x0a\x07\x03E\x04\xff\xff\xff\xff'
amf3_nested = b'\x0a\x13\x01\x03a\x0a\x13\x01\x03b\x06\x03z'

amf = {
    # first byte: mode (0 AMF0 list, 1 named AMF0 list, 2 AMF3 object,
    # 3 AMF3 value; bit 7: AMF stream / name flag)
    'connect': b'\x00' + connect,
    'metadata': b'\x00' + metadata,
    'publish': b'\x00' + publish,
    'values': b'\x00' + strict + date + long_string + xml + b'\x06\x0d',
    'named': b'\x01' + name('a') + num(1) + name('b') + obj([('c', s('d'))]) + b'\x00\x00\x09',
    'amf3-sealed': b'\x00' + amf3_sealed + num(2),
    'amf3-dynamic': b'\x00' + amf3_dynamic,
    'amf3-ext': b'\x82' + amf3_ext,
    'amf3-nested': b'\x82' + amf3_nested,
    'amf3-value': b'\x83' + b'\x03k\x06\x07abc',
}


def header(fmt, csid, ts=0, length=0, mtype=0, msid=0):
    if csid < 64:
        h = bytes([fmt << 6 | csid])
    elif csid < 320:
        h = bytes([fmt << 6, csid - 64])
    else:
        h = bytes([fmt << 6 | 1, (csid - 64) & 0xff, (csid - 64) >> 8])
    field = min(ts, 0xffffff)
    if fmt <= 2:
        h += field.to_bytes(3, 'big')
    if fmt <= 1:
        h += length.to_bytes(3, 'big') + bytes([mtype])
    if fmt == 0:
        h += struct.pack('<I', msid)
    if fmt <= 2 and ts >= 0xffffff:
        h += struct.pack('>I', ts)
    return h


def message(csid, ts, mtype, body, chunk=128, fmt=0, msid=1, ext_in_type3=True):
    out = header(fmt, csid, ts, len(body), mtype, msid) + body[:chunk]
    for off in range(chunk, len(body), chunk):
        out += header(3, csid)
        if ts >= 0xffffff and ext_in_type3:
            out += struct.pack('>I', ts)
        out += body[off:off + chunk]
    return out


video = bytes(range(256)) * 2
chunk = {
    'publish-session': (
        message(3, 0, 0x14, connect) +
        message(2, 0, 0x01, struct.pack('>I', 4096), msid=0) +
        message(3, 0, 0x14, s('createStream') + num(2) + b'\x05', chunk=4096, fmt=1) +
        message(8, 0, 0x14, publish, chunk=4096) +
        message(4, 0, 0x12, metadata, chunk=4096) +
        message(6, 0, 0x08, b'\xaf\x00\x12\x10', chunk=4096) +
        message(7, 40, 0x09, video, chunk=4096) +
        message(7, 40, 0x09, video, chunk=4096, fmt=2)),
    'interleaved': (
        header(0, 4, 10, 200, 9, 1) + video[:128] +
        header(0, 5, 20, 150, 8, 1) + video[:128] +
        header(3, 4) + video[128:200] + header(3, 5) + video[128:150]),
    'compressed': (
        message(6, 1000, 0x08, b'0123456789') +
        message(6, 40, 0x09, b'abcdefghijkl', fmt=1) +
        message(6, 30, 0x09, b'ABCDEFGHIJKL', fmt=2) +
        header(3, 6) + b'mnopqrstuvwx'),
    'ext-repeated': message(4, 0x01000000, 0x09, video[:300]),
    'ext-absent': message(4, 0x01000000, 0x09, video[:130], ext_in_type3=False) +
                  message(5, 5, 0x08, b'after'),
    'ids': (message(64, 1, 0x08, b'a') + message(319, 1, 0x08, b'b') +
            message(320, 1, 0x08, b'c') + message(65599, 1, 0x08, b'd')),
    'control': (
        message(2, 0, 0x04, b'\x00\x06\x00\x00\x04\xd2', msid=0) +
        message(2, 0, 0x04, b'\x00\x1a\x02', msid=0) +
        message(2, 0, 0x05, struct.pack('>I', 2500000), msid=0) +
        message(2, 0, 0x06, struct.pack('>IB', 2500000, 2), msid=0) +
        message(2, 0, 0x01, b'\x00\x00\x00\x01', msid=0) +
        header(0, 4, 0, 3, 9, 1) + b'x' + header(3, 4) + b'y' + header(3, 4) + b'z'),
}

for folder, seeds in (('amf', amf), ('chunk', chunk)):
    d = os.path.join(here, 'corpus', folder)
    os.makedirs(d, exist_ok=True)
    for key, data in seeds.items():
        with open(os.path.join(d, 'seed-' + key), 'wb') as f:
            f.write(data)
