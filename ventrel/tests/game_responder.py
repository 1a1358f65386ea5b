#!/usr/bin/python3
"""The game's end of the game-data channel, for the tests.

Written from the protocol's shared layouts (handshake record, ring mappings,
heartbeat, scrambling), not from the client's code; the named objects are
opened through platform/winobj/peer, written from the layer's README.
Packages are packed with the independent python packer of ventrel/tools
over the test metalib's "VQDPkg".

    game_responder.py SCRAMBLE_KEY

The objects' folder comes from WINOBJ_DIR, as for the client. Commands come
on stdin, one a line: a word and key=value arguments. Replies and events go
to stdout, one a line, in the same form:

    policy status=1 version=V slot=S silent=0 open=1 heartbeat=1 delay=MS
        how to answer the next requests (V, S: -1 keeps the proposal)
    send chan=K kind=bulk|hello|reply|request first=F n=N [ack=A] [ts=T]
         [event=0]
        N packages F..F+N-1 to the client (waits for room) -> "sent n=N";
        event=0 leaves the client's event alone
    signal chan=K                    sets the client's incoming event
    raw chan=K length=L bytes=B      one slot with length field L -> "sent n=1"
    recv chan=K n=N kind=... first=F [timeout=MS]
        reads N packages, checks each against the packer, one
        "pkg i=.. seq=.. src=.. dst=.. ver=.. ts=.. cmd=.. ack=.. match=0|1"
        line each, then "recv n=<read>"
    drain chan=K on=0|1              consume and drop in the background
    flood chan=K on=0|1              keep the client's ring full of packages
    heartbeat chan=K on=0|1          touch its heartbeat words or not
    ring chan=K                      -> "ring out_read=.. ... in_hb=.. out_size=.. in_size=.."
    hold name=N                      take a mutex -> "held"
    give name=N                      give a held mutex back -> "released"
    abandon name=N                   a child takes the mutex and dies -> "abandoned"
    requests                         -> "requests n=<handled so far>"
    quit
Events: "request ..." for every request handled, "channel chan=K ..." when
an accepted channel's objects are open.
"""

import os
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tools'))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'platform', 'winobj', 'peer'))

import kdx_test_schema as S  # noqa: E402
from winobj_peer import (Event, Mapping, mutex_give,  # noqa: E402
                         mutex_take, object_path)
from kdx_refpack import Packer  # noqa: E402

KEY = int(sys.argv[1], 0)
OUT_LOCK = threading.Lock()


def say(line):
    with OUT_LOCK:
        sys.stdout.write(line + '\n')
        sys.stdout.flush()


def tick():
    return time.monotonic_ns() // 1000000 & 0xFFFFFFFF


# --- the protocol ---------------------------------------------------------

RECORD = struct.Struct('<iiIiIi36siii4s32s')  # the 108-byte handshake record
SLOTS = 8


def scramble(data):
    n = len(data)
    if n == 0:
        return b''
    x = int.from_bytes(data, 'little') ^ int.from_bytes(bytes([KEY]) * n,
                                                        'little')
    return x.to_bytes(n, 'little')


class Ring:
    HEAD = 20

    def __init__(self, name, slot):
        self.slot = slot
        self.map = Mapping(name, (slot + 4) * SLOTS + self.HEAD)
        self.hb, self.read_i, self.write_i, self.reserve_i = (
            self.map.word(o) for o in (4, 8, 12, 16))

    def slot_at(self, i):
        return self.HEAD + (i % SLOTS) * (self.slot + 4)

    def full(self):
        return self.reserve_i.value % SLOTS == self.read_i.value % SLOTS

    def put(self, length, data):
        """One package in the next slot (this end writes alone)."""
        a = self.reserve_i.value % SLOTS
        if a == self.read_i.value % SLOTS:
            return False
        self.reserve_i.value = (a + 1) % SLOTS
        off = self.slot_at(a)
        self.map.mm[off + 4:off + 4 + len(data)] = data
        self.map.word(off).value = length
        self.write_i.value = (a + 1) % SLOTS
        return True

    def take(self):
        nxt = (self.read_i.value + 1) % SLOTS
        if nxt == self.write_i.value % SLOTS:
            return None
        off = self.slot_at(nxt)
        length = self.map.word(off).value & 0xFFFFFFFF
        if length > self.slot:
            raise RuntimeError('slot length %d above %d' % (length, self.slot))
        data = bytes(self.map.mm[off + 4:off + 4 + length])
        self.read_i.value = nxt
        return data


