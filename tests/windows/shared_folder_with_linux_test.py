#!/usr/bin/python3
"""The Windows build and the Linux server append to one folder at once and lose nothing.

morvadbf.exe under Wine, driven by a DDEML client, and the Linux morvadbf, driven by morvadde,
each append records to the same CUST.DBF and its index NAMES.NDX. Wine mirrors the Windows
build's LockFileEx locks as POSIX locks, which conflict with the Linux build's locks, so the
two engines take turns at the same lock bytes. Afterwards every record is there once, in the
file and in the index, and morvautil finds the index sound.
"""
import os
import subprocess
import sys
import tempfile
import time

APPENDS = 200  # by each side
TIMEOUT = 120  # seconds, for every wait

linux_bin = os.environ["MORVA_LINUX_BIN"]
windows_bin = os.environ["MORVA_WINDOWS_BIN"]
wine_run = os.environ["MORVA_WINE_RUN"]


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=TIMEOUT, **kwargs)


def appends(prefix):
    steps = ["exec [OpenFile(CUST)][OpenIndex(NAMES)]", "request GET_RECORD_COUNT"]
    for n in range(1, APPENDS + 1):
        steps.append("exec [BlankAllFields][SetFieldPosByNumber(1)][ReplaceFieldData(%s%03d)]"
                     "[SetFieldPosByNumber(2)][ReplaceFieldData(%d)][WriteNewRecord]" % (prefix, n, n))
    return "".join(step + "\n" for step in steps)


def main():
    with tempfile.TemporaryDirectory(prefix="morva-shared-") as folder, \
            tempfile.TemporaryDirectory(prefix="morva-socket-") as sockets:
        util = os.path.join(linux_bin, "morvautil")
        run(util, "create", "CUST.DBF", "NAME:C:10", "AGE:N:3", cwd=folder)
        run(util, "import", "CUST.DBF", input="Ann,30\nBob,41\nCy,52\n", cwd=folder)
        run(util, "index", "CUST.DBF", "NAMES.NDX", "NAME", cwd=folder)
        os.chmod(sockets, 0o700)
        socket = os.path.join(sockets, "dde.sock")
        env = dict(os.environ, MORVA_SYNC="off", MORVA_LOCK_TIMEOUT="10")
        linux_env = dict(env, MORVA_DRIVES="C=" + folder, MORVA_SOCKET=socket)
        logs = {name: open(os.path.join(sockets, name + ".log"), "w+") for name in ("linux", "windows")}
        linux_server = subprocess.Popen([os.path.join(linux_bin, "morvadbf")], env=linux_env,
                                        stdout=logs["linux"], stderr=logs["linux"])
        windows_server = subprocess.Popen([wine_run, os.path.join(windows_bin, "morvadbf.exe")],
                                          env=env, cwd=folder, stdout=logs["windows"],
                                          stderr=logs["windows"])
        try:
            deadline = time.monotonic() + TIMEOUT
            while not os.path.exists(socket) and time.monotonic() < deadline:
                time.sleep(0.05)
            # The Windows client first: it has connected once it prints the first count.
            windows_client = subprocess.Popen(
                [wine_run, os.path.join(windows_bin, "dde_steps.exe"), "SHARED"], env=env,
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            windows_client.stdin.write(appends("W"))
            windows_client.stdin.flush()
            first = windows_client.stdout.readline()
            linux_client = subprocess.Popen(
                [os.path.join(linux_bin, "morvadde"), "--socket", socket, "--topic", "SHARED"],
                env=linux_env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True)
            linux_out, linux_err = linux_client.communicate(appends("L"), timeout=TIMEOUT)
            windows_client.stdin.close()
            windows_out = windows_client.stdout.read()
            windows_err = windows_client.stderr.read()
            windows_client.wait(timeout=TIMEOUT)
            assert first.strip().isdigit(), "the Windows client printed %r" % first
            assert linux_client.returncode == 0, "morvadde: %s" % linux_err
            assert windows_client.returncode == 0, "dde_steps: %s" % windows_err
            # Each server ends with its last conversation.
            assert linux_server.wait(timeout=TIMEOUT) == 0
            assert windows_server.wait(timeout=TIMEOUT) == 0
        finally:
            for p in (linux_server, windows_server):
                if p.poll() is None:
                    p.kill()
                    p.wait()
            for name, log in logs.items():
                log.seek(0)
                sys.stderr.write("--- %s server\n%s" % (name, log.read()))
                log.close()

        check = subprocess.run([util, "check", "CUST.DBF", "NAMES.NDX"], cwd=folder,
                               capture_output=True, text=True, timeout=TIMEOUT)
        assert check.returncode == 0, check.stdout + check.stderr
        dump = run(util, "dump", "CUST.DBF", cwd=folder).stdout.splitlines()
        names = [line.split("|")[2].strip() for line in dump]
        expected = ["Ann", "Bob", "Cy"] + ["%s%03d" % (p, n) for p in "LW" for n in range(1, APPENDS + 1)]
        assert sorted(names) == sorted(expected), "records lost or doubled: %d of %d" % (
            len(names), len(expected))
        indexed = run(util, "dump", "CUST.DBF", "NAMES.NDX", cwd=folder).stdout.splitlines()
        assert len(indexed) == len(expected), "index holds %d of %d" % (len(indexed), len(expected))
        # Each side's records in its own order; and the two took turns, not one after the other.
        for p in "LW":
            mine = [n for n in names if n.startswith(p)]
            assert mine == sorted(mine), "%s appends out of order" % p
        turns = sum(1 for a, b in zip(names[3:], names[4:]) if a[0] != b[0])
        assert turns >= 2, "the appends did not overlap (%d turns)" % turns
        print("%d records from each side, %d turns between them, index sound" % (APPENDS, turns))


if __name__ == "__main__":
    main()
