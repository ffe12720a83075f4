"""Waiting for a condition in an end-to-end test: every wait has a deadline
and fails saying what it waited for."""
import time


def until(what, fn, timeout=120, pause=0.2):
    """Calls fn every `pause` seconds until it answers something true, and
    returns that; AssertionError naming `what` after `timeout` seconds."""
    deadline = time.time() + timeout
    while True:
        got = fn()
        if got:
            return got
        if time.time() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(pause)
