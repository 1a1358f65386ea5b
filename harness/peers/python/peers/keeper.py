"""The keeper: ends the servers a test process started once that process is
gone, however it ended (a crash, SIGKILL, exit() past its clean-up).

Each test process that starts children runs one keeper (C++ peers::Process
and python peers.Child start it at their first child), joined to it by a
socket pair: for each child it sends the child's id and a pidfd, opened
while the child could not yet have been reaped, so no later process that
gets the same id is ever signalled. When the test process has gone, every
copy of its end is closed, the keeper reads the end of input, and ends each
child still running together with all that child started (nginx's workers,
what a shell or `ip netns exec` ran): first all are stopped, so that none
starts more while the tree is walked, then all are killed; a child that
leads a process group of its own (or a session) takes its whole group with
it. Watching the socket rather than a parent death signal matters: that
signal follows the thread that started the child, not the process.

Run as a program with the socket as descriptor 3, standard library only
(`python3 -I -S keeper.py`); it has a session of its own, so a Ctrl-C to a
terminal's group reaches the test, not the keeper.
"""
import os
import select
import signal
import socket
import struct

# One message: the child's id and whether it leads its own process group;
# its pidfd rides along.
MESSAGE = struct.Struct("=ii")
# A bound on the children watched at once; past it a child goes unwatched.
WATCHED_AT_MOST = 4096
# Rounds of the walk for what the stopped children started.
TREE_ROUNDS = 64


def _parents():
    """(pid, ppid) of every process on the machine."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as stat:
                text = stat.read()
        except OSError:
            continue
        # "pid (name) state ppid ...": the name may hold anything, the last
        # ')' ends it.
        fields = text[text.rfind(b")") + 2:].split()
        if len(fields) > 1:
            yield int(name), int(fields[1])


def _signal(pidfd, sig):
    try:
        signal.pidfd_send_signal(pidfd, sig)
        return True
    except ProcessLookupError:
        return False


def end_all(watched):
    """Ends every watched child that still runs, and its descendants."""
    running = {fd: child for fd, child in watched.items() if _signal(fd, signal.SIGSTOP)}
    tree = {pid for pid, _ in running.values()}
    descendants = set()
    for _ in range(TREE_ROUNDS):
        found = [pid for pid, ppid in _parents()
                 if ppid in tree and pid not in tree]
        if not found:
            break
        for pid in found:
            try:
                os.kill(pid, signal.SIGSTOP)
            except ProcessLookupError:
                continue
            tree.add(pid)
            descendants.add(pid)
    for fd, (pid, own_group) in running.items():
        if own_group:
            # Still stopped, not ended: the group's id is still its own.
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        _signal(fd, signal.SIGKILL)
    for pid in descendants:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def keep(connection):
    """Watches the children the test process hands over until it has gone."""
    watched = {}  # pidfd -> (pid, own group)
    poller = select.poll()
    poller.register(connection, select.POLLIN)
    while True:
        for fd, _ in poller.poll():
            if fd != connection.fileno():
                # That child ended: it no longer needs watching.
                poller.unregister(fd)
                os.close(fd)
                del watched[fd]
                continue
            try:
                data, fds, _, _ = socket.recv_fds(connection, MESSAGE.size, 1)
            except OSError:
                data, fds = b"", []
            if not data:
                end_all(watched)
                return
            for fd in fds[1:]:
                os.close(fd)
            if not fds or len(data) != MESSAGE.size:
                continue
            if len(watched) >= WATCHED_AT_MOST:
                os.close(fds[0])
                continue
            pid, own_group = MESSAGE.unpack(data)
            watched[fds[0]] = (pid, bool(own_group))
            poller.register(fds[0], select.POLLIN)


def main():
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGPIPE):
        signal.signal(sig, signal.SIG_IGN)
    keep(socket.socket(fileno=3))


if __name__ == "__main__":
    main()
