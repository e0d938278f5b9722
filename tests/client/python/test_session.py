"""Sessions of the Python client with a real server: transactions, refusals and their texts,
conversations side by side, conversations that end, and servers that are not there, go away
or belong to another user."""

import os
import re
import socket
import subprocess

import pytest

import morva
from conftest import PYTHON, TIMEOUT, Server, wait_for


def finish(server):
    """The server's end once every client has left. A server that counts a departed client's
    conversation until the next initiate ends with the terminate of one more conversation."""
    if server.wait(2) is None:
        with morva.connect(server.socket, timeout=TIMEOUT):
            pass
    assert server.wait(5) == 0, server.err()


def test_a_session_reads_edits_and_ends_the_server(server):
    with morva.connect(server.socket, timeout=TIMEOUT) as dbf:
        assert dbf.open
        dbf.execute("[OpenFile(CUSTOMER)]")
        assert dbf.request("GET_RECORD_COUNT") == "12"
        dbf.execute("[SetRecordPos(5)]")
        # Values keep their blanks, commas inside a value included.
        assert dbf.request("GET_RECORD") == \
            " 1005, Ellis, Grant and Co , Hull          ,    512.90, 19880405, T"
        dbf.execute("[SetFieldPosByName(CITY)]")
        assert dbf.request("GET_FIELD") == "Hull          "
        dbf.poke("CITY", "Beverley")
        assert dbf.request("GET_FIELD") == "Beverley      "
        dbf.poke("SET_RECORD", "1005,Ellis Grant,Hull,0.5,19880405,T")
        assert dbf.request("GET_RECORD").startswith(" 1005, Ellis Grant         , Hull ")
    assert not dbf.open
    # The conversation was the last one: its terminate ends the server.
    assert server.wait(5) == 0, server.err()


REFUSALS = [
    ("execute", ("[SetRecordPos(99)]",), "exec [SetRecordPos(99)]", "Cannot set record position to 99"),
    ("execute", ("[OpenFile(NOSUCH)]",), "exec [OpenFile(NOSUCH)]", "Cannot open NOSUCH"),
    ("execute", ("[Bogus]",), "exec [Bogus]", "Invalid command: Bogus"),
    ("execute", ("[SetRecordPos(2)",), "exec [SetRecordPos(2)",
     "Server command: Found end of text, expected right bracket"),
    ("request", ("GET_NOTHING",), "request GET_NOTHING", "Invalid data request: GET_NOTHING"),
    # Item names are case-sensitive.
    ("request", ("get_record",), "request get_record", "Invalid data request: get_record"),
    ("poke", ("NAME", "x" * 300), "poke NAME " + "x" * 300,
     "Cannot replace field data: value longer than 255 characters"),
]


@pytest.mark.parametrize("method,args,step,text", REFUSALS, ids=[r[2][:28] for r in REFUSALS])
def test_a_refusal_names_its_step_and_the_servers_text(server, method, args, step, text):
    with morva.connect(server.socket, timeout=TIMEOUT) as dbf:
        dbf.execute("[OpenFile(CUSTOMER)]")
        with pytest.raises(morva.Refused) as refused:
            getattr(dbf, method)(*args)
        assert refused.value.step == step
        assert refused.value.text == text
        assert str(refused.value) == "%s refused: %s" % (step, text)
        assert isinstance(refused.value, morva.Error)
        # The conversation goes on.
        assert dbf.request("GET_RECORD_COUNT") == "12"
    assert server.wait(5) == 0


def test_two_conversations_share_the_engine_and_keep_their_own_positions(server):
    first = morva.connect(server.socket, timeout=TIMEOUT)
    second = morva.connect(server.socket, timeout=TIMEOUT)
    assert first.topic != second.topic
    first.execute("[OpenFile(CUSTOMER)]")
    assert second.request("GET_RECORD_COUNT") == "12"
    first.execute("[SetRecordPos(2)]")
    second.execute("[SetRecordPos(7)]")
    assert second.request("GET_RECORD_POSITION") == "7"
    with pytest.raises(morva.Refused) as refused:
        first.request("GET_RECORD_POSITION")  # the other one has moved the engine since
    assert refused.value.text == "(system error) record number mismatch"
    # A walk positions itself: the other conversation's move does not mislead it.
    assert [r["CUSTNO"] for r in first.records()][:3] == [" 1001", " 1002", " 1003"]
    # A terminate is refused while another conversation is open; the server stays.
    assert first.terminate() is False
    assert not first.open
    assert server.running()
    assert second.request("GET_RECORD_COUNT") == "12"
    second.terminate()
    finish(server)


def test_a_topic_held_by_another_client_gets_no_conversation(server):
    with morva.connect(server.socket, timeout=TIMEOUT) as holder:
        with pytest.raises(morva.NoServer) as none:
            morva.connect(server.socket, topic=holder.topic, timeout=TIMEOUT)
        assert str(none.value) == "no answer to the initiate for MORVADBF.EXE|%s at %s" % (
            holder.topic, server.socket)
        # The answer went to the holder, which is not disturbed by it.
        holder.execute("[OpenFile(CUSTOMER)]")
        assert holder.request("GET_RECORD_COUNT") == "12"
    assert server.wait(5) == 0


def test_an_application_name_other_than_the_servers_gets_no_conversation(server):
    # Application names are compared case-sensitively.
    with pytest.raises(morva.NoServer) as none:
        morva.connect(server.socket, app="morvadbf.exe", topic="LOWER", timeout=TIMEOUT)
    assert str(none.value) == "no answer to the initiate for morvadbf.exe|LOWER at %s" % server.socket
    with morva.connect(server.socket, timeout=TIMEOUT):
        pass
    assert server.wait(5) == 0


