"""One DDE conversation with morvadbf over a connection of its own: the transactions, each
waiting (bounded) for the server's answer, and a walk over the records of the selected file."""

import os
import secrets

from . import wire
from .errors import Disconnected, Ended, Error, NoServer, Refused

DEFAULT_APPLICATION = "MORVADBF.EXE"
# A walk's read is tried again this often when another conversation moves the engine under it.
_WALK_TRIES = 5


def socket_path():
    """The server's socket, found as the server and morvadde find it."""
    chosen = os.environ.get("MORVA_SOCKET")
    if chosen:
        return chosen
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime:
        return runtime + "/morvadbf/dde.sock"
    return "/tmp/morvadbf-%d/dde.sock" % os.getuid()


def new_topic():
    """A topic nobody else uses: the server holds one conversation per topic, and clients on
    several hosts may share a process id."""
    return "PY-%d-%s" % (os.getpid(), secrets.token_hex(4).upper())


def connect(socket=None, topic=None, app=DEFAULT_APPLICATION, timeout=10.0, encoding="utf-8",
            reply_limit=wire.LONGEST_REPLY):
    """Connects to the server and begins a conversation on `topic` (one of its own when none is
    given). `timeout` bounds every wait for an answer, in seconds: keep it above the server's
    MORVA_LOCK_TIMEOUT, for which a command may wait on a lock before it is answered. Texts are
    encoded and decoded with `encoding`; bytes that do not decode are kept as surrogates and go
    back unchanged. `reply_limit` is the longest reply the hello asks for (wide records and
    fields); 255, or a server that does not know the request, keeps the server's own limit, past
    which a reply is refused."""
    return Conversation(socket or socket_path(), topic or new_topic(), app, timeout, encoding,
                        reply_limit)


