"""The greeting and the acknowledgement of data, against scripted gateways that check every byte
the client sends: a gateway of version 3 that grants a reply limit, one of version 2 that
acknowledges data itself (the client then sends no acknowledgement), one that does not grant
that option, and gateways of version 1 only, with which the client greets again in version 1 and
acknowledges each data reply itself. Real servers are covered by the other tests whichever
version they speak."""

import os
import socket
import struct
import threading

import pytest

import morva
from morva import wire

HELLO_3 = wire.frame(wire.HELLO, b"MDDE", wire.word(3), wire.word(wire.AUTO_ACK), wire.word(65265))
HELLO_2 = wire.frame(wire.HELLO, b"MDDE", wire.word(2), wire.word(wire.AUTO_ACK))
HELLO_1 = wire.frame(wire.HELLO, b"MDDE", wire.word(1))
SERVER_WINDOW = 0x0105


def read_frame(conn):
    """One whole frame as bytes, or b"" when the client closed the connection."""
    head = b""
    while len(head) < 4:
        chunk = conn.recv(4 - len(head))
        if not chunk:
            return b""
        head += chunk
    length = struct.unpack("<I", head)[0]
    body = b""
    while len(body) < length:
        chunk = conn.recv(length - len(body))
        if not chunk:
            raise AssertionError("the client closed inside a frame")
        body += chunk
    return head + body


def initiate_answer(frame):
    """The acks and done of a scripted server for the client's initiate."""
    assert frame[4] == wire.INITIATE
    client = struct.unpack_from("<H", frame, 5)[0]
    rest = frame[7:]
    application = rest[1 : 1 + rest[0]]
    rest = rest[1 + rest[0] :]
    topic = rest[1 : 1 + rest[0]]
    return (wire.frame(wire.INITIATE_ACK, wire.word(SERVER_WINDOW), wire.word(client),
                       wire.name(application), wire.name(topic))
            + wire.frame(wire.INITIATE_DONE, wire.word(client), wire.word(1)))


def data(value, item=b"GET_RECORD_COUNT", flags=0x0009):
    return wire.frame(wire.DATA, wire.word(SERVER_WINDOW), wire.word(1), wire.word(flags),
                      wire.word(wire.CF_TEXT), wire.name(item), wire.blob(value))


def ack_of(item):
    return wire.frame(wire.ACK, wire.word(1), wire.word(SERVER_WINDOW), wire.word(0x0001), wire.name(item))


def request_of(item):
    return wire.frame(wire.REQUEST, wire.word(1), wire.word(SERVER_WINDOW), wire.word(1), wire.name(item))


TERMINATE = wire.frame(wire.TERMINATE, wire.word(1), wire.word(SERVER_WINDOW))
SERVER_TERMINATE = wire.frame(wire.SERVER_TERMINATE, wire.word(SERVER_WINDOW), wire.word(1))


class ScriptedGateway:
    """Accepts connections one after the other and hands each to the next script; a script
    gets the connection and the list in which it records the frames it received."""

    def __init__(self, folder, *scripts):
        self.path = folder.file("fake.sock")
        self.scripts = list(scripts)
        self.received = [[] for _ in scripts]
        self.failures = []
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(self.path)
        self.listener.listen(4)
        self.listener.settimeout(10)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        for script, received in zip(self.scripts, self.received):
            try:
                conn, _ = self.listener.accept()
            except OSError as e:
                self.failures.append("no connection: %s" % e)
                return
            conn.settimeout(10)
            with conn:
                try:
                    script(conn, received)
                except Exception as e:  # reported by finish()
                    self.failures.append(repr(e))

    def finish(self):
        self.thread.join(15)
        self.listener.close()
        assert not self.thread.is_alive(), "the scripted gateway did not finish"
        assert not self.failures, self.failures


def refuse_version(code):
    def script(conn, received):
        received.append(read_frame(conn))
        text = b"unsupported protocol version 2; this server speaks 1"
        conn.sendall(wire.frame(wire.ERROR, wire.word(code), wire.blob(text)))
    return script


def one_request(welcome, acknowledged):
    """Welcomes, answers the initiate and one request, and the terminate. `acknowledged`: whether
    the client must acknowledge the data (then its ack is the next frame; else the terminate)."""
    def script(conn, received):
        received.append(read_frame(conn))
        conn.sendall(welcome)
        initiate = read_frame(conn)
        received.append(initiate)
        conn.sendall(initiate_answer(initiate))
        received.append(read_frame(conn))  # the request
        conn.sendall(data(b"12"))
        received.append(read_frame(conn))
        if acknowledged:
            received.append(read_frame(conn))
        conn.sendall(SERVER_TERMINATE)
        received.append(read_frame(conn))  # b"": the client closed
    return script


WELCOME_1 = wire.frame(wire.WELCOME, wire.word(1))
WELCOME_2_AUTO = wire.frame(wire.WELCOME, wire.word(2), wire.word(wire.AUTO_ACK))
WELCOME_2_NONE = wire.frame(wire.WELCOME, wire.word(2), wire.word(0))


def session(path):
    with morva.connect(path, timeout=5) as talk:
        reply = talk.request("GET_RECORD_COUNT")
        return reply, talk.protocol_version, talk.auto_acknowledged


WELCOME_3 = wire.frame(wire.WELCOME, wire.word(3), wire.word(wire.AUTO_ACK), wire.word(1000))


