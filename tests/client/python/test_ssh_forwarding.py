"""Remote clients through OpenSSH: a throwaway sshd (its own host key and one authorized key made
here, listening on 127.0.0.1 only, on a free port) and `ssh -N -L local.sock:server.sock`
forward a local socket to a real server's socket; a Python session and a morvadde session go
through it, and a key that is not authorized is refused. Skipped, with the reason, where sshd
cannot run. Every process started here is stopped at the end; every wait is bounded."""

import os
import pwd
import shutil
import socket
import subprocess

import pytest

import morva
from conftest import TIMEOUT, Server, program, wait_for

SSHD = "/usr/sbin/sshd"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(5)


class Sshd:
    """A throwaway sshd serving this user, keys and configuration in its own folder."""

    def __init__(self, folder):
        self.dir = folder.file("ssh")
        os.mkdir(self.dir, 0o700)
        self.user = pwd.getpwuid(os.geteuid()).pw_name
        for key in ("host_key", "user_key", "stranger_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", key, "-f", self.file(key)],
                           check=True, timeout=30)
        # Only the user's key is authorized, and only to forward (as docs/deployment.md
        # advises); the stranger's key is not authorized.
        with open(self.file("user_key.pub")) as key, open(self.file("authorized_keys"), "w") as keys:
            keys.write('restrict,port-forwarding,command="/bin/false" ' + key.read())
        self.process = None
        self.port = None

    def file(self, name):
        return os.path.join(self.dir, name)

    def log(self):
        with open(self.file("sshd.log"), errors="replace") as f:
            return f.read()

    def start(self):
        """Gives None once it listens, else why it cannot run."""
        for _ in range(3):  # another program may take the free port first
            self.port = free_port()
            with open(self.file("sshd_config"), "w") as f:
                f.write("\n".join([
                    "Port %d" % self.port,
                    "ListenAddress 127.0.0.1",
                    "HostKey " + self.file("host_key"),
                    "PidFile " + self.file("sshd.pid"),
                    "AuthorizedKeysFile " + self.file("authorized_keys"),
                    "StrictModes no",
                    "PubkeyAuthentication yes",
                    "PasswordAuthentication no",
                    "KbdInteractiveAuthentication no",
                    "UsePAM no",
                    "PermitRootLogin prohibit-password",
                    "AllowStreamLocalForwarding yes",
                    "StreamLocalBindUnlink yes",
                    # "no" here would refuse socket forwards too.
                    "AllowTcpForwarding local",
                    "X11Forwarding no",
                    "PermitTTY no",
                    "LogLevel VERBOSE",
                    "",
                ]))
            test = subprocess.run([SSHD, "-t", "-f", self.file("sshd_config")], capture_output=True,
                                  text=True, timeout=30)
            if test.returncode != 0:
                return "sshd refuses its configuration: " + test.stderr.strip()
            with open(self.file("sshd.log"), "wb") as log:
                self.process = subprocess.Popen([SSHD, "-D", "-e", "-f", self.file("sshd_config")],
                                                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            wait_for(lambda: self.process.poll() is not None or listening(self.port), 10)
            if self.process.poll() is None and listening(self.port):
                with open(self.file("known_hosts"), "w") as f:
                    with open(self.file("host_key.pub")) as key:
                        f.write("[127.0.0.1]:%d %s\n" % (self.port, " ".join(key.read().split()[:2])))
                return None
            stop(self.process)
            if "Address already in use" not in self.log():
                return "sshd did not start: " + self.log().strip()
        return "sshd found no free port: " + self.log().strip()

    def ssh(self, key, *words):
        return ["ssh", "-F", "/dev/null", "-i", self.file(key),
                "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                "-o", "UserKnownHostsFile=" + self.file("known_hosts"), "-o", "StrictHostKeyChecking=yes",
                "-o", "ConnectTimeout=5", "-p", str(self.port)] + list(words)

    def forward(self, local, remote, key="user_key"):
        """`ssh -N -L local:remote` with one key; the ssh process."""
        argv = self.ssh(key, "-N", "-o", "ExitOnForwardFailure=yes", "-o", "StreamLocalBindUnlink=yes",
                        "-L", "%s:%s" % (local, remote), "%s@127.0.0.1" % self.user)
        err = open(self.file("ssh-%s.err" % key), "wb")
        with err:
            return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)

    def stop(self):
        if self.process is not None:
            stop(self.process)


