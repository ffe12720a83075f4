"""Holding the store of a running unicorv from outside: the thread of its
raft loop that takes each batch of entries to the log (found by its stack,
read with gdb) is stopped with ptrace, that thread alone, so every write
waits in the store while the rest of the process runs on."""
import ctypes
import os
import re
import shutil
import subprocess

PTRACE_DETACH = 17
PTRACE_SEIZE = 0x4206
PTRACE_INTERRUPT = 0x4207
WALL = 0x40000000
# The system call a thread sleeping on a condition or lock is in (x86-64).
FUTEX = "202"


def why_not():
    """Why the store cannot be held here, or None."""
    if shutil.which("gdb") is None:
        return "no gdb to find the raft loop's thread"
    try:
        with open("/proc/sys/kernel/yama/ptrace_scope") as f:
            if f.read().strip() not in ("0", "1") and os.geteuid() != 0:
                return "ptrace is not allowed"
    except OSError:
        pass
    return None


# A build with fewer symbols names an inlined frame without its class.
READY_INLINED = re.compile(r"#\d+\s+(0x[0-9a-f]+ in )?Ready \(\) at \S*hoard/raft/node\.cc:")


def raft_loop(pid):
    """The threads of `pid` waiting for the raft node's next batch."""
    # Whole stacks: a sanitized build's frames are many more and deeper.
    out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off", "-ex",
                          "thread apply all bt"], capture_output=True, text=True, timeout=300).stdout
    tids, tid = [], None
    for line in out.splitlines():
        m = re.match(r"Thread \d+ \(Thread 0x[0-9a-f]+ \(LWP (\d+)\)", line)
        if m:
            tid = int(m.group(1))
        elif tid and tid not in tids and ("NodeImpl::Ready(" in line or READY_INLINED.search(line)):
            tids.append(tid)
    return tids


class Held:
    """Stops the raft loop's threads of `pid` until go()."""

    def __init__(self, pid):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
        # A snapshot taken while the loop works on a batch shows it
        # elsewhere than its wait: look again.
        self.tids = []
        for _ in range(20):
            self.tids = raft_loop(pid)
            if self.tids:
                break
        if not self.tids:
            raise AssertionError("no raft loop thread found in %d" % pid)
        self.stopped = []
        try:
            for t in self.tids:
                self.stop_waiting(pid, t)
        except BaseException:
            self.go()
            raise

    def stop_waiting(self, pid, t):
        """Stops thread `t` where it sleeps for its next batch: stopped while
        it ran (between batches, perhaps holding the node's lock, which
        every reader of the store's state would then wait for) it is let go
        and taken again."""
        for _ in range(1000):
            if self.libc.ptrace(PTRACE_SEIZE, t, None, None) != 0:
                raise AssertionError("ptrace seize %d: errno %d" % (t, ctypes.get_errno()))
            self.stopped.append(t)
            if self.libc.ptrace(PTRACE_INTERRUPT, t, None, None) != 0:
                raise AssertionError("ptrace interrupt %d: errno %d" % (t, ctypes.get_errno()))
            os.waitpid(t, WALL)
            with open("/proc/%d/task/%d/syscall" % (pid, t)) as f:
                if f.read().split()[0] == FUTEX:
                    return
            self.libc.ptrace(PTRACE_DETACH, t, None, 0)
            self.stopped.remove(t)
        raise AssertionError("thread %d never stopped asleep" % t)

    def go(self):
        for t in self.stopped:
            self.libc.ptrace(PTRACE_DETACH, t, None, 0)
        self.stopped = []
