"""The other side of platform/winobj, in python: named mappings, events and
mutexes opened exactly as the layer's README.md says ("How a name becomes an
object"), for the tests of programs whose peer is another program (a game,
the front end). Written from that README, not from the layer's C code.

The objects' folder is $WINOBJ_DIR, as for the layer.
"""

import ctypes
import fcntl
import mmap
import os
import select
import struct
import termios
import time


def folder():
    d = os.environ.get('WINOBJ_DIR') or '/dev/shm/winobj-%d' % os.geteuid()
    try:
        os.mkdir(d, 0o700)
    except FileExistsError:
        pass
    return d


KEPT = set(b'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-')


def object_path(kind, name):
    enc = ''.join(chr(b) if b in KEPT else '%%%02X' % b for b in name.encode())
    return os.path.join(folder(), kind + '.' + enc)


def hold_file(path, fifo, init=None):
    """Open with a shared flock, as every holder does; init(fd) when new."""
    while True:
        if fifo:
            try:
                os.mkfifo(path, 0o600)
            except FileExistsError:
                pass
        flags = os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC
        flags |= os.O_NONBLOCK if fifo else os.O_CREAT
        try:
            fd = os.open(path, flags, 0o600)
        except FileNotFoundError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if init:
                init(fd)
        except BlockingIOError:
            pass
        fcntl.flock(fd, fcntl.LOCK_SH)
        try:
            same = os.stat(path).st_ino == os.fstat(fd).st_ino
        except FileNotFoundError:
            same = False
        if same:
            return fd
        os.close(fd)


def release(path, fd):
    """Closes a holder's file; the last holder removes it from the folder."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if os.stat(path).st_ino == os.fstat(fd).st_ino:
            os.unlink(path)
    except (BlockingIOError, FileNotFoundError):
        pass
    os.close(fd)


class Mapping:
    def __init__(self, name, size):
        self.path = object_path('map', name)

        def init(fd):
            os.ftruncate(fd, 0)
            os.ftruncate(fd, size)
        self.fd = hold_file(self.path, False, init)
        self.file_size = os.fstat(self.fd).st_size
        if self.file_size < size:
            raise RuntimeError('mapping %s too small' % name)
        self.mm = mmap.mmap(self.fd, size)

    def word(self, off):
        return ctypes.c_int32.from_buffer(self.mm, off)

    def close(self):
        """Lets go of the mapping; the last holder removes its file."""
        self.mm.close()
        release(self.path, self.fd)


class Event:
    """A named event: a FIFO signalled while it holds a byte."""

    def __init__(self, name, manual):
        self.manual = manual
        self.fd = hold_file(object_path('evt', name), True)

    def queued(self):
        buf = bytearray(4)
        fcntl.ioctl(self.fd, termios.FIONREAD, buf)
        return struct.unpack('<i', buf)[0]

    def set(self):
        if self.queued() == 0:
            try:
                os.write(self.fd, b'\x01')
            except BlockingIOError:
                pass

    def reset(self):
        try:
            while os.read(self.fd, 256):
                pass
        except BlockingIOError:
            pass

    def wait(self, timeout_ms):
        deadline = time.monotonic() + timeout_ms / 1000.0
        p = select.poll()
        p.register(self.fd, select.POLLIN)
        while True:
            left = max(0, int((deadline - time.monotonic()) * 1000))
            if p.poll(left):
                if self.manual:
                    return True
                got = False
                try:
                    while os.read(self.fd, 256):
                        got = True
                except BlockingIOError:
                    pass
                if got:
                    return True
            if time.monotonic() >= deadline:
                return False


def mutex_take(name):
    fd = os.open(object_path('mtx', name),
                 os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX)
    os.pwrite(fd, struct.pack('<i', os.getpid()), 0)
    return fd


def mutex_give(fd):
    os.pwrite(fd, struct.pack('<i', 0), 0)
    fcntl.flock(fd, fcntl.LOCK_UN)
    os.close(fd)
