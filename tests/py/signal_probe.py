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
    """Whether the project's code has the signals: from the start-up hook that the interpreter runs
    from its site folder (SIGTERM blocked), or the program's module as it starts (SIGTERM caught).
    Before that, the system's loader and the interpreter's own start-up run, where SIGTERM's
    default ends the process at once."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if line.startswith(("SigBlk:", "SigCgt:")))
        held = int(fields["SigBlk"], 16) | int(fields["SigCgt"], 16)
    except (FileNotFoundError, KeyError, ValueError):
        return True
    return bool(held & (1 << (signal.SIGTERM - 1)))
