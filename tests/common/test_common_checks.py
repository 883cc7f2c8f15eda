"""The C++ checks of the shared homes in src/common/ (durability, file locks, child processes,
temporary files, integer readings): tests/common/common_checks.cpp, built beside the modules as
build/<NAME>/checks/qh7_common_checks."""
import os
import pathlib
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


def checks_program():
    """The program of the build whose modules these tests import: the one of build/<NAME>/pkgs
    on PYTHONPATH, else the installed build's (scripts/setup.sh builds in build/cmake)."""
    import importlib.util

    spec = importlib.util.find_spec("qh7")
    module = pathlib.Path(spec.origin).resolve() if spec and spec.origin else None
    builds = [module.parents[2]] if module and module.parents[1].name == "pkgs" else []
    builds.append(REPO / "build" / "cmake")
    for b in builds:
        p = b / "checks" / "qh7_common_checks"
        if p.is_file():
            return p
    pytest.skip("qh7_common_checks is not built here")


@pytest.mark.timeout(120)
def test_common_homes(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("TMPDIR", "TEMP", "TMP")}
    r = subprocess.run([str(checks_program())], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=100)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "all checks passed\n"
