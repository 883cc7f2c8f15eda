"""What a test of stops reads off a running program in /proc."""
import os
import signal


def cpu_seconds(pid):
    """The CPU-seconds the process has spent (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except FileNotFoundError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def in_control(pid):
    """Whether the program's own code runs: its module, as it starts, takes SIGTERM over (before
    that, the system's loader and the interpreter's own start-up run, where SIGTERM's default
    ends the process at once)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            caught = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
    except (FileNotFoundError, StopIteration):
        return True
    return bool(caught & (1 << (signal.SIGTERM - 1)))
