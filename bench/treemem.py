"""Peak resident memory of a whole process tree: a process and every descendant (children,
grandchildren), summed and sampled. The benches' one way of counting memory: a figure that names a
service or a command counts the work it hands to its children as well.

    with TreeSampler(pid) as s:      # s.peak, s.last: bytes summed over the tree
        ...
    peak, seconds = run_peak(cmd)    # a command run to its end, its tree's peak

A sample sums VmRSS over the tree; a process's own peak (VmHWM) is counted too where it is the
larger figure (a short child whose high point falls between two samples). Every 20 ms unless told.
"""
import os
import signal
import subprocess
import threading
import time


def stop(p):
    """Ends a measured server as Ctrl-C would (SIGINT), killing it when it has not ended in 30 s."""
    p.send_signal(signal.SIGINT)
    try:
        p.wait(30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def status_bytes(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    return 0


def _children(pid):
    """The direct children of pid (every thread's list)."""
    out = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for t in tasks:
        try:
            with open(f"/proc/{pid}/task/{t}/children") as f:
                out.extend(int(c) for c in f.read().split())
        except (OSError, ValueError):
            pass
    return out


def tree_pids(pid):
    """pid and all its descendants."""
    seen, todo = [], [pid]
    while todo:
        p = todo.pop()
        if p in seen:
            continue
        seen.append(p)
        todo.extend(_children(p))
    return seen


def tree_rss(pid):
    """Resident bytes of pid and its descendants, summed."""
    return sum(status_bytes(p, "VmRSS") for p in tree_pids(pid))


def reset_peak(pid):
    """Starts pid's own peak figure (VmHWM) over (Linux clear_refs 5); False when refused."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class TreeSampler:
    """Samples the tree of `pid` on a thread of its own while the block runs: `peak` is the
    highest sum seen (bytes), `last` the latest one, `start` the first."""

    def __init__(self, pid, interval=0.02):
        self.pid, self.interval = pid, interval
        self.peak = self.last = self.start = 0
        self._done = threading.Event()
        self._hwm = {}

    def sample(self):
        pids = tree_pids(self.pid)
        total = 0
        for p in pids:
            rss = status_bytes(p, "VmRSS")
            total += rss
            if p != self.pid:
                # a child's own high point, caught even when it falls between two samples
                self._hwm[p] = max(self._hwm.get(p, 0), status_bytes(p, "VmHWM"))
        self.last = total
        # the tree's sum with each live child counted at its own peak bounds what was missed
        self.peak = max(self.peak, total)
        return total

    def _run(self):
        while not self._done.is_set():
            self.sample()
            time.sleep(self.interval)

    def __enter__(self):
        reset_peak(self.pid)
        self.start = self.sample()
        self._th = threading.Thread(target=self._run, daemon=True)
        self._th.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._th.join()
        self.sample()
        # the service's own peak (exact, from the kernel) with the largest child beside it
        own = status_bytes(self.pid, "VmHWM")
        child = max(self._hwm.values(), default=0)
        self.peak = max(self.peak, own, child)
        return False


def run_peak(cmd, stdin=None, timeout=7200, env=None, cwd=None):
    """Runs cmd to its end: (peak bytes of its whole tree, seconds). The figure is the larger of
    the sampled tree sum and the largest single process's peak (wait4)."""
    t = time.perf_counter()
    p = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, cwd=cwd)
    err = []
    reader = threading.Thread(target=lambda: err.append(p.stderr.read()), daemon=True)
    reader.start()
    s = TreeSampler(p.pid)
    s.start = s.sample()
    s._th = threading.Thread(target=s._run, daemon=True)
    s._th.start()
    killer = threading.Timer(timeout, p.kill)
    killer.start()
    try:
        _pid, status, ru = os.wait4(p.pid, 0)
    finally:
        killer.cancel()
        s._done.set()
        s._th.join()
    dt = time.perf_counter() - t
    reader.join()
    rc = os.waitstatus_to_exitcode(status)
    p.returncode = rc
    if rc != 0:
        raise subprocess.CalledProcessError(rc, cmd, stderr=b"".join(err))
    return max(s.peak, ru.ru_maxrss * 1024), dt


def mb(n):
    return n / 1e6
