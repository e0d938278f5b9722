"""Typed tables: a data file of a conversation as Python values, read and written exactly.

    with morva.connect() as dbf:
        people = dbf.table("PEOPLE", index="NAMES")
        people.fields                  # [("NAME", "C", 20, 0), ("AGE", "N", 3, 0), ...]
        len(people)                    # the record count
        people.get(3)["NAME"]          # 'Smith'; .number 3, .deleted False
        for record in people: ...      # in the index's order (record order without an index)
        people.seek("SMITH")           # the first record of that key, or None
        n = people.append({'NAME': 'Doe, "Jo"', 'AGE': 41})
        people.update(n, {"AGE": None})

Values: a character field is a str without its trailing blanks; a numeric field with decimals a
decimal.Decimal, without an int; a float field (F) a float; a date a datetime.date; a logical a
bool; a blank field of any type None. A memo field (M) is its text, a str. Visual FoxPro's
fields: an integer (I) an int, a currency (Y) a decimal.Decimal, a double (B) a float, a
date-time (T) a datetime.datetime, a general field (G, P) its block number; a null field None;
_NullFlags is left out. Writing takes the same types (and str, sent as it is), checks them
against the field before anything is sent (ValueError), and stores each value whole (the poke
SET_FIELD_VALUE), commas, quotes and brackets included; what the server refuses raises
morva.Refused with its text. Text is in the file's code page when the server names it
(GET_CODE_PAGE) and Python knows it (the table's `encoding`), else in the conversation's.

Every operation selects the table's file (and index) first, so that several tables of one
conversation do not get in each other's way; an operation is several transactions, exact only
while no other client shares the engine (morvadbf --per-client gives every connection its own).
"""

import codecs
import datetime
import decimal

from .errors import Error, Refused

_SEEK_MISSES = ("not found - set to record after", "beyond end of file")
# Fields whose value the server gives as text (GET_FIELD), not as the record's bytes: memos, and
# Visual FoxPro's binary fields (by type and width).
_AS_TEXT = {("M", 10), ("M", 4), ("G", 4), ("P", 4), ("I", 4), ("Y", 8), ("T", 8), ("B", 8)}


class Record(dict):
    """A record: a mapping from field name to value, with its `number`, whether it is `deleted`
    (its deletion flag set), and `texts`: each field's text as stored, without the blanks around
    it (a float field's digits beyond what a float holds are kept there)."""

    def __init__(self, values, number, deleted, texts=None):
        super().__init__(values)
        self.number = number
        self.deleted = deleted
        self.texts = texts or {}

    def __repr__(self):
        return "Record(%d%s, %s)" % (self.number, ", deleted" if self.deleted else "", dict.__repr__(self))


def _parameter(text):
    """A command parameter (str or bytes): quoted when it holds what would end it, refused when
    it holds a double quote, which no parameter can."""
    quote = '"' if isinstance(text, str) else b'"'
    if quote in text:
        raise ValueError("a name or key holding a double quote cannot be sent: %r" % text[:60])
    if not text or any(c in text for c in (" ,()[]\t" if isinstance(text, str) else (b" ", b",", b"(", b")", b"[", b"]", b"\t"))):
        return quote + text + quote
    return text


