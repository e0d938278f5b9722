"""The example programs examples/python/export_csv.py and append_csv.py, run as a user runs them
against a real server."""

import csv
import os
import subprocess

import dbf
import morva

from conftest import PYTHON, SOURCE, program, sample_rows

EXAMPLES = os.path.join(SOURCE, "examples", "python")


def run(example, *args):
    env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "client", "python"))
    return subprocess.run([PYTHON, os.path.join(EXAMPLES, example)] + list(args),
                          capture_output=True, text=True, timeout=60, env=env)


def rows_of(path):
    with open(path, newline="") as f:
        return list(csv.reader(f))


def test_export_writes_the_table_in_record_order(server):
    out = server.folder.file("out.csv")
    done = run("export_csv.py", "--socket", server.socket, "CUSTOMER", out)
    assert done.returncode == 0, done.stderr
    assert server.wait(5) == 0
    # The same rows as the CSV the sample was built from, values without their padding.
    with open(os.path.join(SOURCE, "examples", "data", "customer.csv"), newline="") as f:
        assert rows_of(out) == list(csv.reader(f))


def test_export_follows_an_index_and_can_keep_the_blanks(server):
    done = run("export_csv.py", "--socket", server.socket, "--index", "CITIES", "--keep-blanks", "CUSTOMER")
    assert done.returncode == 0, done.stderr
    rows = list(csv.reader(done.stdout.splitlines()))
    assert rows[0] == ["CUSTNO", "NAME", "CITY", "BALANCE", "SINCE", "ACTIVE"]
    cities = [row[2] for row in rows[1:]]
    assert cities == sorted(row["CITY"].ljust(14) for row in sample_rows())
    assert server.wait(5) == 0


def test_export_chooses_its_order_whatever_another_client_left_selected(server):
    # The selection is the server's: another client leaves CITIES open but unselected, then
    # selected; each export still follows the order it was asked for.
    cities = sorted(row["CITY"].ljust(14) for row in sample_rows())
    with morva.connect(server.socket, topic="HOLDER") as holder:
        holder.execute("[OpenFile(CUSTOMER)][OpenIndex(CITIES)][UnselectIndex]")
        done = run("export_csv.py", "--socket", server.socket, "--index", "CITIES", "--keep-blanks", "CUSTOMER")
        assert done.returncode == 0, done.stderr
        assert [row[2] for row in list(csv.reader(done.stdout.splitlines()))[1:]] == cities
        holder.execute("[SelectIndex(CITIES)]")
        done = run("export_csv.py", "--socket", server.socket, "CUSTOMER")
        assert done.returncode == 0, done.stderr
        numbers = [row[0] for row in list(csv.reader(done.stdout.splitlines()))[1:]]
        assert numbers == [row["CUSTNO"] for row in sample_rows()]
    assert server.wait(5) == 0


def test_export_reports_a_refusal_and_a_missing_server(server):
    done = run("export_csv.py", "--socket", server.socket, "NOSUCH")
    assert done.returncode == 1
    assert done.stderr == ("export_csv: exec [OpenFile(NOSUCH)][SelectFile(NOSUCH)][UnselectIndex] "
                           "refused: Cannot open NOSUCH\n")
    assert server.wait(5) == 0
    done = run("export_csv.py", "--socket", server.socket, "CUSTOMER")
    assert done.returncode == 3
    assert done.stderr == "export_csv: no server at %s (no such socket)\n" % server.socket


def test_append_stores_each_row_and_reports_each_refused_one(server):
    folder = server.folder
    folder.util("index", "CUSTOMER.DBF", "NUMBERS.NDX", "CUSTNO", "--unique")
    source = folder.file("new.csv")
    with open(source, "w", newline="") as f:
        writer = csv.writer(f)
        # Field names in another order and case; SINCE and ACTIVE left out stay blank.
        writer.writerow(["name", "Custno", "CITY", "balance"])
        writer.writerow(["Moorside Dairy", "1013", "Otley", "10.5"])   # line 2
        writer.writerow(["Abbott Again", "1001", "Leeds", "1"])        # line 3: a key held already
        writer.writerow(["Smith, Jones [Ltd]", "1014", "Ilkley", ""])  # line 4: a comma, brackets
        writer.writerow(['The "Best" Shop', "1015", "Ripon", "0"])     # line 5: quotes
        writer.writerow(['"Odd", Co', "1016", "Ripon", "0"])           # line 6: both
        writer.writerow(["x" * 300, "1017", "Selby", "0"])             # line 7: too long
    done = run("append_csv.py", "--socket", server.socket, "--index", "NUMBERS", "--index", "NAMES",
               "CUSTOMER", source)
    assert done.returncode == 1
    assert done.stdout == "4 rows appended, 2 refused\n"
    refusals = done.stderr.splitlines()
    assert refusals[0] == "append_csv: line 3: Cannot write new record"
    assert refusals[1].startswith("append_csv: line 7: too long for field NAME C(20,0) of CUSTOMER: 'xxx")
    assert len(refusals) == 2
    assert server.wait(5) == 0

    table = dbf.Table(folder.file("CUSTOMER.DBF"))
    table.open(dbf.READ_ONLY)
    try:
        added = [(r.custno, r.name.rstrip(), r.city.rstrip(), r.balance, r.since) for r in table][12:]
    finally:
        table.close()
    assert added == [
        (1013, "Moorside Dairy", "Otley", 10.5, None),
        (1014, "Smith, Jones [Ltd]", "Ilkley", None, None),  # left blank
        (1015, 'The "Best" Shop', "Ripon", 0, None),
        (1016, '"Odd", Co', "Ripon", 0, None),  # a comma and quotes: the value goes whole
    ]
    for index in ("NUMBERS.NDX", "NAMES.NDX"):
        assert "sound: 16 entries for 16 records" in folder.util("check", "CUSTOMER.DBF", index).stdout


def test_export_keeps_the_blanks_a_value_begins_with_and_ends_quietly_when_its_reader_goes(server):
    with morva.connect(server.socket, topic="WRITER") as writer:
        writer.table("CUSTOMER").update(2, {"NAME": "  Baxter"})
        done = run("export_csv.py", "--socket", server.socket, "CUSTOMER")
        assert done.returncode == 0, done.stderr
        assert list(csv.reader(done.stdout.splitlines()))[2][1] == "  Baxter"
        # The reader of a table far larger than a pipe holds takes one line and goes.
        folder = server.folder
        folder.util("create", "BIG.DBF", "TEXT:C:100")
        with open(folder.file("big.csv"), "w") as f:
            f.write("".join("%s\n" % ("row %d " % n).ljust(100, "x") for n in range(2000)))
        folder.run([program("morvautil"), "import", "BIG.DBF", "big.csv"],
                   env=dict(os.environ, MORVA_SYNC="off"))
        env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "client", "python"))
        export = subprocess.Popen([PYTHON, os.path.join(EXAMPLES, "export_csv.py"), "--socket",
                                   server.socket, "BIG"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=env)
        export.stdout.readline()
        export.stdout.close()
        _, err = export.communicate(timeout=60)
        assert export.returncode == 0
        assert err == b""
    assert server.wait(5) == 0


def test_append_refuses_a_header_naming_no_field(server):
    source = server.folder.file("bad.csv")
    with open(source, "w") as f:
        f.write("NAME,COLOUR\nx,red\n")
    done = run("append_csv.py", "--socket", server.socket, "CUSTOMER", source)
    assert done.returncode == 2
    assert done.stderr == "append_csv: %s: no field COLOUR in CUSTOMER\n" % source
    assert server.wait(5) == 0
