"""Typed tables against a real server: every field type goes in as a Python value and comes back
as the same value through append, update, get, seek and iteration, blanks as None, text with
commas, quotes, brackets and non-ASCII letters stored exactly; values a field cannot hold are
refused before anything is sent, and the server's refusals raise Refused."""

import datetime
import decimal

import pytest

import morva
from conftest import TIMEOUT, Server

D = decimal.Decimal


@pytest.fixture
def people(folder):
    folder.util("create", "PEOPLE.DBF", "NAME:C:24", "PRICE:N:9:2", "COUNT:N:5", "RATE:F:10:3",
                "BORN:D", "MEMBER:L")
    folder.util("index", "PEOPLE.DBF", "NAMES.NDX", "NAME")
    folder.util("index", "PEOPLE.DBF", "BORN.NDX", "BORN")
    server = Server(folder, args=["--keep-running"]).start()
    yield server
    server.kill()


ROWS = [
    {"NAME": 'Doe, "Jo" [x] (y)', "PRICE": D("-0.50"), "COUNT": -7, "RATE": 2.25,
     "BORN": datetime.date(1999, 12, 31), "MEMBER": True},
    {"NAME": "Zoë Ærø", "PRICE": D("0.00"), "COUNT": 0, "RATE": 0.0,
     "BORN": datetime.date(2000, 2, 29), "MEMBER": False},
    {"NAME": "  leading blanks", "PRICE": D("123456.89"), "COUNT": 99999, "RATE": -1.5,
     "BORN": datetime.date(1, 1, 1), "MEMBER": True},
    {"NAME": None, "PRICE": None, "COUNT": None, "RATE": None, "BORN": None, "MEMBER": None},
]


def test_every_type_goes_in_and_comes_back_as_the_same_value(people):
    with morva.connect(people.socket, timeout=TIMEOUT) as dbf:
        table = dbf.table("PEOPLE", index="NAMES")
        assert table.fields == [("NAME", "C", 24, 0), ("PRICE", "N", 9, 2), ("COUNT", "N", 5, 0),
                                ("RATE", "F", 10, 3), ("BORN", "D", 8, 0), ("MEMBER", "L", 1, 0)]
        numbers = [table.append(row) for row in ROWS]
        assert numbers == [1, 2, 3, 4]
        assert len(table) == 4
        for number, row in zip(numbers, ROWS):
            record = table.get(number)
            assert dict(record) == row
            assert (record.number, record.deleted) == (number, False)
            assert type(record["PRICE"]) in (D, type(None)) and type(record["COUNT"]) in (int, type(None))
        # Iteration follows the index: the blank name first, then byte order.
        assert [r.number for r in table] == [4, 3, 1, 2]
        assert [dict(r) for r in table] == [ROWS[3], ROWS[2], ROWS[0], ROWS[1]]
        # A new conversation reads what this one wrote.
    with morva.connect(people.socket, timeout=TIMEOUT) as dbf:
        assert [dict(r) for r in dbf.table("PEOPLE")] == ROWS


def test_seek_update_and_another_table_of_the_same_conversation(people):
    with morva.connect(people.socket, timeout=TIMEOUT) as dbf:
        # Both indexes open before the writes, so that both are kept in step.
        by_name = dbf.table("PEOPLE", index="NAMES")
        by_born = dbf.table("PEOPLE", index="BORN")
        for row in ROWS:
            by_name.append(row)
        assert by_name.seek("Zo").number == 2
        assert by_name.seek("Zoë Ærø")["BORN"] == datetime.date(2000, 2, 29)
        assert by_name.seek("Nobody") is None
        assert by_born.seek(datetime.date(1999, 12, 31)).number == 1
        assert by_born.seek("20000229").number == 2
        assert by_born.seek(datetime.date(2024, 1, 1)) is None
        # The tables keep their own orders, one after the other on one conversation.
        assert [r.number for r in by_born] == [3, 1, 2, 4]
        assert [r.number for r in by_name] == [4, 3, 1, 2]

        by_name.update(1, {"name": "Doe, Jo, again", "COUNT": None, "MEMBER": False})
        record = by_name.get(1)
        assert record["NAME"] == "Doe, Jo, again"
        assert record["COUNT"] is None and record["MEMBER"] is False
        assert record["PRICE"] == D("-0.50")  # the fields not named stay as they are
        assert by_name.seek("Doe, Jo, again").number == 1