@pytest.fixture
def sshd(folder):
    for tool in (SSHD, shutil.which("ssh"), shutil.which("ssh-keygen")):
        if not tool or not os.path.exists(tool):
            pytest.skip("OpenSSH is not installed (openssh-server, openssh-client; scripts/deps installs them)")
    # sshd keeps its privilege separation in this folder, which its service would make.
    if not os.path.isdir("/run/sshd"):
        if os.geteuid() != 0:
            pytest.skip("sshd needs /run/sshd, and only root can make it")
        os.makedirs("/run/sshd", 0o755, exist_ok=True)
    daemon = Sshd(folder)
    why = daemon.start()
    if why:
        daemon.stop()
        pytest.skip(why)
    yield daemon
    daemon.stop()


def test_sessions_through_a_forwarded_socket(sshd, sample):
    server = Server(sample).start()
    local = sample.file("local.sock")
    forward = sshd.forward(local, server.socket)
    try:
        assert wait_for(lambda: os.path.exists(local) or forward.poll() is not None, 15), "no forward"
        if forward.poll() is not None and "not allowed because" in sshd.log():
            pytest.skip("sshd does not let this user log in: " + sshd.log().strip().splitlines()[-1])
        assert forward.poll() is None, open(sshd.file("ssh-user_key.err")).read()
        # A Python conversation through the forward, held open while morvadde comes and goes.
        with morva.connect(local, timeout=TIMEOUT) as dbf:
            dbf.execute("[OpenFile(CUSTOMER)][OpenIndex(NAMES)]")
            assert [r["CUSTNO"] for r in dbf.records()][:3] == [" 1001", " 1002", " 1003"]
            dde = subprocess.run([program("morvadde"), "--socket", local, "exec", "[OpenFile(CUSTOMER)]",
                                  "exec", "[SetRecordPos(5)]", "request", "GET_RECORD"],
                                 capture_output=True, text=True, timeout=30)
            assert dde.returncode == 0, dde.stderr
            assert dde.stdout == " 1005, Ellis, Grant and Co , Hull          ,    512.90, 19880405, T\n"
            with pytest.raises(morva.Refused) as refused:
                dbf.execute("[SetRecordPos(99)]")
            assert refused.value.text == "Cannot set record position to 99"
        # The server saw the login user, its own: it served both, and serves one more.
        assert "Accepted publickey for %s" % sshd.user in sshd.log()
        # The key may forward, and nothing else: a command it asks for does not run.
        command = subprocess.run(sshd.ssh("user_key", "%s@127.0.0.1" % sshd.user, "echo", "ran"),
                                 capture_output=True, text=True, timeout=30)
        assert command.returncode != 0 and "ran" not in command.stdout
        if server.wait(2) is None:
            with morva.connect(local, timeout=TIMEOUT):
                pass
        assert server.wait(5) == 0, server.err()
    finally:
        stop(forward)
        server.kill()


def test_a_key_that_is_not_authorized_is_refused(sshd, sample):
    server = Server(sample).start()
    local = sample.file("stranger.sock")
    forward = sshd.forward(local, server.socket, key="stranger_key")
    try:
        try:
            code = forward.wait(20)
        except subprocess.TimeoutExpired:
            code = None
        assert code not in (None, 0), "ssh with a stranger's key kept running"
        with open(sshd.file("ssh-stranger_key.err")) as f:
            assert "Permission denied (publickey)" in f.read()
        assert not os.path.exists(local)
        with pytest.raises(morva.NoServer):
            morva.connect(local, timeout=TIMEOUT)
        # Nothing reached the server, which still waits for its first client.
        assert server.running()
        assert "Accepted publickey" not in sshd.log()
    finally:
        stop(forward)
        server.kill()