def test_a_version_3_gateway_grants_the_reply_limit_it_gives(folder):
    gateway = ScriptedGateway(folder, one_request(WELCOME_3, acknowledged=False))
    with morva.connect(gateway.path, timeout=5) as talk:
        assert talk.request("GET_RECORD_COUNT") == "12"
        assert (talk.protocol_version, talk.auto_acknowledged, talk.reply_limit) == (3, True, 1000)
    gateway.finish()
    assert gateway.received[0][0] == HELLO_3


# A gateway of an older version reads the words it lacks as bytes behind the hello (error 1) or
# refuses the version (error 3); either way the client greets again with the next older version.
@pytest.mark.parametrize("code", [1, 3])
def test_a_version_1_gateway_is_greeted_again_and_each_reply_acknowledged(folder, code):
    gateway = ScriptedGateway(folder, refuse_version(code), refuse_version(code),
                              one_request(WELCOME_1, acknowledged=True))
    assert session(gateway.path) == ("12", 1, False)
    gateway.finish()
    refused_3, refused_2, greeted = gateway.received
    assert refused_3 == [HELLO_3]
    assert refused_2 == [HELLO_2]
    assert greeted[0] == HELLO_1
    assert greeted[2] == request_of(b"GET_RECORD_COUNT")
    assert greeted[3] == ack_of(b"GET_RECORD_COUNT")
    assert greeted[4:] == [TERMINATE, b""]


@pytest.mark.parametrize("welcome,acknowledged", [(WELCOME_2_AUTO, False), (WELCOME_2_NONE, True)],
                         ids=["granted", "not granted"])
def test_a_version_2_gateway_acknowledges_data_itself_when_it_grants_the_option(folder, welcome, acknowledged):
    gateway = ScriptedGateway(folder, refuse_version(3), one_request(welcome, acknowledged))
    assert session(gateway.path) == ("12", 2, not acknowledged)
    gateway.finish()
    refused, received = gateway.received
    assert refused == [HELLO_3]
    assert received[0] == HELLO_2
    after_data = received[3:]
    if acknowledged:
        assert after_data == [ack_of(b"GET_RECORD_COUNT"), TERMINATE, b""]
    else:
        assert after_data == [TERMINATE, b""]


def test_data_that_asks_for_no_acknowledgement_gets_none(folder):
    def script(conn, received):
        received.append(read_frame(conn))
        conn.sendall(WELCOME_1)
        initiate = read_frame(conn)
        conn.sendall(initiate_answer(initiate))
        received.append(read_frame(conn))
        conn.sendall(data(b"12", flags=0x0008))
        received.append(read_frame(conn))
        conn.sendall(SERVER_TERMINATE)
    gateway = ScriptedGateway(folder, script)
    with morva.connect(gateway.path, timeout=5) as talk:
        assert talk.request("GET_RECORD_COUNT") == "12"
    gateway.finish()
    assert gateway.received[0][2] == TERMINATE


def test_a_gateway_that_refuses_the_connection_is_no_server(folder):
    def script(conn, received):
        received.append(read_frame(conn))
        conn.sendall(wire.frame(wire.ERROR, wire.word(6), wire.blob(b"too many connections (64)")))
    gateway = ScriptedGateway(folder, script)
    with pytest.raises(morva.NoServer) as none:
        morva.connect(gateway.path, timeout=5)
    gateway.finish()
    assert str(none.value) == "the server at %s refused: too many connections (64)" % gateway.path


def test_a_server_that_stops_answering_is_disconnected_within_the_time_out(folder):
    def script(conn, received):
        received.append(read_frame(conn))
        conn.sendall(WELCOME_2_AUTO)
        conn.sendall(initiate_answer(read_frame(conn)))
        received.append(read_frame(conn))  # the request, never answered
        received.append(read_frame(conn))  # b"": the client gave up and closed
    gateway = ScriptedGateway(folder, script)
    talk = morva.connect(gateway.path, timeout=0.5)
    with pytest.raises(morva.Disconnected, match="no answer from the server .* within 0.5 s"):
        talk.request("GET_RECORD_COUNT")
    assert not talk.open
    gateway.finish()
    assert gateway.received[0][2] == b""


def test_a_gateway_error_during_a_conversation_disconnects_it(folder):
    def script(conn, received):
        received.append(read_frame(conn))
        conn.sendall(WELCOME_2_AUTO)
        conn.sendall(initiate_answer(read_frame(conn)))
        received.append(read_frame(conn))
        conn.sendall(wire.frame(wire.ERROR, wire.word(1), wire.blob(b"execute frame: malformed")))
    gateway = ScriptedGateway(folder, script)
    talk = morva.connect(gateway.path, timeout=5)
    with pytest.raises(morva.Disconnected, match="refused: execute frame: malformed"):
        talk.execute("[OpenFile(X)]")
    gateway.finish()


def test_texts_that_cannot_travel_are_refused_before_sending(folder):
    def script(conn, received):
        received.append(read_frame(conn))
        conn.sendall(WELCOME_2_AUTO)
        conn.sendall(initiate_answer(read_frame(conn)))
        received.append(read_frame(conn))
        conn.sendall(SERVER_TERMINATE)
    gateway = ScriptedGateway(folder, script)
    with morva.connect(gateway.path, timeout=5) as talk:
        # The server reads a C string: a NUL would cut the command short without a word.
        with pytest.raises(ValueError):
            talk.execute("[OpenFile(A)]\0[CloseFile(A)]")
        with pytest.raises(ValueError):
            talk.request("X" * 256)
    gateway.finish()
    assert gateway.received[0][1:] == [TERMINATE]
