"""The DDE socket protocol (docs/protocol.md): frames, and one connection that carries them.

A frame is a 32-bit little-endian length (the bytes after it), a type byte and the type's
fields: words (16 bits), longs (32 bits), bytes, names (a length byte and up to 255 bytes, no
NUL) and byte strings (a 16-bit length and the bytes).
"""

import os
import socket
import struct
import time

from .errors import Disconnected, ForeignServer, NoServer

MAGIC = b"MDDE"
MAX_BODY = 65532  # type byte and fields; the whole frame is at most 64 KiB
MAX_NAME = 255

# Client to gateway.
HELLO = 0x01
INITIATE = 0x02
EXECUTE = 0x03
REQUEST = 0x04
POKE = 0x05
ACK = 0x06
TERMINATE = 0x07
# Gateway to client.
WELCOME = 0x81
INITIATE_ACK = 0x82
INITIATE_DONE = 0x83
SERVER_ACK = 0x84
DATA = 0x85
SERVER_TERMINATE = 0x86
NOT_DELIVERED = 0x87
MESSAGE = 0x88
ERROR = 0xFF

# Acknowledgement subjects: what the ack's high word stood for.
SUBJECT_NONE = 0
SUBJECT_ITEM = 1
SUBJECT_EXECUTE = 2
SUBJECT_OTHER = 3

# DDE message numbers, as not-delivered frames name them.
WM_DDE_TERMINATE = 0x03E1
WM_DDE_REQUEST = 0x03E6
WM_DDE_POKE = 0x03E7
WM_DDE_EXECUTE = 0x03E8

# Hello options (version 2). AUTO_ACK: this client never answers data busy or negatively, so
# the gateway acknowledges each data reply itself once it is on the socket, and the client
# sends no acknowledgement of data.
AUTO_ACK = 0x0001

# Version 3 adds a reply limit word to the hello and the welcome: the longest reply text the
# client takes, and what the gateway granted. Without it a reply of more than the server's 255
# characters is refused. A data frame of 64 KiB holds 65,265 whatever the item's name.
SPECIFIED_REPLY_LIMIT = 255
LONGEST_REPLY = 65265

# Error codes after which a client may greet again with an older version: a gateway of an older
# version reads the words it lacks as bytes behind the hello's last field (1), or refuses the
# version (3).
ERROR_MALFORMED = 1
ERROR_VERSION = 3

ACK_POSITIVE = 0x0001
DATA_ACK_REQUESTED = 0x0001
CF_TEXT = 1


def _reason(text):
    """An error frame's text without the "refused: " it may begin with (said once is enough)."""
    return text[len("refused: "):] if text.startswith("refused: ") else text


def word(value):
    return struct.pack("<H", value)


def long(value):
    return struct.pack("<I", value)


def name(value):
    if len(value) > MAX_NAME:
        raise ValueError("a name is at most %d bytes: %r" % (MAX_NAME, value))
    if b"\0" in value:
        raise ValueError("a name holds no NUL: %r" % (value,))
    return bytes([len(value)]) + value


def blob(value):
    if len(value) > 0xFFFF:
        raise ValueError("a value is at most 65535 bytes")
    return word(len(value)) + value


def frame(kind, *fields):
    body = bytes([kind]) + b"".join(fields)
    if len(body) > MAX_BODY:
        raise ValueError("a frame is at most %d bytes after its length" % MAX_BODY)
    return long(len(body)) + body


class Frame:
    """A decoded frame from the gateway: `type` and the fields its type has, by name."""

    def __init__(self, kind, **fields):
        self.type = kind
        self.__dict__.update(fields)

    def __repr__(self):
        fields = ", ".join("%s=%r" % kv for kv in sorted(self.__dict__.items()) if kv[0] != "type")
        return "Frame(0x%02X, %s)" % (self.type, fields)


class _Reader:
    def __init__(self, body):
        self.body = body
        self.at = 0

    def take(self, n):
        if self.at + n > len(self.body):
            raise ValueError("a field runs past the frame")
        piece = self.body[self.at : self.at + n]
        self.at += n
        return piece

    def byte(self):
        return self.take(1)[0]

    def word(self):
        return struct.unpack("<H", self.take(2))[0]

    def long(self):
        return struct.unpack("<I", self.take(4))[0]

    def name(self):
        return bytes(self.take(self.byte()))

    def blob(self):
        return bytes(self.take(self.word()))

    def left(self):
        return len(self.body) - self.at


def decode(body):
    """The frame whose type byte and fields are `body`; ValueError when it is not one."""
    r = _Reader(body)
    kind = r.byte()
    if kind == WELCOME:
        f = Frame(kind, version=r.word())
        f.options = r.word() if f.version >= 2 else 0
        f.reply_limit = r.word() if f.version >= 3 else SPECIFIED_REPLY_LIMIT
    elif kind == INITIATE_ACK:
        f = Frame(kind, server=r.word(), client=r.word(), application=r.name(), topic=r.name())
    elif kind == INITIATE_DONE:
        f = Frame(kind, client=r.word(), count=r.word())
    elif kind == SERVER_ACK:
        f = Frame(kind, server=r.word(), client=r.word(), status=r.word())
        f.window_gone = r.byte() != 0
        f.subject = r.byte()
        f.item, f.tag, f.high = b"", 0, 0
        if f.subject == SUBJECT_ITEM:
            f.item = r.name()
        elif f.subject == SUBJECT_EXECUTE:
            f.tag = r.long()
        elif f.subject == SUBJECT_OTHER:
            f.high = r.word()
        elif f.subject != SUBJECT_NONE:
            raise ValueError("acknowledgement subject %d" % f.subject)
    elif kind == DATA:
        f = Frame(kind, server=r.word(), client=r.word(), flags=r.word(), format=r.word())
        f.item = r.name()
        f.value = r.blob()
    elif kind == SERVER_TERMINATE:
        f = Frame(kind, server=r.word(), client=r.word())
    elif kind == NOT_DELIVERED:
        f = Frame(kind, client=r.word(), server=r.word(), message=r.word(), tag=r.long())
    elif kind == MESSAGE:
        f = Frame(kind, server=r.word(), client=r.word(), message=r.word())
        f.low, f.high = r.word(), r.word()
    elif kind == ERROR:
        f = Frame(kind, code=r.word(), text=r.blob().decode("utf-8", "replace"))
    else:
        raise ValueError("unknown frame type 0x%02X" % kind)
    if r.left():
        raise ValueError("%d bytes behind the last field" % r.left())
    return f


