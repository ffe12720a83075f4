"""Counting a process's threads from outside, by the name each was given."""
import os

from lib.wait import until


def named(pid, prefix):
    """How many threads of `pid` have a name (comm) starting with `prefix`."""
    n = 0
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
                n += f.read().startswith(prefix)
        except OSError:
            pass  # the thread ended meanwhile
    return n


def until_fewer(pid, prefix, limit, what, timeout=60):
    """Waits until fewer than `limit` threads of `pid` have names starting
    with `prefix`; the failure names the last counts seen."""
    counts = []

    def few():
        counts.append(named(pid, prefix))
        return counts[-1] < limit
    try:
        until(what, few, timeout, pause=0.5)
    except AssertionError as e:
        raise AssertionError("%s: %r" % (e, counts[-6:])) from None
