"""A small file system a test can fill to the last few blocks: a tmpfs of a
given size mounted on a folder of the test's, inside a private mount
namespace that the test program enters first, so that the machine's mounts
are never touched and nothing outlives the program. Needs root, as the
tests run; `SmallFilesystemUnavailable` says why when it cannot be made.

    with peers.smallfs.SmallFilesystem(folder, 256 * 1024) as fs:
        fs.fill(leave=24 * 1024)      # a filler file takes all but 24 KiB

    with peers.smallfs.SmallFilesystem(folder, 1 << 20, inodes=64) as fs:
        fs.fill_inodes()              # no file can be made there any more
"""
import ctypes
import errno
import os

CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
MNT_DETACH = 2
FILLER = ".filler"

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                        ctypes.c_char_p]
_libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
_private = False


class SmallFilesystemUnavailable(Exception):
    pass


def _fail(what):
    error = ctypes.get_errno()
    raise SmallFilesystemUnavailable("%s: %s" % (what, os.strerror(error)))


def enter_private_mounts():
    """Moves the calling thread, and the processes it starts from then on,
    into a mount namespace of its own whose mounts propagate nowhere. Once
    per program; call it before starting threads."""
    global _private
    if _private:
        return
    if _libc.unshare(CLONE_NEWNS) != 0:
        _fail("unshare(CLONE_NEWNS)")
    if _libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        _fail("making the mounts private")
    _private = True


class SmallFilesystem:
    """A tmpfs of `size` bytes (whole pages) on `folder` (made when missing),
    with at most `inodes` files and folders (its own root among them) when
    given, unmounted by close() or at the end of a with block."""

    def __init__(self, folder, size, inodes=None):
        enter_private_mounts()
        os.makedirs(folder, exist_ok=True)
        options = "size=%d,mode=0755" % size
        if inodes is not None:
            options += ",nr_inodes=%d" % inodes
        if _libc.mount(b"tmpfs", folder.encode(), b"tmpfs", 0, options.encode()) != 0:
            _fail("mounting a tmpfs on %s" % folder)
        self.folder = folder

    def free_bytes(self):
        info = os.statvfs(self.folder)
        return info.f_bavail * info.f_frsize

    def fill(self, leave):
        """A filler file takes the free space but `leave` bytes (rounded
        down to whole blocks); the bytes left free."""
        block = os.statvfs(self.folder).f_frsize
        take = max(0, self.free_bytes() - leave // block * block)
        with open(os.path.join(self.folder, FILLER), "wb") as f:
            chunk = b"\xaa" * (1 << 16)
            while take > 0:
                take -= f.write(chunk[:min(take, len(chunk))])
        return self.free_bytes()

    def fill_inodes(self):
        """Empty files (.inode-N) take every inode left; how many were
        made."""
        made = 0
        while True:
            try:
                with open(os.path.join(self.folder, ".inode-%d" % made), "xb"):
                    pass
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                return made
            made += 1

    def close(self):
        if self.folder:
            if _libc.umount2(self.folder.encode(), MNT_DETACH) != 0:
                _fail("unmounting %s" % self.folder)
            self.folder = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