@pytest.mark.parametrize("field,value", [
    ("NAME", "x" * 25),              # wider than C(24)
    ("NAME", 5),                     # not a str
    ("PRICE", D("1.005")),           # more decimals than N(9,2) holds
    ("PRICE", D("12345678")),        # too wide for N(9,2)
    ("PRICE", True),                 # a bool is no number
    ("COUNT", 123456),               # too wide for N(5)
    ("RATE", float("nan")),
    ("RATE", 1.23456),               # more decimals than F(10,3) holds: nothing is rounded
    ("PRICE", 2.675),
    ("PRICE", decimal.Decimal("1E+2000")),
    ("BORN", datetime.datetime(2020, 1, 1, 12, 0)),  # a date and a time
    ("BORN", 20200101),
    ("MEMBER", 1),                   # not a bool
    ("NOSUCH", "x"),
])
def test_values_a_field_cannot_hold_are_refused_before_anything_is_sent(people, field, value):
    with morva.connect(people.socket, timeout=TIMEOUT) as dbf:
        table = dbf.table("PEOPLE")
        with pytest.raises(ValueError):
            table.append({field: value})
        assert len(table) == 0


def test_the_servers_refusals_raise_refused_and_write_nothing(people):
    with morva.connect(people.socket, timeout=TIMEOUT) as dbf:
        table = dbf.table("PEOPLE", index="NAMES")
        table.append(ROWS[0])
        for field, text in [("PRICE", "abc"), ("BORN", "20230229"), ("MEMBER", "maybe")]:
            with pytest.raises(morva.Refused) as refused:
                table.update(1, {field: text})
            assert refused.value.text.startswith("Cannot replace field data with " + text)
        assert dict(table.get(1)) == ROWS[0]
        with pytest.raises(IndexError):
            table.get(2)
        with pytest.raises(ValueError):
            table.seek('a "quoted" key')
        with pytest.raises(ValueError):
            dbf.table("PEOPLE").seek("x")  # no index


def test_a_record_with_nul_bytes_is_read_field_by_field(folder):
    folder.util("create", "RAW.DBF", "A:C:4", "B:N:3")
    with open(folder.file("RAW.DBF"), "r+b") as f:
        f.seek(0, 2)
        f.seek(f.tell() - 1)
        f.write(b" ab\0\0 42\x1a")
        f.seek(4)
        f.write((1).to_bytes(4, "little"))
    server = Server(folder, args=["--keep-running"]).start()
    try:
        with morva.connect(server.socket, timeout=TIMEOUT) as dbf:
            assert dict(dbf.table("RAW").get(1)) == {"A": "ab", "B": 42}
    finally:
        server.kill()


def test_what_a_value_is_stays_what_it_is(people):
    with morva.connect(people.socket, timeout=TIMEOUT) as dbf:
        table = dbf.table("PEOPLE")
        # As the server lays a number out: no 0 in front of the point where there is no room.
        narrow = dbf.table("PEOPLE")
        n = table.append({"PRICE": D("-0.5"), "RATE": 1.5, "NAME": "padded" + " " * 30})
        record = table.get(n)
        assert record["PRICE"] == D("-0.50") and record["RATE"] == 1.5 and record["NAME"] == "padded"
        # A float field holding more digits than a float: the stored digits go back unchanged
        # when the record is written back as read.
        dbf.execute("[SetRecordPos(%d)][SetFieldPosByName(RATE)]" % n)
        dbf.poke("SET_FIELD_VALUE", "123456.789")
        dbf.execute("[ReplaceRecord]")
        record = narrow.get(n)
        assert record.texts["RATE"] == "123456.789"
        table.update(n, record)
        assert table.get(n).texts["RATE"] == "123456.789"