def peer_uid(sock):
    """The user id of the process at the other end of a connected Unix socket."""
    creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    return struct.unpack("3i", creds)[1]


class Connection:
    """One greeted connection to the gateway. `version` and `options` are what the welcome
    granted. Every wait is bounded by `timeout` seconds."""

    def __init__(self, path, timeout=10.0, options=AUTO_ACK, reply_limit=LONGEST_REPLY):
        self.path = path
        self.timeout = timeout
        self.version = 0
        self.options = 0
        self.reply_limit = SPECIFIED_REPLY_LIMIT
        self._sock = None
        self._in = bytearray()
        version = 3 if reply_limit else 2
        while True:
            welcome = self._greet(version, options, reply_limit)
            if welcome.type != ERROR or welcome.code not in (ERROR_MALFORMED, ERROR_VERSION) or version == 1:
                break
            # A gateway of an older version closes after its error: greet again as one.
            self.close()
            version -= 1
        if welcome.type == ERROR:
            self.close()
            raise NoServer("the server at %s refused: %s" % (path, _reason(welcome.text)), path)
        if welcome.type != WELCOME or not 1 <= welcome.version <= version:
            self.close()
            raise NoServer("the server at %s does not speak the DDE socket protocol" % path, path)
        self.version = welcome.version
        self.options = welcome.options & (options or 0) if welcome.version >= 2 else 0
        self.reply_limit = welcome.reply_limit

    def _greet(self, version, options, reply_limit):
        self._open()
        hello = [MAGIC, word(version)]
        if version >= 2:
            hello.append(word(options or 0))
        if version >= 3:
            hello.append(word(min(reply_limit, 0xFFFF)))
        try:
            self.send(frame(HELLO, *hello))
            return self.receive()
        except Disconnected as e:
            self.close()
            raise NoServer("no greeting from the server at %s: %s" % (self.path, e), self.path)

    def _open(self):
        path = self.path
        if not path:
            raise NoServer("the socket path is empty", path)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(self.timeout)
        try:
            sock.connect(path)
        except FileNotFoundError:
            sock.close()
            raise NoServer("no server at %s (no such socket)" % path, path) from None
        except ConnectionRefusedError:
            sock.close()
            raise NoServer("no server at %s (nothing listens there)" % path, path) from None
        except NotADirectoryError:
            sock.close()
            raise NoServer("bad socket path %s (a part of it is not a folder)" % path, path) from None
        except PermissionError:
            sock.close()
            raise NoServer("cannot reach %s (permission denied)" % path, path) from None
        except OSError as e:
            sock.close()
            raise NoServer("cannot connect to %s: %s" % (path, e.strerror or e), path) from None
        # Nothing goes to a server of another user: it could be an impostor's socket.
        uid = peer_uid(sock)
        if uid != os.geteuid() and uid != 0:
            sock.close()
            raise ForeignServer(
                "the server at %s runs as uid %d, neither this user (%d) nor root"
                % (path, uid, os.geteuid()),
                path,
                uid,
            )
        self._sock = sock
        self._in = bytearray()

    def send(self, data):
        if self._sock is None:
            raise Disconnected("the connection to %s is closed" % self.path)
        try:
            self._sock.sendall(data)
        except socket.timeout:
            self.close()
            raise Disconnected("the server at %s takes nothing more" % self.path) from None
        except OSError as e:
            self.close()
            raise Disconnected("the server at %s went away (%s)" % (self.path, e.strerror or e)) from None

    def receive(self, timeout=None):
        """The next frame; Disconnected when none comes within the time-out or the connection
        ends."""
        if timeout is None:
            timeout = self.timeout
        deadline = time.monotonic() + timeout
        while True:
            if len(self._in) >= 4:
                length = struct.unpack_from("<I", self._in)[0]
                if length == 0 or length > MAX_BODY:
                    self.close()
                    raise Disconnected("bad frame length %d from the server at %s" % (length, self.path))
                if len(self._in) >= 4 + length:
                    body = bytes(self._in[4 : 4 + length])
                    del self._in[: 4 + length]
                    try:
                        return decode(body)
                    except ValueError as e:
                        self.close()
                        raise Disconnected("bad frame from the server at %s: %s" % (self.path, e)) from None
            if self._sock is None:
                raise Disconnected("the connection to %s is closed" % self.path)
            left = deadline - time.monotonic()
            if left <= 0:
                self.close()
                raise Disconnected("no answer from the server at %s within %g s" % (self.path, timeout))
            self._sock.settimeout(left)
            try:
                chunk = self._sock.recv(65536)
            except socket.timeout:
                continue
            except InterruptedError:
                continue
            except OSError as e:
                self.close()
                raise Disconnected("the server at %s went away (%s)" % (self.path, e.strerror or e)) from None
            if not chunk:
                self.close()
                raise Disconnected("the server at %s closed the connection" % self.path)
            self._in += chunk

    def close(self):
        if self._sock is not None:
            self._sock.close()
            self._sock = None

    @property
    def closed(self):
        return self._sock is None
