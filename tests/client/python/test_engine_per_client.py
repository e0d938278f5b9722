"""The client against `morvadbf --per-client`, where each connection has an engine of its own:
walks and exports of two clients at once each read their own table, which on one shared
engine they could not."""

import csv
import os
import subprocess

import morva

from conftest import PYTHON, SOURCE, Server, sample_rows


def people(folder):
    """PEOPLE.DBF beside the sample: another table, of another shape."""
    folder.util("create", "PEOPLE.DBF", "NAME:C:8", "AGE:N:3")
    with open(folder.file("people.csv"), "w") as f:
        f.write("ANN,31\nBOB,42\nCID,53\nDOT,64\n")
    folder.util("import", "PEOPLE.DBF", "people.csv")
    return [{"NAME": name.ljust(8), "AGE": age.rjust(3)}
            for name, age in (("ANN", "31"), ("BOB", "42"), ("CID", "53"), ("DOT", "64"))]


def test_two_walks_at_once_each_read_their_own_table(sample):
    expected_people = people(sample)
    server = Server(sample, args=["--per-client"]).start()
    try:
        with morva.connect(server.socket, topic="SAME") as a, morva.connect(server.socket, topic="SAME") as b:
            a.execute("[OpenFile(CUSTOMER)][OpenIndex(NAMES)][SelectIndex(NAMES)]")
            b.execute("[OpenFile(PEOPLE)]")
            walk_a, walk_b = a.records(), b.records()
            got_a, got_b = [], []
            # Step by step in turn: each step of one moves its own engine only.
            for record in walk_a:
                got_a.append(record)
                got_b.extend(r for r in [next(walk_b, None)] if r is not None)
            got_b.extend(walk_b)
        names = sorted(row["NAME"] for row in sample_rows())
        assert [r["NAME"].rstrip() for r in got_a] == names
        assert got_b == expected_people
        assert server.wait(5) == 0, server.err()
    finally:
        server.stop()


def test_two_exports_at_once_write_their_own_tables(sample):
    people(sample)
    server = Server(sample, args=["--per-client", "--keep-running"]).start()
    try:
        env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "client", "python"))
        example = os.path.join(SOURCE, "examples", "python", "export_csv.py")
        runs = [subprocess.Popen([PYTHON, example, "--socket", server.socket, table, sample.file(out)],
                                 env=env, stderr=subprocess.PIPE, text=True)
                for table, out in (("CUSTOMER", "customer.csv"), ("PEOPLE", "people-out.csv"))]
        for run in runs:
            _, err = run.communicate(timeout=60)
            assert run.returncode == 0, err
        with open(sample.file("customer.csv"), newline="") as f:
            assert len(list(csv.reader(f))) == 1 + len(sample_rows())
        with open(sample.file("people-out.csv"), newline="") as f:
            assert list(csv.reader(f)) == [["NAME", "AGE"], ["ANN", "31"], ["BOB", "42"], ["CID", "53"],
                                           ["DOT", "64"]]
        assert server.running()
    finally:
        server.stop()