class Table:
    """A data file of a conversation, typed (see the module). Made by Conversation.table()."""

    def __init__(self, conversation, name, index=None):
        self._talk = conversation
        self.name = name
        self.index = index
        self._select = "[SelectFile(%s)]" % _parameter(name)
        self._select += "[SelectIndex(%s)]" % _parameter(index) if index else "[UnselectIndex]"
        opening = "[OpenFile(%s)]" % _parameter(name)
        if index:
            opening += "[SelectFile(%s)][OpenIndex(%s)]" % (_parameter(name), _parameter(index))
        conversation.execute(opening + self._select)
        self.fields = []
        for line in conversation.request("GET_STRUCTURE").split("\n"):
            if line:
                kind, width, decimals, field = line.split(",", 3)
                self.fields.append((field, kind, int(width), int(decimals)))
        # A name as stored takes its field; failing that, the one that answers to it in any case.
        self._by_name = {field[0]: field for field in self.fields}
        for field in self.fields:
            self._by_name.setdefault(field[0].upper(), field)
        self.record_width = 1 + sum(width for _, _, width, _ in self.fields)
        self.encoding = conversation.encoding
        try:
            page = conversation.request("GET_CODE_PAGE")
            if page:
                self.encoding = codecs.lookup(page).name
        except (Refused, LookupError):
            pass

    def __repr__(self):
        return "<morva.Table %s%s>" % (self.name, " by " + self.index if self.index else "")

    def __len__(self):
        self._talk.execute(self._select)
        return int(self._talk.request("GET_RECORD_COUNT"))

    def get(self, number):
        """Record `number` (from 1); IndexError when the file has no such record."""
        number = int(number)
        if number < 1 or number > len(self):
            raise IndexError("%s has no record %d" % (self.name, number))
        self._talk.execute(self._select + "[SetRecordPos(%d)]" % number)
        return self._current(number)

    def __iter__(self):
        """Every record, first to last in the index's order (record order without one). Each
        step selects this table's file and index again: other tables of the conversation may be
        used between them."""
        for number, _ in self._talk._walk(read=False, select=self._select):
            self._talk.execute(self._select + "[SetRecordPos(%d)]" % number)
            yield self._current(number)

    def seek(self, key):
        """The first record whose key is `key` (or begins with it, for a character key), or None.
        Needs an index. A date key may be a datetime.date, a number key a number."""
        if not self.index:
            raise ValueError("%s has no index to seek in" % self.name)
        if isinstance(key, datetime.date):
            key = "%04d%02d%02d" % (key.year, key.month, key.day)
        elif isinstance(key, (int, float, decimal.Decimal)) and not isinstance(key, bool):
            key = str(key)
        elif not isinstance(key, str):
            raise ValueError("a key is a str, a number or a datetime.date, not %r" % (key,))
        # In the file's code page, as its keys are stored.
        seek = b"[Seek(" + _parameter(self._encode(key, "a key")) + b")]"
        try:
            self._talk.execute(self._select.encode("ascii", "surrogateescape") + seek)
        except Refused as refusal:
            if refusal.text.endswith(_SEEK_MISSES):
                return None
            raise
        return self._current(int(self._talk.request("GET_RECORD_POSITION")))

    def append(self, values):
        """Appends a record holding `values` (a mapping of field names to values; the fields not
        named are blank) and gives its number."""
        self._write(b"[BlankAllFields]", self._values(values), b"[WriteNewRecord]")
        # The conversation's own record, whatever another conversation did since.
        return int(self._talk.request("GET_TABLE_CELL").split(",")[0])

    def update(self, number, values):
        """Writes `values` (a mapping of field names to values) into record `number`; the other
        fields stay as they are."""
        pokes = self._values(values)
        number = int(number)
        if number < 1 or number > len(self):
            raise IndexError("%s has no record %d" % (self.name, number))
        self._write(b"[SetRecordPos(%d)]" % number, pokes, b"[ReplaceRecord]")

    # Inside.

    def _current(self, number):
        """The engine's record buffer as a Record; field by field when the record holds a NUL
        (the reply ends there)."""
        raw = self._talk._request("GET_RECORD_BYTES")
        deleted = raw[:1] == b"*"
        datas = []
        if len(raw) == self.record_width:
            at = 1
            for field in self.fields:
                datas.append(raw[at : at + field[2]])
                at += field[2]
        else:
            for position in range(1, len(self.fields) + 1):
                self._talk.execute("[SetFieldPosByNumber(%d)]" % position)
                datas.append(self._talk._request("GET_FIELD"))
        values, texts = {}, {}
        for position, (field, data) in enumerate(zip(self.fields, datas), 1):
            if field[1] == "0":
                continue  # _NullFlags: the fields' None tell it
            if (field[1], field[2]) in _AS_TEXT:
                self._talk.execute("[SetFieldPosByNumber(%d)]" % position)
                data = self._talk._request("GET_FIELD")
            values[field[0]] = self._read(field, data)
            texts[field[0]] = self._decode(data).strip(" \0")
        return Record(values, number, deleted, texts)

    def _decode(self, data):
        return data.decode(self.encoding, "surrogateescape")

    def _encode(self, text, what):
        data = text.encode(self.encoding, "surrogateescape")
        if b"\0" in data:
            raise ValueError("%s holds a NUL: %r" % (what, text[:60]))
        return data

    def _read(self, field, data):
        name, kind, width, decimals = field
        text = self._decode(data)
        bare = text.strip(" \0")
        if not bare:
            return None
        try:
            if kind == "M":
                return text
            if (kind, width) in _AS_TEXT:
                if kind in ("I", "G", "P"):
                    return int(bare)
                if kind == "Y":
                    return decimal.Decimal(bare)
                if kind == "B":
                    return float(bare)
                if kind == "T":
                    return datetime.datetime.fromisoformat(bare)
            if kind == "C":
                return text.rstrip(" ")
            if kind == "N":
                return decimal.Decimal(bare) if decimals else int(bare)
            if kind == "F":
                return float(bare)
            if kind == "D":
                return datetime.date(int(bare[0:4]), int(bare[4:6]), int(bare[6:8]))
            if kind == "L":
                if bare in ("Y", "y", "T", "t"):
                    return True
                if bare in ("N", "n", "F", "f"):
                    return False
                return None  # "?", as other writers leave a logical not yet given
        except (ValueError, decimal.InvalidOperation, IndexError):
            raise Error("field %s of %s holds %r, which is no %s value" % (name, self.name, text, kind)) from None
        return bare

    def _values(self, values):
        """(field number, text) for each value, checked against its field before anything is
        sent. A Record's float that its stored text gave goes back as that text, digit for
        digit."""
        pokes = []
        texts = getattr(values, "texts", {})
        for given, value in values.items():
            field = self._by_name.get(str(given)) or self._by_name.get(str(given).upper())
            if field is None:
                raise ValueError("%s has no field %s" % (self.name, given))
            stored = texts.get(given)
            if isinstance(value, float) and stored and self._read(field, self._encode(stored, "a value")) == value:
                text = stored
            else:
                text = self._text(field, value)
            pokes.append((self.fields.index(field) + 1, text))
        return pokes

    def _write(self, start, pokes, finish):
        """One write: `start`, the values, `finish`. Values a quoted parameter can hold (no
        double quote, at most 255 bytes) go in the same execute string, so that a write of only
        such values is one transaction, which no other conversation on a shared engine can come
        between; the others are poked whole between two executes."""
        inline, whole = b"", []
        for position, text in pokes:
            data = self._encode(text, "a value")
            if b'"' in data or len(data) > 255:
                whole.append((position, data))
            else:
                inline += b'[SetFieldPosByNumber(%d)][ReplaceFieldData("%s")]' % (position, data)
        select = self._select.encode("ascii", "surrogateescape")
        if not whole:
            self._talk.execute(select + start + inline + finish)
            return
        self._talk.execute(select + start + inline)
        for position, data in whole:
            self._talk.execute("[SetFieldPosByNumber(%d)]" % position)
            self._talk.poke("SET_FIELD_VALUE", data)
        self._talk.execute(finish)

    def _text(self, field, value):
        name, kind, width, decimals = field

        def refuse(why):
            return ValueError("%s for field %s %s(%d,%d) of %s: %.80r" % (why, name, kind, width, decimals, self.name, value))

        if value is None:
            return ""
        if isinstance(value, str):
            # Blanks past the width are padding, as the server takes them.
            if kind == "C" and len(self._encode(value.rstrip(" "), "a value")) > width:
                raise refuse("too long")
            # A memo comes back in one reply: no longer than this connection takes.
            if kind == "M" and len(self._encode(value, "a value")) > self._talk.reply_limit:
                raise refuse("longer than the %d bytes a reply to this connection holds" % self._talk.reply_limit)
            return value
        if kind in ("C", "M"):
            raise refuse("not a str")
        if (kind, width) in _AS_TEXT:
            if kind == "I" and isinstance(value, int) and not isinstance(value, bool):
                if not -2**31 <= value < 2**31:
                    raise refuse("too wide")
                return str(value)
            if kind == "Y" and isinstance(value, (int, decimal.Decimal)) and not isinstance(value, bool):
                value = decimal.Decimal(value)
                if not value.is_finite() or value.as_tuple().exponent < -4:
                    raise refuse("not a currency of four decimals")
                return format(value, "f")
            if kind == "B" and isinstance(value, (int, float)) and not isinstance(value, bool):
                if value != value or value in (float("inf"), float("-inf")):
                    raise refuse("not a finite number")
                return repr(float(value))
            if kind == "T" and isinstance(value, datetime.datetime):
                return value.isoformat(sep=" ", timespec="milliseconds" if value.microsecond else "seconds")
            raise refuse("not a value for a field of type %s" % kind)
        if kind in ("N", "F"):
            if isinstance(value, bool) or not isinstance(value, (int, float, decimal.Decimal)):
                raise refuse("not a number")
            if isinstance(value, float):
                if value != value or value in (float("inf"), float("-inf")):
                    raise refuse("not a finite number")
                # The shortest decimal that is this float: what was meant by it.
                value = decimal.Decimal(repr(value))
            elif isinstance(value, decimal.Decimal) and not value.is_finite():
                raise refuse("not a finite number")
            else:
                value = decimal.Decimal(value)
            # Exactly the field's decimals, none lost: the server would round.
            sign, digits, exponent = value.as_tuple()
            if exponent < -decimals and any(digits[max(len(digits) + exponent + decimals, 0):]):
                raise refuse("more decimals than the field holds")
            whole = "".join(map(str, digits[: max(len(digits) + exponent, 0)])).lstrip("0")
            if exponent > 0:
                whole = ("".join(map(str, digits)) + "0" * exponent).lstrip("0")
            # As the server lays it out: the sign, the whole digits, the point and decimals; a
            # 0 in front of the point only where there is room.
            needed = len(whole) + (1 + decimals if decimals else 0) + (1 if sign and any(digits) else 0)
            if needed > width or (not whole and not decimals and width < 1):
                raise refuse("too wide")
            return format(value, "f")
        if kind == "D":
            if isinstance(value, datetime.datetime) or not isinstance(value, datetime.date):
                raise refuse("not a datetime.date")
            return "%04d%02d%02d" % (value.year, value.month, value.day)
        if kind == "L":
            if not isinstance(value, bool):
                raise refuse("not a bool")
            return "T" if value else "F"
        raise refuse("a field of type %s takes only str" % kind)
