"""The package installs with pip into a virtual environment and works from there, without the
source tree on the path."""

import os
import shutil
import subprocess

import pytest

from conftest import PYTHON, SOURCE


def test_pip_installs_morva_into_a_virtual_environment(server):
    folder = server.folder
    venv = folder.file("venv")
    # Offline: the build backend (setuptools and wheel) comes from Debian's packages.
    made = subprocess.run([PYTHON, "-m", "venv", "--system-site-packages", venv],
                          capture_output=True, text=True, timeout=120)
    if made.returncode != 0:
        pytest.skip("python3 -m venv does not work here (python3-venv): " + made.stderr.strip())
    # A copy, so that the build leaves nothing in the source tree.
    package = folder.file("package")
    shutil.copytree(os.path.join(SOURCE, "client", "python"), package)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    pip = subprocess.run([os.path.join(venv, "bin", "pip"), "install", "--no-index", "--no-build-isolation",
                          "--disable-pip-version-check", "-q", package],
                         capture_output=True, text=True, timeout=300, env=env, cwd=folder.path)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    script = (
        "import morva, sys\n"
        "print(morva.__file__)\n"
        "with morva.connect(sys.argv[1], timeout=5) as dbf:\n"
        "    dbf.execute('[OpenFile(CUSTOMER)]')\n"
        "    print(dbf.request('GET_RECORD_COUNT'))\n"
    )
    run = subprocess.run([os.path.join(venv, "bin", "python"), "-c", script, server.socket],
                         capture_output=True, text=True, timeout=60, env=env, cwd=folder.path)
    assert run.returncode == 0, run.stderr
    where, count = run.stdout.splitlines()
    assert where.startswith(os.path.join(venv, "lib")) and "site-packages" in where
    assert count == "12"
    assert server.wait(5) == 0
