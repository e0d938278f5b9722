"""Records written through the Python client, read back by an independent dBASE reader
(Debian's python3-dbf) once the server has closed the file."""

import datetime

import dbf

import morva
from conftest import TIMEOUT


def test_an_append_and_a_replacement_reach_the_file(server):
    with morva.connect(server.socket, timeout=TIMEOUT) as talk:
        talk.execute("[OpenFile(CUSTOMER)][OpenIndex(NAMES)]")
        # A replacement: one field poked, the buffer written back.
        talk.execute("[SetRecordPos(3)][SetFieldPosByName(BALANCE)]")
        talk.poke("BALANCE", "250.5")
        talk.execute("[ReplaceRecord]")
        # An append: the whole record poked, one field holding a comma stored by execute.
        talk.execute("[BlankAllFields]")
        talk.poke("SET_RECORD", "1013,Moorside Dairy,Otley,0.00,19940301,F")
        talk.execute('[SetFieldPosByName(NAME)][ReplaceFieldData("Moor, Side & Co")]')
        talk.execute("[WriteNewRecord]")
        assert talk.request("GET_RECORD_COUNT") == "13"
        assert talk.request("GET_RECORD_POSITION") == "13"
    # The last terminate ends the server, which closes the file.
    assert server.wait(5) == 0, server.err()

    table = dbf.Table(server.folder.file("CUSTOMER.DBF"))
    table.open(dbf.READ_ONLY)
    try:
        assert len(table) == 13
        replaced, appended = table[2], table[12]
        assert (replaced.custno, replaced.name.rstrip(), replaced.balance) == (1003, "Carlton Mills", 250.5)
        assert appended.custno == 1013
        assert appended.name.rstrip() == "Moor, Side & Co"
        assert appended.city.rstrip() == "Otley"
        assert appended.balance == 0
        assert appended.since == datetime.date(1994, 3, 1)
        assert appended.active is False
        # The records around them are untouched.
        assert table[1].custno == 1002 and table[3].custno == 1004
    finally:
        table.close()
    # The index the conversation kept open holds the new name.
    check = server.folder.util("check", "CUSTOMER.DBF", "NAMES.NDX")
    assert "sound: 13 entries for 13 records" in check.stdout
