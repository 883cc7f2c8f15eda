"""scripts/setup.sh waits, bounded and saying so, for package locks another apt-get holds. The
apt-get here is a stand-in on PATH that reports the lock for its first calls."""
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
LOCKED = "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)"


def fake_apt(tmp_path, locked_calls, fail_other=False):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "apt-get").write_text(f"""#!/bin/bash
n=$(cat "{tmp_path}/calls" 2>/dev/null || echo 0); n=$((n + 1)); echo $n > "{tmp_path}/calls"
echo "$@" >> "{tmp_path}/args"
if [ $n -le {locked_calls} ]; then echo "{LOCKED}" >&2; exit 100; fi
{'echo "E: Unable to locate package nosuch" >&2; exit 100' if fail_other else 'echo installed; exit 0'}
""")
    (bin_dir / "apt-get").chmod(0o755)
    return bin_dir


def apt_get(tmp_path, bin_dir, wait):
    env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "QH7_APT_LOCK_WAIT": str(wait), "QH7_APT_LOCK_POLL": "0.1"}
    return subprocess.run(["bash", "-c", f'set -euo pipefail; . "{ROOT}/scripts/apt-lock.sh"; apt_get install -y x'],
                          capture_output=True, text=True, env=env, timeout=60)


@pytest.mark.parametrize("locked_calls,wait,rc,gave_up", [
    (0, 5, 0, False),    # free at once: no waiting line
    (3, 30, 0, False),   # held for a while, then free
    (10**6, 1, 100, True),  # never freed: bounded, apt-get's own error and status
])
def test_waits_for_the_lock(tmp_path, locked_calls, wait, rc, gave_up):
    r = apt_get(tmp_path, fake_apt(tmp_path, locked_calls), wait)
    assert r.returncode == rc
    waiting = [ln for ln in r.stderr.splitlines() if ln.startswith("setup: another apt-get or dpkg holds")]
    assert len(waiting) == (1 if locked_calls else 0)
    assert ("setup: the package lock is still held after 1 s; giving up" in r.stderr) == gave_up
    assert (LOCKED in r.stderr) == gave_up
    if rc == 0:
        assert r.stdout == "installed\n"
        assert (tmp_path / "args").read_text().splitlines() == ["install -y x"] * (locked_calls + 1)


def test_other_failures_pass_at_once(tmp_path):
    r = apt_get(tmp_path, fake_apt(tmp_path, 0, fail_other=True), 30)
    assert r.returncode == 100 and "Unable to locate package nosuch" in r.stderr
    assert (tmp_path / "calls").read_text().strip() == "1"