class Channel:
    def __init__(self, index, req, version, slot):
        self.index = index
        self.version = version
        self.client_pid = req['pid']
        self.peer = req['peer']
        conn = req['conn']
        out_name = conn + '%x_%x' % (req['pid'], req['out'])
        in_name = conn + '%x_%x' % (req['peer'] & 0xFFFFFFFF, req['in'])
        # the client opens its rings and events after the answer; its last
        # step makes the incoming ring's event
        marker = object_path('evt', in_name + '_event')
        deadline = time.monotonic() + 5
        while not os.path.exists(marker):
            if time.monotonic() > deadline:
                raise RuntimeError('client never opened ' + in_name)
            time.sleep(0.002)
        self.from_client = Ring(out_name, slot)
        self.to_client = Ring(in_name, slot)
        self.from_event = Event(out_name + '_event', False)
        self.to_event = Event(in_name + '_event', False)
        self.heartbeat = True
        self.drain = False
        self.flood = False
        self.seq = 0
        self.lock = threading.Lock()

    def send_raw(self, length, data, signal=True, wait_s=10):
        deadline = time.monotonic() + wait_s
        with self.lock:
            while not self.to_client.put(length, data):
                if time.monotonic() > deadline:
                    raise RuntimeError('client ring stayed full')
                time.sleep(0.0005)
            if signal:
                self.to_event.set()

    def send_pkg(self, kind, i, ack=0, ts=None, signal=True):
        self.seq += 1
        head = {'srcId': os.getpid(), 'dstId': self.client_pid,
                'seq': self.seq, 'ackSeq': ack,
                'timestamp': tick() if ts is None else ts & 0xFFFFFFFF}
        wire, _ = Packer(self.version).pack(S.VQDPkg, values(kind, i, head))
        self.send_raw(len(wire), scramble(wire), signal)


def values(kind, i, head):
    v = {'version': 0, 'reserved': 0, 'bodyLen': 0, 'priority': i,
         'note': b'pkg-%d' % i}
    v.update(head)
    if kind == 'bulk':
        n = i % 64 + 1
        v['cmdId'] = 200 + i % 100
        v['body'] = {'bulk': {'count': n, 'samples': [
            (i * 131 + k * 7) & 0x7FFFFFFF for k in range(n)]}}
    elif kind == 'hello':
        v['cmdId'] = 101
        v['body'] = {'hello': {'clientVersion': i, 'name': b'n%d' % i,
                               'title': [ord(c) for c in 't%d' % i],
                               'flags': i + 1, 'motto': b'm%d' % i}}
    elif kind == 'reply':
        v['cmdId'] = 103
        v['body'] = {'reply': {'result': i, 'message': b'r%d' % i,
                               'pointCount': 0, 'points': []}}
    elif kind == 'request':
        v['cmdId'] = 102
        v['body'] = {'request': {'itemCount': 0, 'items': [], 'cookie': i,
                                 'tags': [1, 2, 3, 4]}}
    else:
        raise ValueError(kind)
    return v


HEAD_FIELDS = ('ver', 'reserved', 'cmd', 'src', 'dst', 'seq', 'ack', 'ts')


