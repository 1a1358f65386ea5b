"""Sandboxes for a child a test starts: the kernel refuses what a real
restricted host could refuse, so a program's handling of that refusal runs
without a hook in the program.

    subprocess.Popen(argv, preexec_fn=peers.sandbox.refuse_shared_mappings())

refuse_shared_mappings() gives a function that, run in the child between
fork and exec, installs a seccomp filter under which every mmap asking for
MAP_SHARED fails with EACCES (private mappings, which the C library, the
loader and the sanitizers use, still work). None when this processor has
no filter here (only x86-64 and AArch64 are known): the test then skips.
"""
import ctypes
import errno
import platform
import struct

_PR_SET_NO_NEW_PRIVS = 38
_PR_SET_SECCOMP = 22
_SECCOMP_MODE_FILTER = 2
_SECCOMP_RET_ALLOW = 0x7FFF0000
_SECCOMP_RET_ERRNO = 0x00050000
_MAP_SHARED = 0x01
# seccomp_data: nr at 0, arch at 4, args[i] at 16 + 8 i (the low half first).
_NR, _ARCH, _ARG3_LOW = 0, 4, 16 + 8 * 3
# (audit architecture, mmap's system call number) by machine name.
_MACHINES = {"x86_64": (0xC000003E, 9), "aarch64": (0xC00000B7, 222)}

_BPF_LD_W_ABS = 0x20
_BPF_JEQ_K = 0x15
_BPF_JSET_K = 0x45
_BPF_RET_K = 0x06


class _Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]


def _instruction(code, jt, jf, k):
    return struct.pack("=HBBI", code, jt, jf, k)


def refuse_shared_mappings():
    machine = _MACHINES.get(platform.machine())
    if machine is None:
        return None
    arch, mmap_nr = machine
    code = b"".join([
        _instruction(_BPF_LD_W_ABS, 0, 0, _ARCH),
        _instruction(_BPF_JEQ_K, 0, 4, arch),            # another ABI: allow
        _instruction(_BPF_LD_W_ABS, 0, 0, _NR),
        _instruction(_BPF_JEQ_K, 0, 2, mmap_nr),         # not mmap: allow
        _instruction(_BPF_LD_W_ABS, 0, 0, _ARG3_LOW),    # the flags
        _instruction(_BPF_JSET_K, 1, 0, _MAP_SHARED),
        _instruction(_BPF_RET_K, 0, 0, _SECCOMP_RET_ALLOW),
        _instruction(_BPF_RET_K, 0, 0, _SECCOMP_RET_ERRNO | errno.EACCES),
    ])
    # Made before the fork: the child only makes the two calls.
    libc = ctypes.CDLL(None, use_errno=True)
    buffer = ctypes.create_string_buffer(code, len(code))
    program = _Program(len(code) // 8, ctypes.cast(buffer, ctypes.c_void_p))

    def install():
        if libc.prctl(_PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or \
                libc.prctl(_PR_SET_SECCOMP, _SECCOMP_MODE_FILTER,
                           ctypes.byref(program), 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "seccomp filter refused")

    install.keep = (buffer, program)  # alive as long as the function
    return install
