"""Fixtures of the Python client's tests: scratch folders served by real morvadbf processes
(the built programs in MORVA_BIN_DIR), the sample database, and bounded waits.

Each test starts its own server on a socket in its own folder, with MORVA_SYNC=off. The server
ends when the last conversation's client terminates it; a test that expects that waits for it.
"""

import csv
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "client", "python"))
BIN = os.environ.get("MORVA_BIN_DIR", os.path.join(SOURCE, "build", "bin"))
PYTHON = "/usr/bin/python3"  # Debian's, where python3-dbf is
TIMEOUT = 5.0  # the client's wait for each answer


def program(name):
    return os.path.join(BIN, name)


def wait_for(predicate, timeout=5.0):
    """Waits (bounded) until predicate() holds; gives whether it did."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def sample_rows():
    """The sample database's rows, as the CSV it is built from holds them."""
    with open(os.path.join(SOURCE, "examples", "data", "customer.csv"), newline="") as f:
        return list(csv.DictReader(f))


class Folder:
    """A scratch folder: drive C: of the servers started in it."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="morva-py-")

    def file(self, name):
        return os.path.join(self.path, name)

    def run(self, argv, timeout=30, check=True, **kw):
        done = subprocess.run(argv, cwd=self.path, capture_output=True, text=True, timeout=timeout, **kw)
        if check and done.returncode != 0:
            raise AssertionError("%s: exit %d\n%s%s" % (argv, done.returncode, done.stdout, done.stderr))
        return done

    def util(self, *words, check=True):
        return self.run([program("morvautil")] + list(words), check=check)

    def sample(self):
        """CUSTOMER.DBF, the sample database, with NAMES.NDX (by name) and CITIES.NDX (by city:
        record 1 and the last record stand in the middle of that order)."""
        data = os.path.join(SOURCE, "examples", "data")
        self.run([program("build_sample"), os.path.join(data, "customer.fields"),
                  os.path.join(data, "customer.csv"), self.file("CUSTOMER.DBF")])
        self.util("index", "CUSTOMER.DBF", "NAMES.NDX", "NAME")
        self.util("index", "CUSTOMER.DBF", "CITIES.NDX", "CITY")
        return self

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Server:
    """A morvadbf serving a folder on a socket of that folder, with `args` on its command line
    (["--per-client"])."""

    def __init__(self, folder, socket_name="dde.sock", env=None, args=()):
        self.folder = folder
        self.args = list(args)
        self.socket = folder.file(socket_name)
        self.log = folder.file(socket_name + ".log")
        self.env = dict(os.environ)
        self.env.update({
            "MORVA_SOCKET": self.socket,
            "MORVA_DRIVES": "C=" + folder.path,
            "MORVA_SYNC": "off",
            "MORVA_LOCK_TIMEOUT": "2",
        })
        self.env.update(env or {})
        self.process = None

    def start(self):
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen([program("morvadbf")] + self.args, cwd=self.folder.path, env=self.env,
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        if not wait_for(lambda: self.process.poll() is not None
                        or (os.path.exists(self.socket) and "socket" in self.err()), 10):
            raise AssertionError("the server did not start:\n" + self.err())
        if self.process.poll() is not None:
            raise AssertionError("the server ended at once:\n" + self.err())
        return self

    def err(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def running(self):
        return self.process is not None and self.process.poll() is None

    def wait(self, timeout=5.0):
        """The exit code, or None when the server is still running after `timeout` seconds."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.running():
            self.process.send_signal(signal.SIGKILL)
            self.process.wait(5)

    def stop(self):
        self.kill()


# What a run whose cases all passed or were skipped, one skipped at least, ends with: CTest
# shows the test as skipped (SKIP_RETURN_CODE), never as passed.
SKIPPED_EXIT = 77


def pytest_sessionfinish(session, exitstatus):
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if exitstatus == 0 and reporter is not None and reporter.stats.get("skipped"):
        session.exitstatus = SKIPPED_EXIT


@pytest.fixture
def folder():
    f = Folder()
    yield f
    f.cleanup()


@pytest.fixture
def sample(folder):
    return folder.sample()


@pytest.fixture
def server(sample):
    s = Server(sample).start()
    yield s
    s.stop()