class Responder:
    def __init__(self):
        self.policy = {'status': 1, 'version': -1, 'slot': -1, 'silent': 0,
                       'open': 1, 'heartbeat': 1, 'delay': 0}
        self.channels = {}
        self.held = {}  # mutexes held by "hold" until "give"
        self.next_index = 0
        self.handled = 0
        self.cond = threading.Condition()
        rec = Mapping('VQD_HANDSHAKE_CHANNEL_REQUEST', RECORD.size)
        self.record = rec
        self.request_event = Event(
            'VQD_HANDSHAKE_CHANNEL_EVENT_REQUESTCOMPLETE', True)
        self.response_event = Event(
            'VQD_HANDSHAKE_CHANNEL_EVENT_RESPONSECOMPLETE', False)
        threading.Thread(target=self.serve_handshakes, daemon=True).start()
        threading.Thread(target=self.background, daemon=True).start()

    def channel(self, k, wait_s=5):
        deadline = time.monotonic() + wait_s
        with self.cond:
            while k not in self.channels:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError('no channel %d' % k)
                self.cond.wait(left)
            return self.channels[k]

    def serve_handshakes(self):
        answered = None
        while True:
            if not self.request_event.wait(20):
                continue
            f = RECORD.unpack_from(self.record.mm, 0)
            req = {'counter': f[0], 'status': f[1], 'time': f[2],
                   'peer': f[3], 'pid': f[4], 'version': f[5],
                   'conn': f[6].split(b'\0')[0].decode(), 'out': f[7],
                   'in': f[8], 'slot': f[9],
                   'name': f[11].split(b'\0')[0].decode()}
            if req['conn'] == answered:
                time.sleep(0.001)  # still set until that client resets it
                continue
            answered = req['conn']
            p = dict(self.policy)
            self.handled += 1
            say('request peer=%d pid=%d version=%d conn=%s out=%d in=%d '
                'slot=%d name=%s time=%d status=%d counter=%d answer=%s' % (
                    req['peer'], req['pid'], req['version'], req['conn'],
                    req['out'], req['in'], req['slot'], req['name'] or '-',
                    req['time'], req['status'], req['counter'],
                    'none' if p['silent'] else p['status']))
            if p['silent']:
                continue
            if p['delay']:
                time.sleep(p['delay'] / 1000.0)
            version = req['version'] if p['version'] == -1 else p['version']
            slot = req['slot'] if p['slot'] == -1 else p['slot']
            self.record.word(20).value = version
            self.record.word(68).value = slot
            self.record.word(4).value = p['status']
            self.response_event.set()
            if p['status'] == 1 and p['open']:
                index = self.next_index
                self.next_index += 1
                threading.Thread(target=self.open_channel, daemon=True,
                                 args=(index, req, version, slot,
                                       p['heartbeat'])).start()

    def open_channel(self, index, req, version, slot, heartbeat):
        ch = Channel(index, req, version, slot)
        ch.heartbeat = bool(heartbeat)
        with self.cond:
            self.channels[index] = ch
            self.cond.notify_all()
        say('channel chan=%d peer=%d in=%d out=%d version=%d slot=%d '
            'out_size=%d in_size=%d' % (
                index, req['peer'], req['in'], req['out'], version, slot,
                ch.from_client.map.file_size, ch.to_client.map.file_size))

    def background(self):
        """Heartbeat touches, draining and flooding."""
        last_touch = 0
        i = 0
        while True:
            now = time.monotonic()
            with self.cond:
                chans = list(self.channels.values())
            if now - last_touch > 0.2:
                last_touch = now
                for ch in chans:
                    if ch.heartbeat:
                        ch.from_client.hb.value = 0
                        ch.to_client.hb.value = 0
            busy = False
            for ch in chans:
                if ch.drain and ch.from_client.take() is not None:
                    busy = True
                if ch.flood:
                    with ch.lock:
                        if not ch.to_client.full():
                            i += 1
                            ch.seq += 1
                            wire, _ = Packer(ch.version).pack(S.VQDPkg, values(
                                'bulk', i, {'srcId': os.getpid(),
                                            'dstId': ch.client_pid,
                                            'seq': ch.seq, 'ackSeq': 0,
                                            'timestamp': tick()}))
                            ch.to_client.put(len(wire), scramble(wire))
                            ch.to_event.set()
                            busy = True
            if not busy:
                time.sleep(0.001)

    def recv(self, ch, n, kind, first, timeout_ms):
        got = 0
        deadline = time.monotonic() + timeout_ms / 1000.0
        while got < n:
            data = ch.from_client.take()
            if data is None:
                left = int((deadline - time.monotonic()) * 1000)
                if left <= 0:
                    break
                ch.from_event.wait(min(left, 50))
                continue
            wire = scramble(data)
            head = dict(zip(HEAD_FIELDS, struct.unpack_from('>7iI', wire, 0)))
            match = 0
            if kind != 'none':
                vals = values(kind, first + got, {
                    'srcId': head['src'], 'dstId': head['dst'],
                    'seq': head['seq'], 'ackSeq': head['ack'],
                    'timestamp': head['ts']})
                try:
                    expect, _ = Packer(ch.version).pack(S.VQDPkg, vals)
                    match = int(expect == wire)
                except Exception:
                    match = 0
            say('pkg i=%d seq=%d src=%d dst=%d ver=%d ts=%d cmd=%d ack=%d '
                'len=%d raw_differs=%d match=%d' % (
                    first + got, head['seq'], head['src'], head['dst'],
                    head['ver'], head['ts'], head['cmd'], head['ack'],
                    len(data), int(data != wire), match))
            got += 1
        say('recv n=%d' % got)

    def command(self, words):
        op = words[0]
        a = {}
        for w in words[1:]:
            k, _, v = w.partition('=')
            a[k] = v

        def num(k, d=None):
            return int(a[k], 0) if k in a else d
        if op == 'policy':
            for k in a:
                self.policy[k] = num(k)
            say('ok')
        elif op == 'send':
            ch = self.channel(num('chan'))
            first, n = num('first', 0), num('n', 1)
            for i in range(first, first + n):
                ch.send_pkg(a.get('kind', 'bulk'), i, num('ack', 0),
                            num('ts'), bool(num('event', 1)))
            say('sent n=%d' % n)
        elif op == 'signal':
            self.channel(num('chan')).to_event.set()
            say('ok')
        elif op == 'raw':
            ch = self.channel(num('chan'))
            ch.send_raw(num('length') & 0xFFFFFFFF,
                        b'\x11' * num('bytes'))
            say('sent n=1')
        elif op == 'recv':
            self.recv(self.channel(num('chan')), num('n', 1),
                      a.get('kind', 'none'), num('first', 0),
                      num('timeout', 5000))
        elif op in ('drain', 'flood', 'heartbeat'):
            setattr(self.channel(num('chan')), op, bool(num('on', 1)))
            say('ok')
        elif op == 'ring':
            ch = self.channel(num('chan'))
            o, i = ch.from_client, ch.to_client
            say('ring out_read=%d out_write=%d out_reserve=%d out_hb=%d '
                'in_read=%d in_write=%d in_reserve=%d in_hb=%d' % (
                    o.read_i.value, o.write_i.value, o.reserve_i.value,
                    o.hb.value, i.read_i.value, i.write_i.value,
                    i.reserve_i.value, i.hb.value))
        elif op == 'hold':
            self.held[a['name']] = mutex_take(a['name'])
            say('held')
        elif op == 'give':
            mutex_give(self.held.pop(a['name']))
            say('released')
        elif op == 'abandon':
            pid = os.fork()
            if pid == 0:
                mutex_take(a['name'])
                os._exit(0)
            os.waitpid(pid, 0)
            say('abandoned')
        elif op == 'requests':
            say('requests n=%d' % self.handled)
        elif op == 'quit':
            return False
        else:
            say('error unknown=%s' % op)
        return True


def main():
    r = Responder()
    say('ready pid=%d' % os.getpid())
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if not r.command(words):
                break
        except Exception as e:  # reported, the test decides
            say('error %s' % str(e).replace(' ', '_'))
    os._exit(0)


if __name__ == '__main__':
    main()