def test_closefile_ends_the_conversation_and_later_steps_fail(server):
    dbf = morva.connect(server.socket, timeout=TIMEOUT)
    dbf.execute("[OpenFile(CUSTOMER)]")
    dbf.execute("[CloseFile(CUSTOMER)]")
    assert not dbf.open
    with pytest.raises(morva.Ended) as ended:
        dbf.request("GET_RECORD_COUNT")
    assert ended.value.step == "request GET_RECORD_COUNT"
    assert str(ended.value) == "request GET_RECORD_COUNT failed: the conversation has ended"
    assert isinstance(ended.value, morva.Refused)
    assert dbf.terminate() is False  # nothing left to terminate
    finish(server)


def test_every_data_reply_is_acknowledged_once_and_positively(sample):
    server = Server(sample, env={"MORVA_TRACE": "1"}).start()
    try:
        with morva.connect(server.socket, timeout=TIMEOUT) as dbf:
            dbf.execute("[OpenFile(CUSTOMER)]")
            version = dbf.protocol_version
            records = list(dbf.records())
        assert len(records) == 12
        assert version in (1, 2, 3)
        assert server.wait(5) == 0
    finally:
        server.kill()
    trace = server.err().splitlines()
    data = [i for i, line in enumerate(trace) if "post WM_DDE_DATA" in line]
    assert len(data) > 12 * 3
    for i in data:
        sender, receiver, item = re.search(r'WM_DDE_DATA (\S+) -> (\S+) .*item "([^"]*)"', trace[i]).groups()
        # The first message after the data from the client's window is its positive
        # acknowledgement; a busy or missing one would make the server send the data again.
        answer = next(line for line in trace[i + 1:] if "post WM_DDE" in line and " %s -> %s " % (receiver, sender) in line)
        assert re.search(r'WM_DDE_ACK \S+ -> \S+ status 0x0001 item "%s"' % re.escape(item), answer), answer


def test_no_server_at_the_socket(folder):
    missing = folder.file("none.sock")
    with pytest.raises(morva.NoServer) as none:
        morva.connect(missing, timeout=TIMEOUT)
    assert str(none.value) == "no server at %s (no such socket)" % missing
    assert none.value.path == missing
    # A socket left behind by a server that died.
    stale = folder.file("stale.sock")
    s = socket.socket(socket.AF_UNIX)
    s.bind(stale)
    s.close()
    with pytest.raises(morva.NoServer, match=re.escape("no server at %s (nothing listens there)" % stale)):
        morva.connect(stale, timeout=TIMEOUT)


def test_the_socket_path_follows_the_servers_rule(monkeypatch):
    monkeypatch.setenv("MORVA_SOCKET", "/x/dde.sock")
    monkeypatch.setenv("XDG_RUNTIME_DIR", "/run/user/7")
    assert morva.socket_path() == "/x/dde.sock"
    monkeypatch.setenv("MORVA_SOCKET", "")
    assert morva.socket_path() == "/run/user/7/morvadbf/dde.sock"
    monkeypatch.delenv("XDG_RUNTIME_DIR")
    assert morva.socket_path() == "/tmp/morvadbf-%d/dde.sock" % os.getuid()


def test_the_default_socket_is_found_from_the_environment(server, monkeypatch):
    monkeypatch.setenv("MORVA_SOCKET", server.socket)
    with morva.connect(timeout=TIMEOUT) as dbf:
        assert dbf.path == server.socket
    assert server.wait(5) == 0


def test_a_server_that_goes_away_disconnects_the_conversation(server):
    dbf = morva.connect(server.socket, timeout=TIMEOUT)
    dbf.execute("[OpenFile(CUSTOMER)]")
    server.kill()
    with pytest.raises(morva.Disconnected):
        dbf.request("GET_RECORD_COUNT")
    assert not dbf.open
    assert dbf.terminate() is False  # never raises
    with pytest.raises(morva.Ended):
        dbf.request("GET_RECORD_COUNT")


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run a listener as another user")
def test_a_server_of_another_user_is_refused_before_anything_is_sent(folder):
    # A listener running as nobody (uid 65534) that records what it receives.
    os.chmod(folder.path, 0o777)
    path, got = folder.file("impostor.sock"), folder.file("impostor.got")
    listener = subprocess.Popen(
        [PYTHON, "-c",
         "import socket,sys\n"
         "s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(1)\n"
         "c,_=s.accept(); c.settimeout(5)\n"
         "data=b''\n"
         "try:\n"
         "  while True:\n"
         "    d=c.recv(100)\n"
         "    if not d: break\n"
         "    data+=d\n"
         "except OSError: pass\n"
         "open(sys.argv[2],'wb').write(data)\n",
         path, got],
        user=65534, group=65534)
    try:
        assert wait_for(lambda: os.path.exists(path) or listener.poll() is not None)
        with pytest.raises(morva.ForeignServer) as foreign:
            morva.connect(path, timeout=TIMEOUT)
        assert foreign.value.uid == 65534
        assert "runs as uid 65534" in str(foreign.value)
        assert isinstance(foreign.value, morva.NoServer)
        listener.wait(10)
        with open(got, "rb") as f:
            assert f.read() == b""  # not even the hello
    finally:
        listener.kill()
        listener.wait()
