"""Waiting, with a time-out, for what another thread or process brings about."""
import time


def wait_until(done, timeout=10.0, poll=0.005):
    """Polls done() until it is true (True) or timeout seconds passed
    (False); asked once more after the time-out, so that a condition that
    came true at the last moment is not a failure."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if done():
            return True
        time.sleep(poll)
    return bool(done())
