"""The cold-tier gateways keep their default Parquet cache as a work folder of their own run in
the system temporary folder: it goes when they stop, and what a killed run left there is swept
by the next one, so no gateway leaves files in the temporary folder."""
import os
import re
import signal
import subprocess
import sys

import pytest

from servers_fixtures import request, tier_one

pytestmark = pytest.mark.timeout(180)

GATEWAYS = [("iceberg_bridge", "/a.parquet"), ("s3_bridge", "/qh7/a.parquet")]


def child_env(tmp):
    env = dict(os.environ, TMPDIR=str(tmp))
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep) if p)
    return env


def everything_in(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


@pytest.mark.parametrize("module, key", GATEWAYS)
def test_no_gateway_leaves_files_in_the_temp_folder(tmp_path, module, key):
    root = tmp_path / "root"
    root.mkdir()
    tier_one(root / "a.parquet")
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    # the first run is killed outright and leaves its cache; the second sweeps it as it starts
    # and takes its own with it when Ctrl-C stops it
    for sig in (signal.SIGKILL, signal.SIGINT):
        p = subprocess.Popen([sys.executable, "-m", module, "serve", str(root), "--port", "0"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env(tmp),
                             cwd=tmp_path)
        try:
            port = int(re.search(r"http://127\.0\.0\.1:(\d+)", p.stdout.readline()).group(1))
            status, _, _, body = request(port, "GET", key)
            assert status == 200 and body[:4] == b"PAR1"
            cached = everything_in(tmp)
            assert any(n.endswith(".parquet") for n in cached), cached
            if sig == signal.SIGINT:
                assert len([n for n in cached if n.endswith(".parquet")]) == 1, cached  # the dead run's went
            p.send_signal(sig)
            out, err = p.communicate(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    assert p.returncode in (0, 130), err  # Ctrl-C's status
    assert everything_in(tmp) == []
