"""Counting a process's threads from outside, by the name each was given."""
import os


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
