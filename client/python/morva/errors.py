"""The exceptions of the morva client: one base class, one class for each way a session fails."""


class Error(Exception):
    """Anything the client reports; catch this to catch them all."""


class NoServer(Error):
    """No conversation could begin: nothing listens at the socket, the gateway refused the
    connection, or no server answered the initiate. `path` is the socket's path."""

    def __init__(self, message, path=None):
        super().__init__(message)
        self.path = path


class ForeignServer(NoServer):
    """The process serving the socket runs as another user (neither ours nor root): the client
    sends it nothing. `uid` is that process's user id."""

    def __init__(self, message, path, uid):
        super().__init__(message, path)
        self.uid = uid


class Refused(Error):
    """The server refused a step. `step` names it as morvadde does ("exec TEXT",
    "request ITEM", "poke ITEM VALUE"); `text` is the server's GET_ERROR_TEXT fetched right
    after the refusal."""

    def __init__(self, step, text):
        super().__init__("%s refused: %s" % (step, text))
        self.step = step
        self.text = text


class Ended(Refused):
    """A step on a conversation that has ended (by terminate, CloseFile or CloseIndex)."""

    def __init__(self, step):
        Error.__init__(self, "%s failed: the conversation has ended" % step)
        self.step = step
        self.text = "the conversation has ended"


class Disconnected(Error):
    """The server went away, broke the protocol, or gave no answer within the time-out. The
    connection is closed; the conversation cannot go on."""
