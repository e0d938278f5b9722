#!/usr/bin/python3
"""The Windows build holds the open lock that the Linux morvautil pack looks for.

morvadbf.exe under Wine marks a record deleted through a DDEML client and keeps the file open
while the conversation lasts: the open lock it holds (a LockFileEx lock on the byte at
999,999,999, which Wine mirrors as a POSIX lock) keeps the Linux `morvautil pack` out. Once the
Windows server has ended, the pack removes the record the server deleted.
"""
import os
import subprocess
import sys
import tempfile
import time

TIMEOUT = 120  # seconds, for every wait

linux_bin = os.environ["MORVA_LINUX_BIN"]
windows_bin = os.environ["MORVA_WINDOWS_BIN"]
wine_run = os.environ["MORVA_WINE_RUN"]


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=TIMEOUT, **kwargs)


def main():
    with tempfile.TemporaryDirectory(prefix="morva-pack-") as folder:
        util = os.path.join(linux_bin, "morvautil")
        env = dict(os.environ, MORVA_SYNC="off", MORVA_LOCK_TIMEOUT="10")
        for args, given in ((("create", "CUST.DBF", "NAME:C:10", "AGE:N:3"), None),
                            (("import", "CUST.DBF"), "Ann,30\nBob,41\nCy,52\n")):
            made = run(util, *args, input=given, cwd=folder, env=env)
            assert made.returncode == 0, made.stderr
        log = open(os.path.join(folder, "windows.log"), "w+")
        server = subprocess.Popen([wine_run, os.path.join(windows_bin, "morvadbf.exe")], env=env,
                                  cwd=folder, stdout=log, stderr=log)
        try:
            client = subprocess.Popen(
                [wine_run, os.path.join(windows_bin, "dde_steps.exe"), "PACK"], env=env,
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            client.stdin.write("exec [OpenFile(CUST)][SetRecordPos(2)][DeleteRecord]\n"
                               "request GET_DELETED\n")
            client.stdin.flush()
            # Printed once the server has the file open and the record deleted.
            deleted = client.stdout.readline().strip()
            assert deleted == "1", "GET_DELETED gave %r" % deleted
            refused = run(util, "pack", "CUST.DBF", cwd=folder, env=env)
            assert refused.returncode == 1, refused.stdout + refused.stderr
            assert "another program of this product has it open" in refused.stderr, refused.stderr
            client.stdin.close()
            client.wait(timeout=TIMEOUT)
            assert client.returncode == 0, client.stderr.read()
            assert server.wait(timeout=TIMEOUT) == 0
        finally:
            if server.poll() is None:
                server.kill()
                server.wait()
            log.seek(0)
            sys.stderr.write("--- windows server\n" + log.read())
            log.close()

        packed = run(util, "pack", "CUST.DBF", cwd=folder, env=env)
        assert packed.returncode == 0, packed.stderr
        assert packed.stdout == ("2|*|Bob       | 41\n"
                                 "CUST.DBF: 1 deleted record removed, 2 remain\n"), packed.stdout
        dump = run(util, "dump", "CUST.DBF", cwd=folder, env=env).stdout
        assert dump == "1| |Ann       | 30\n2| |Cy        | 52\n", dump
        print("the Windows server kept the pack out while it had the file open")


if __name__ == "__main__":
    main()