def test_iteration_keeps_its_table_while_another_is_used(folder):
    folder.util("create", "A.DBF", "NAME:C:4")
    folder.util("create", "B.DBF", "NAME:C:4")
    with open(folder.file("a.csv"), "w") as f:
        f.write("".join("a%d\n" % n for n in range(5)))
    with open(folder.file("b.csv"), "w") as f:
        f.write("".join("b%d\n" % n for n in range(3)))
    folder.util("import", "A.DBF", "a.csv")
    folder.util("import", "B.DBF", "b.csv")
    server = Server(folder, args=["--keep-running"]).start()
    try:
        with morva.connect(server.socket, timeout=TIMEOUT) as dbf:
            a, b = dbf.table("A"), dbf.table("B")
            seen = []
            for record in a:
                seen.append(record["NAME"])
                assert b.get(1)["NAME"] == "b0"
            assert seen == ["a0", "a1", "a2", "a3", "a4"]
    finally:
        server.kill()


def test_a_key_in_the_files_code_page_is_found(folder):
    folder.util("create", "S.DBF", "NAME:C:10", "--code-page", "cp1252")
    folder.util("index", "S.DBF", "S.NDX", "NAME")
    server = Server(folder, args=["--keep-running"]).start()
    try:
        with morva.connect(server.socket, timeout=TIMEOUT) as dbf:
            table = dbf.table("S", index="S")
            n = table.append({"NAME": "José"})
            assert table.seek("José").number == n
            assert table.seek("Jos").number == n
            with pytest.raises(ValueError):
                table.seek(None)
    finally:
        server.kill()


def test_writers_sharing_one_engine_each_write_their_own_table(folder):
    # Without --per-client every conversation shares the selected file and the record buffer:
    # a write whose values fit in its execute string is one transaction, which nobody comes
    # between.
    import threading
    for name in ("A", "B", "C"):
        folder.util("create", name + ".DBF", "NAME:C:12", "N:N:5")
    server = Server(folder, args=["--keep-running"]).start()
    failures = []

    def write(name):
        try:
            with morva.connect(server.socket, timeout=TIMEOUT) as dbf:
                table = dbf.table(name)
                for n in range(150):
                    table.append({"NAME": "%s, row %d" % (name, n), "N": n})
        except Exception as e:  # reported below
            failures.append(repr(e))

    try:
        threads = [threading.Thread(target=write, args=(name,)) for name in ("A", "B", "A", "C")]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        assert not failures, failures
        with morva.connect(server.socket, timeout=TIMEOUT) as dbf:
            for name, writers in (("A", 2), ("B", 1), ("C", 1)):
                rows = [(r["NAME"], r["N"]) for r in dbf.table(name)]
                assert sorted(rows) == sorted(("%s, row %d" % (name, n), n) for n in range(150)
                                              for _ in range(writers))
    finally:
        server.kill()


def test_a_memo_longer_than_a_reply_is_refused_before_it_is_written(folder):
    folder.util("create", "M.DBF", "TXT:M")
    server = Server(folder, args=["--keep-running"]).start()
    try:
        with morva.connect(server.socket, timeout=TIMEOUT, reply_limit=1000) as dbf:
            table = dbf.table("M")
            with pytest.raises(ValueError):
                table.append({"TXT": "q" * 1001})
            assert len(table) == 0
            n = table.append({"TXT": "q" * 1000})
            assert table.get(n)["TXT"] == "q" * 1000
        with morva.connect(server.socket, timeout=TIMEOUT) as dbf:
            dbf.execute("[OpenFile(M)][BlankAllFields][SetFieldPosByNumber(1)]")
            with pytest.raises(morva.Refused):
                dbf.poke("SET_FIELD_VALUE", "q" * 65266)  # longer than any client can read back
    finally:
        server.kill()
