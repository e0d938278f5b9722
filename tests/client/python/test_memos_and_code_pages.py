"""Tables with memo fields, code pages and Visual FoxPro's binary fields against a real server:
memo texts come and go as str, decoded and encoded in the file's code page when the server names
it (GET_CODE_PAGE) and in the conversation's encoding when it names none; a table python3-dbf
wrote in Visual FoxPro's dialect reads and takes ints, Decimals, floats and datetimes, and
python3-dbf reads what was written."""

import datetime
import decimal
import subprocess

import pytest

import morva
from conftest import PYTHON, TIMEOUT, Server


def peer(folder, program):
    done = subprocess.run([PYTHON, "-c", program], cwd=folder.path, capture_output=True, text=True, timeout=30)
    if "No module named 'dbf'" in done.stderr:
        pytest.skip("python3-dbf missing")
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_memo_texts_go_as_str_in_the_files_code_page(folder):
    folder.util("create", "NOTES.DBF", "NAME:C:8", "NOTES:M", "--code-page", "cp850")
    server = Server(folder, args=["--keep-running"]).start()
    try:
        with morva.connect(server.socket, timeout=TIMEOUT, encoding="latin-1") as dbf:
            table = dbf.table("NOTES")
            assert table.encoding == "cp850"
            text = 'Grüße, "quoted" [x]\r\n' + "½" * 300
            n = table.append({"NAME": "Zoë", "NOTES": text})
            assert dict(table.get(n)) == {"NAME": "Zoë", "NOTES": text}
            table.update(n, {"NOTES": "second"})
            assert table.get(n)["NOTES"] == "second"
            m = table.append({"NAME": "Bob"})
            assert table.get(m)["NOTES"] is None
            with pytest.raises(ValueError):
                table.append({"NOTES": 5})
    finally:
        server.kill()
    assert peer(folder, "import dbf\nt = dbf.Table('NOTES.DBF'); t.open()\nprint([tuple(r) for r in t])\n") == \
        "[('Zoë     ', 'second'), ('Bob     ', '')]\n"


def test_a_file_that_names_no_code_page_uses_the_conversations_encoding(folder):
    folder.util("create", "PLAIN.DBF", "NAME:C:8")
    server = Server(folder, args=["--keep-running"]).start()
    try:
        with morva.connect(server.socket, timeout=TIMEOUT, encoding="cp437") as dbf:
            table = dbf.table("PLAIN")
            assert table.encoding == "cp437"
            n = table.append({"NAME": "Ærå"})
            assert table.get(n)["NAME"] == "Ærå"
    finally:
        server.kill()
    assert open(folder.file("PLAIN.DBF"), "rb").read().find("Ærå".encode("cp437")) > 0


def test_visual_foxpro_fields_read_and_take_python_values(folder):
    peer(folder, "import dbf, datetime\n"
                 "t = dbf.Table('VFP.DBF', 'name C(6) null; n I; c Y; t T null; b B; notes M', dbf_type='vfp')\n"
                 "t.open(dbf.READ_WRITE)\n"
                 "t.append(('Ann', 5, 12.5, datetime.datetime(2024, 2, 29, 13, 45, 7), 1.25, 'vfp memo'))\n"
                 "t.close()\n")
    server = Server(folder, args=["--keep-running"]).start()
    try:
        with morva.connect(server.socket, timeout=TIMEOUT) as dbf:
            table = dbf.table("VFP")
            assert dict(table.get(1)) == {"NAME": "Ann", "N": 5, "C": decimal.Decimal("12.5000"),
                                          "T": datetime.datetime(2024, 2, 29, 13, 45, 7), "B": 1.25,
                                          "NOTES": "vfp memo"}
            row = {"NAME": "Bob", "N": -3, "C": decimal.Decimal("-0.0001"),
                   "T": datetime.datetime(1999, 12, 31, 23, 59, 59), "B": -2.5, "NOTES": "second"}
            n = table.append(row)
            assert dict(table.get(n)) == row
            blank = table.append({})
            assert table.get(blank)["NAME"] is None and table.get(blank)["T"] is None
            with pytest.raises(ValueError):
                table.append({"C": decimal.Decimal("0.00001")})
            with pytest.raises(ValueError):
                table.append({"N": 2**31})
    finally:
        server.kill()
    assert peer(folder, "import dbf\nt = dbf.Table('VFP.DBF'); t.open()\n"
                        "print([(r[0], r[1], str(r[2]), r[5]) for r in t][1])\n") == \
        "('Bob   ', -3, '-0.0001', 'second')\n"
