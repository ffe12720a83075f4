"""Waiting for a condition with a deadline that names what it waited for."""
import time


def until(what, fn, timeout=120, pause=0.2):
    """The first true answer of `fn`; AssertionError naming `what` once
    `timeout` seconds passed without one."""
    deadline = time.time() + timeout
    while True:
        got = fn()
        if got:
            return got
        if time.time() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(pause)