class Conversation:
    """A conversation over a connection of its own; `with` terminates it at the end of the
    block. One transaction at a time: use a conversation from one thread at a time."""

    CLIENT_WINDOW = 1

    def __init__(self, path, topic, app, timeout, encoding, reply_limit=wire.LONGEST_REPLY):
        self.path = path
        self.topic = topic
        self.application = app
        self.encoding = encoding
        self._connection = wire.Connection(path, timeout, reply_limit=reply_limit)
        self._client = self.CLIENT_WINDOW
        self._server = 0
        self._tag = 0
        self._layout = None
        try:
            self._initiate()
        except BaseException:
            self._connection.close()
            raise

    # What the connection was granted.
    @property
    def protocol_version(self):
        return self._connection.version

    @property
    def auto_acknowledged(self):
        return bool(self._connection.options & wire.AUTO_ACK)

    @property
    def reply_limit(self):
        """The longest reply text the server gives this connection, in bytes: what its hello
        asked for (the longest a data frame holds unless told otherwise), or the server's 255."""
        return self._connection.reply_limit

    @property
    def open(self):
        """Whether the conversation goes on (not terminated, not ended by CloseFile or
        CloseIndex, the connection not lost)."""
        return self._server != 0 and not self._connection.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.terminate()
        return False

    def __repr__(self):
        return "<morva.Conversation %s|%s at %s%s>" % (
            self.application,
            self.topic,
            self.path,
            "" if self.open else " (ended)",
        )

    # The transactions.

    def execute(self, text):
        """Sends `text` as one execute string ("[OpenFile(CUST)][SetRecordPos(3)]"); bytes go as
        they are (values already in a file's code page)."""
        if isinstance(text, bytes):
            if b"\0" in text:
                raise ValueError("an execute holds a NUL: %r" % text[:60])
            commands, step = text, "exec " + self._decode(text)
        else:
            commands, step = self._encode(text, "an execute"), "exec " + text
        self._tag = (self._tag + 1) & 0xFFFFFFFF
        tag = self._tag
        self._send(
            step,
            wire.frame(wire.EXECUTE, wire.word(self._client), wire.word(self._server),
                       wire.long(tag), wire.blob(commands)),
        )
        answer = self._await(
            step,
            lambda f: (f.type == wire.SERVER_ACK and self._ours(f)
                       and f.subject == wire.SUBJECT_EXECUTE and f.tag == tag)
            or (self._not_delivered(f, wire.WM_DDE_EXECUTE) and f.tag == tag),
        )
        self._settle(step, answer)

    def request(self, item):
        """The server's reply text for `item` ("GET_RECORD", "GET_FIELD", ...)."""
        return self._decode(self._request(item))

    def poke(self, item, value):
        """Pokes `value` on `item`: SET_RECORD stores a comma-separated list into the fields
        from the first on; any other item stores one value into the current field, and the
        server takes that value only up to its first comma. A value holding commas (but no
        double quote) goes whole as execute('[ReplaceFieldData("...")]')."""
        step = "poke %s %s" % (item, value)
        self._send(
            step,
            wire.frame(wire.POKE, wire.word(self._client), wire.word(self._server), wire.word(0),
                       wire.word(wire.CF_TEXT), wire.name(self._item(item)),
                       wire.blob(value if isinstance(value, bytes) else self._encode(value, "a poked value"))),
        )
        answer = self._await(
            step, lambda f: self._item_ack(f, item) or self._not_delivered(f, wire.WM_DDE_POKE)
        )
        self._settle(step, answer)

    def terminate(self):
        """Ends the conversation and closes the connection. Gives True when the server ended the
        conversation (the last one's end ends the server), False when it refused because other
        conversations are open (this one then ends with the connection, as a departed client's),
        when the conversation had ended already, or when the server is gone. Never raises."""
        ended = False
        try:
            if self.open:
                self._connection.send(
                    wire.frame(wire.TERMINATE, wire.word(self._client), wire.word(self._server))
                )
                answer = self._await(
                    "terminate",
                    lambda f: (f.type == wire.SERVER_TERMINATE and self._ours(f))
                    or (f.type == wire.SERVER_ACK and self._ours(f)
                        and f.subject == wire.SUBJECT_NONE)
                    or self._not_delivered(f, wire.WM_DDE_TERMINATE),
                )
                ended = answer.type == wire.SERVER_TERMINATE
        except Disconnected:
            pass
        self._server = 0
        self._connection.close()
        return ended

    def close(self):
        """Same as terminate(), for code that closes things."""
        return self.terminate()

    # The selected data file, field by field and record by record.

    def fields(self):
        """The field names of the selected data file, in order. Like records(), it moves this
        conversation's field, and is exact only while no other client shares the engine."""
        return [name for name, _ in self._fields()]

    def records(self):
        """Yields every record of the selected data file, from the first to the last in the
        current order (the selected index's, else record order), each as a dict from field name
        to the field's text as the server hands it out (blanks kept). The walk moves this
        conversation's record and field.

        It is safe only when no other client shares the engine. A server started with
        `morvadbf --per-client` gives every connection, and so every Conversation, an engine of
        its own: a walk there is exact whatever other clients do. On a server without it every
        conversation shares one engine (the selected file, index and record buffer), and no
        request is read together with the move before it, so a walk is exact only while no other
        conversation of that server moves the engine meanwhile: a move it notices
        (GET_RECORD_POSITION refused) makes it read that record again, up to five times, then it
        raises Refused; a move away and back between its steps it cannot see."""
        self._layout = self._fields()
        for number, text in self._walk(read=True):
            yield self._record(number, text)

    def table(self, name, index=None):
        """The data file `name` (opened, or selected when open) as a typed Table of this
        conversation, in the order of `index` (opened too) when one is given: fields, len(),
        get(n), iteration, seek(key), append(values), update(n, values), with Python values
        (see morva.table). Like records(), exact only while no other client shares the engine
        (a server with --per-client gives every connection one of its own)."""
        from .table import Table

        return Table(self, name, index)

    # Inside.

    def _walk(self, read, select=""):
        """(number, GET_RECORD text or None) of every record of the selected data file, first to
        last in the current order; the texts only when `read`. `select` (execute text) goes in
        front of every step, so that a caller using other files between the steps keeps its
        own file and order."""
        if select:
            self.execute(select)
        if int(self.request("GET_RECORD_COUNT")) == 0:
            return
        # Running off either end lands on a record by number: off the beginning on record 1, off
        # the end on the last record. So the walk goes back from record 1 to the first record in
        # the order, and on from record 1 to the last.
        before = []
        at = 1
        while True:
            previous, _ = self._step(at, -1, read=False, select=select)
            if previous == 1:  # off the beginning: nothing comes before record 1 going back
                break
            before.append(previous)
            at = previous
        for number in reversed(before):
            yield number, None
        at, text = 1, self._read(1, select) if read else None
        last = int(self.request("GET_RECORD_COUNT"))
        while True:
            yield at, text
            following, text = self._step(at, 1, read=read, select=select)
            if following == at:
                break  # off the end from the last record by number
            if following == last and not self._follows(at, last, select):
                break  # off the end from the last record in index order
            at = following

    def _fields(self):
        """(name, width) of each field; the width from the field's text, -1 when the server
        cannot hand the field out whole."""
        count = int(self.request("GET_FIELD_COUNT"))
        layout = []
        for number in range(1, count + 1):
            self.execute("[SetFieldPosByNumber(%d)]" % number)
            name = self.request("GET_FIELD_NAME")
            try:
                width = len(self._request("GET_FIELD"))
            except Refused:
                width = -1
            layout.append((name, width))
        return layout

    def _step(self, number, count, read=True, select=""):
        """Skips `count` records from record `number`: the record reached and, when asked for,
        its GET_RECORD text (None when too wide for one reply)."""
        return self._visit(select + "[SetRecordPos(%d)][SkipRecord(%d)]" % (number, count), read)

    def _read(self, number, select=""):
        return self._visit(select + "[SetRecordPos(%d)]" % number, True)[1]

    def _visit(self, commands, read):
        # GET_RECORD reads the engine's buffer, shared by every conversation; the position
        # asked after it is refused when another conversation has moved the engine meanwhile.
        for attempt in range(_WALK_TRIES):
            self.execute(commands)
            text = self._whole_record() if read else None
            try:
                return int(self.request("GET_RECORD_POSITION")), text
            except Refused:
                if attempt + 1 == _WALK_TRIES:
                    raise

    def _whole_record(self):
        widths = [width for _, width in self._layout]
        if min(widths, default=0) < 0 or sum(widths) + 2 * (len(widths) - 1) > self.reply_limit:
            return None
        return self._request("GET_RECORD")

    def _follows(self, number, candidate, select=""):
        """Whether `candidate` comes right after `number` in the current order."""
        return self._step(candidate, -1, read=False, select=select)[0] == number

    def _record(self, number, text):
        """Record `number` as a dict, from its GET_RECORD text when that splits into the fields'
        widths, else field by field."""
        if text is None:
            text = self._read(number)
        values = self._split(text) if text is not None else None
        if values is None:
            values = []
            for field in range(1, len(self._layout) + 1):
                self.execute("[SetRecordPos(%d)][SetFieldPosByNumber(%d)]" % (number, field))
                values.append(self._request("GET_FIELD"))
        return {name: self._decode(value) for (name, _), value in zip(self._layout, values)}

    def _split(self, text):
        """The field values of a GET_RECORD text (fields joined by ", "), cut at the widths;
        None when it does not fit them (a value holding a NUL, say)."""
        values, at = [], 0
        for i, (_, width) in enumerate(self._layout):
            if i:
                if text[at : at + 2] != b", ":
                    return None
                at += 2
            values.append(text[at : at + width])
            at += width
        return values if at == len(text) else None

    def _request(self, item):
        step = "request " + item
        self._send(
            step,
            wire.frame(wire.REQUEST, wire.word(self._client), wire.word(self._server),
                       wire.word(wire.CF_TEXT), wire.name(self._item(item))),
        )
        answer = self._await(
            step,
            lambda f: (f.type == wire.DATA and self._ours(f) and self._same(f.item, item))
            or self._item_ack(f, item)
            or self._not_delivered(f, wire.WM_DDE_REQUEST),
        )
        if answer.type == wire.DATA:
            if not self.auto_acknowledged and answer.flags & wire.DATA_ACK_REQUESTED:
                # The same atom goes back to the server, which deletes it.
                self._connection.send(
                    wire.frame(wire.ACK, wire.word(self._client), wire.word(self._server),
                               wire.word(wire.ACK_POSITIVE), wire.name(answer.item))
                )
            return answer.value
        self._settle(step, answer)
        raise Error("%s: the server acknowledged it without data" % step)

    def _initiate(self):
        self._connection.send(
            wire.frame(wire.INITIATE, wire.word(self._client),
                       wire.name(self._item(self.application)), wire.name(self._item(self.topic)))
        )
        servers = []
        while True:
            f = self._next()
            if getattr(f, "client", None) != self._client:
                continue
            if f.type == wire.INITIATE_ACK:
                servers.append(f.server)
            elif f.type == wire.INITIATE_DONE:
                break
        if not servers:
            raise NoServer(
                "no answer to the initiate for %s|%s at %s" % (self.application, self.topic, self.path),
                self.path,
            )
        self._server = servers[0]
        # One conversation is wanted; a client ends any other it was given.
        for other in servers[1:]:
            self._connection.send(wire.frame(wire.TERMINATE, wire.word(self._client), wire.word(other)))
            self._await(
                "terminate",
                lambda f: f.type in (wire.SERVER_TERMINATE, wire.SERVER_ACK, wire.NOT_DELIVERED)
                and f.server == other and f.client == self._client,
            )

    def _send(self, step, data):
        if not self.open:
            raise Ended(step)
        self._connection.send(data)

    def _next(self):
        f = self._connection.receive()
        if f.type == wire.ERROR:
            self._connection.close()
            raise Disconnected("the server at %s refused: %s" % (self.path, wire._reason(f.text)))
        return f

    def _await(self, step, wanted):
        while True:
            f = self._next()
            if wanted(f):
                return f
            if f.type == wire.SERVER_TERMINATE and self._ours(f):
                # The server ended the conversation on its own; a terminate answers it.
                self._connection.send(
                    wire.frame(wire.TERMINATE, wire.word(self._client), wire.word(self._server))
                )
                self._server = 0
                raise Ended(step)
            # Anything else (a late answer, a message) belongs to nothing we wait for.

    def _settle(self, step, answer):
        """Returns for a positive acknowledgement; raises Refused or Ended otherwise."""
        if answer.type == wire.NOT_DELIVERED:
            self._server = 0
            raise Ended(step)
        gone = answer.window_gone  # CloseFile and CloseIndex end the conversation
        if gone:
            self._server = 0
        if answer.status & wire.ACK_POSITIVE:
            return
        if gone:
            raise Refused(step, "the conversation has ended")
        raise Refused(step, self._error_text())

    def _error_text(self):
        # The server keeps the text of the last failure for the item GET_ERROR_TEXT.
        try:
            return self.request("GET_ERROR_TEXT")
        except Refused:
            return "(no error text)"

    def _ours(self, f):
        return f.server == self._server and f.client == self._client

    def _not_delivered(self, f, message):
        return f.type == wire.NOT_DELIVERED and self._ours(f) and f.message == message

    def _item_ack(self, f, item):
        return (f.type == wire.SERVER_ACK and self._ours(f) and f.subject == wire.SUBJECT_ITEM
                and self._same(f.item, item))

    def _same(self, atom_name, item):
        # Atoms keep the spelling of their first creator and compare without regard to case.
        return atom_name.lower() == self._item(item).lower()

    def _item(self, text):
        return text.encode(self.encoding, "surrogateescape")

    def _encode(self, text, what):
        data = text.encode(self.encoding, "surrogateescape")
        if b"\0" in data:
            # The server reads a C string: the rest would be dropped without a word.
            raise ValueError("%s holds a NUL: %r" % (what, text))
        return data

    def _decode(self, data):
        return data.decode(self.encoding, "surrogateescape")
