"""Child processes for tests: started from an argument vector (never a
shell), their output lines collected by a thread of their own, killed and
reaped when the test is done with them, however it ended."""
import os
import signal
import socket
import subprocess
import sys
import threading
import time

from . import keeper as _keeper_program

# This process's keeper (peers/keeper.py): the end of its socket pair, and
# its id. A forked copy starts from none: its children are its own.
_keeper_lock = threading.Lock()
_keeper = None


def _forget_keeper():
    global _keeper, _keeper_lock
    _keeper_lock = threading.Lock()
    if _keeper is not None:
        _keeper[0].close()
    _keeper = None


os.register_at_fork(after_in_child=_forget_keeper)


def _start_keeper():
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        devnull = os.open(os.devnull, os.O_RDWR)
        try:
            pid = os.posix_spawn(
                "/usr/bin/python3",
                ["/usr/bin/python3", "-I", "-S", os.path.abspath(_keeper_program.__file__)],
                os.environ,
                file_actions=[(os.POSIX_SPAWN_DUP2, theirs.fileno(), 3),
                              (os.POSIX_SPAWN_DUP2, devnull, 0),
                              (os.POSIX_SPAWN_DUP2, devnull, 1),
                              (os.POSIX_SPAWN_DUP2, devnull, 2)],
                setsid=True)
        finally:
            os.close(devnull)
    except OSError as e:
        ours.close()
        print("peers: cannot start the keeper: %s" % e, file=sys.stderr)
        return None
    finally:
        theirs.close()
    return ours, pid


def _watch(pid, own_group):
    """Hands a child, not yet reaped, to this process's keeper, which ends
    it (and what it started) once this process is gone."""
    global _keeper
    # Opened before the child can have been reaped: it names that process
    # and no later one with the same id.
    pidfd = os.pidfd_open(pid)
    try:
        with _keeper_lock:
            for _ in range(2):
                if _keeper is None:
                    _keeper = _start_keeper()
                    if _keeper is None:
                        return
                try:
                    socket.send_fds(_keeper[0], [_keeper_program.MESSAGE.pack(pid, own_group)],
                                    [pidfd])
                    return
                except OSError:
                    # It ended early (killed from outside): another one.
                    _keeper[0].close()
                    try:
                        os.waitpid(_keeper[1], os.WNOHANG)
                    except ChildProcessError:
                        pass
                    _keeper = None
    finally:
        os.close(pidfd)


class Child:
    """A running program.

    output: "lines" collects standard output (and standard error with
    stderr="stdout") line by line, for lines(), wait_line() and
    wait_count(); "inherit" leaves it to the test's own output; "discard"
    drops it. With stdin=True the test writes to it (write(), close_input()).
    Use it as a context manager, or call stop() or kill() yourself.

    The child leads a process group of its own, and the signals go to the
    group: what a wrapper (a shell, `ip netns exec`) started goes with it.
    Should this process end without stopping it (killed, or exiting past
    its clean-up), this process's keeper ends it and what it started.
    """

    def __init__(self, argv, env=None, cwd=None, stdin=False, output="lines",
                 stderr="inherit"):
        streams = {"lines": subprocess.PIPE, "inherit": None,
                   "discard": subprocess.DEVNULL, "stdout": subprocess.STDOUT}
        self.proc = subprocess.Popen(
            list(argv), env=env, cwd=cwd,
            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=streams[output], stderr=streams[stderr], text=True,
            start_new_session=True)
        self.pid = self.proc.pid
        _watch(self.pid, True)
        self._lines = []
        self._ended = False
        self._cond = threading.Condition()
        self._reader = None
        if output == "lines":
            self._reader = threading.Thread(target=self._read, daemon=True)
            self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self._lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._ended = True
            self._cond.notify_all()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()

    def lines(self):
        with self._cond:
            return list(self._lines)

    def _wait_lines(self, done, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not done(self._lines):
                left = deadline - time.monotonic()
                if left <= 0 or self._ended:
                    return done(self._lines)
                self._cond.wait(left)
            return True

    def wait_line(self, text, timeout=5.0):
        """The first line holding text, once there; None at the time-out or
        when the output ended without it."""
        found = []

        def seen(lines):
            found[:] = [l for l in lines if text in l][:1]
            return bool(found)
        self._wait_lines(seen, timeout)
        return found[0] if found else None

    def wait_count(self, text, n, timeout=5.0):
        """The number of lines holding text, once it reaches n or the time
        is up."""
        self._wait_lines(lambda lines: sum(text in l for l in lines) >= n, timeout)
        return sum(text in l for l in self.lines())

    def write(self, text):
        self.proc.stdin.write(text)
        self.proc.stdin.flush()

    def close_input(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()

    def wait(self, timeout):
        """The exit status once it ended within timeout seconds, else None
        (it goes on)."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, grace=5.0):
        """Closes its input, sends SIGTERM, then SIGKILL after grace
        seconds; reaps it. Its exit status (negative: the signal)."""
        self.close_input()
        if self.proc.poll() is None:
            self._signal(signal.SIGTERM)
            if self.wait(grace) is None:
                self._signal(signal.SIGKILL)
        return self._reap()

    def kill(self):
        """SIGKILL when it still runs; reaps it. Its exit status. The input
        is closed only after the signal: a child that ends on end of input
        would otherwise get the chance to exit cleanly first."""
        if self.proc.poll() is None:
            self._signal(signal.SIGKILL)
        self.close_input()
        return self._reap()

    def _signal(self, sig):
        try:
            os.killpg(self.proc.pid, sig)
        except ProcessLookupError:
            pass

    def _reap(self):
        code = self.proc.wait()
        # The rest of the group, should the leader have left any.
        self._signal(signal.SIGKILL)
        if self._reader:
            self._reader.join(timeout=5)
            if self._reader.is_alive():
                return code  # closing under a blocked reader would hang
        if self.proc.stdout:
            self.proc.stdout.close()
        return code
