"""Walks over the records of a real server's data file, in record order and in index orders,
and positioning by Seek and Find."""

import pytest

import morva
from conftest import TIMEOUT, sample_rows

FIELDS = ["CUSTNO", "NAME", "CITY", "BALANCE", "SINCE", "ACTIVE"]
WIDTHS = {"CUSTNO": 5, "NAME": 20, "CITY": 14, "BALANCE": 9, "SINCE": 8, "ACTIVE": 1}


def as_served(row):
    """A CSV row of the sample as the server hands its record out: numbers to the right of
    their width, texts padded to it."""
    served = {}
    for name, value in row.items():
        number = name in ("CUSTNO", "BALANCE")
        served[name] = value.rjust(WIDTHS[name]) if number else value.ljust(WIDTHS[name])
    return served


# Index orders of the sample: the key of a row, and the index file. Equal keys keep record
# order. In city order record 1 and the last record stand in the middle.
ORDERS = [
    (None, lambda row: 0),
    ("NAMES", lambda row: row["NAME"]),
    ("CITIES", lambda row: row["CITY"]),
    ("BALANCES", lambda row: float(row["BALANCE"])),
]


@pytest.mark.parametrize("index,key", ORDERS, ids=[o[0] or "records" for o in ORDERS])
def test_a_walk_yields_every_record_once_in_the_current_order(server, index, key):
    if index == "BALANCES":
        server.folder.util("index", "CUSTOMER.DBF", "BALANCES.NDX", "BALANCE")
    expected = [as_served(row) for row in sorted(sample_rows(), key=key)]
    with morva.connect(server.socket, timeout=TIMEOUT) as dbf:
        dbf.execute("[OpenFile(CUSTOMER)]")
        if index:
            dbf.execute("[OpenIndex(%s)]" % index)
        # Wherever the conversation stands, the walk begins at the first record.
        dbf.execute("[SetRecordPos(7)]")
        assert dbf.fields() == FIELDS
        walked = list(dbf.records())
        assert walked == expected
        # A second walk gives the same.
        assert list(dbf.records()) == expected
    assert server.wait(5) == 0


def test_walks_of_a_file_with_one_record_and_with_none(folder):
    from conftest import Server
    folder.util("create", "ONE.DBF", "NAME:C:4", "N:N:3")
    folder.util("create", "NONE.DBF", "NAME:C:4")
    with open(folder.file("one.csv"), "w") as f:
        f.write("abc,7\n")
    folder.util("import", "ONE.DBF", "one.csv")
    folder.util("index", "ONE.DBF", "ONE.NDX", "NAME")
    server = Server(folder).start()
    try:
        with morva.connect(server.socket, timeout=TIMEOUT) as dbf:
            dbf.execute("[OpenFile(NONE)]")
            assert dbf.fields() == ["NAME"]
            assert list(dbf.records()) == []
            dbf.execute("[OpenFile(ONE)]")
            assert list(dbf.records()) == [{"NAME": "abc ", "N": "  7"}]
            dbf.execute("[OpenIndex(ONE)]")
            assert list(dbf.records()) == [{"NAME": "abc ", "N": "  7"}]
        assert server.wait(5) == 0
    finally:
        server.kill()


def test_records_too_wide_for_one_reply_are_read_field_by_field(folder):
    from conftest import Server
    # 200 + 100 + 5 characters: GET_RECORD refuses a reply of more than 255.
    folder.util("create", "WIDE.DBF", "A:C:200", "B:C:100", "C:N:5")
    with open(folder.file("wide.csv"), "w") as f:
        f.write('alpha,beta,1\n"x, y",,22\n')
    folder.util("import", "WIDE.DBF", "wide.csv")
    server = Server(folder, args=["--keep-running"]).start()
    want = [
        {"A": "alpha".ljust(200), "B": "beta".ljust(100), "C": "    1"},
        {"A": "x, y".ljust(200), "B": " " * 100, "C": "   22"},
    ]
    try:
        # Keeping the server's own limit of 255, the records are read field by field.
        with morva.connect(server.socket, timeout=TIMEOUT, reply_limit=255) as dbf:
            assert dbf.reply_limit == 255
            dbf.execute("[OpenFile(WIDE)]")
            with pytest.raises(morva.Refused):
                dbf.request("GET_RECORD")
            assert list(dbf.records()) == want
        # By default the client takes the longest replies a data frame holds.
        with morva.connect(server.socket, timeout=TIMEOUT) as dbf:
            assert dbf.reply_limit == 65265
            dbf.execute("[OpenFile(WIDE)]")
            assert dbf.request("GET_RECORD") == ", ".join(want[0].values())
            assert list(dbf.records()) == want
    finally:
        server.kill()


def test_seek_and_find_position_the_conversation(server):
    with morva.connect(server.socket, timeout=TIMEOUT) as dbf:
        dbf.execute("[OpenFile(CUSTOMER)][OpenIndex(NAMES)]")
        # A prefix of a key is found, with a note.
        dbf.execute("[Seek(Ingram)]")
        assert dbf.request("GET_ERROR_TEXT") == "Inexact find for seek Ingram"
        assert dbf.request("GET_RECORD").startswith(" 1009, Ingram Tools")
        dbf.execute("[Seek(Kirkby Stores)]")
        assert dbf.request("GET_RECORD_POSITION") == "11"
        # The next customer in name order with a balance above 1000.
        dbf.execute("[Seek(Ingram)]")
        dbf.execute('[Find("BALANCE > 1000")]')
        assert dbf.request("GET_RECORD_POSITION") == "11"
        dbf.execute('[Find("CITY = \'Keighley\'")]')
        assert dbf.request("GET_RECORD").startswith(" 1012, Lister Electric")
        with pytest.raises(morva.Refused) as refused:
            dbf.execute("[Seek(Baa)]")
        assert refused.value.text == "Seek Baa not found - set to record after"
        assert dbf.request("GET_RECORD_POSITION") == "2"
        with pytest.raises(morva.Refused) as refused:
            dbf.execute("[Seek(Zzz)]")
        assert refused.value.text == "Seek Zzz beyond end of file"
        with pytest.raises(morva.Refused) as refused:
            dbf.execute('[Find("BALANCE > 100000")]')
        assert refused.value.step == 'exec [Find("BALANCE > 100000")]'
        assert refused.value.text == "Cannot find BALANCE > 100000"
    assert server.wait(5) == 0


def test_a_walk_reads_again_a_record_another_conversation_moved_away_from(server):
    with morva.connect(server.socket, timeout=TIMEOUT) as dbf, \
            morva.connect(server.socket, timeout=TIMEOUT) as other:
        dbf.execute("[OpenFile(CUSTOMER)][OpenIndex(CITIES)]")
        # The other conversation moves the shared engine right before the walk reads the
        # buffer of its fifth and ninth steps.
        reads, read = [0], dbf._request

        def moved_before(item):
            if item == "GET_RECORD":
                reads[0] += 1
                if reads[0] in (5, 9):
                    other.execute("[SetRecordPos(%d)]" % (12 if reads[0] == 5 else 1))
            return read(item)

        dbf._request = moved_before
        walked = list(dbf.records())
        assert reads[0] > 9
        assert walked == [as_served(row) for row in sorted(sample_rows(), key=lambda row: row["CITY"])]
