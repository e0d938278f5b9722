"""A client of the MORVA DBF Server, morvadbf, in pure Python: DDE conversations over the
server's local socket (docs/protocol.md).

    import morva
    with morva.connect() as dbf:                  # the socket as morvadde finds it
        dbf.execute("[OpenFile(CUSTOMER)][OpenIndex(NAMES)]")
        for record in dbf.records():              # in the index's order
            print(record["NAME"].rstrip(), record["BALANCE"].strip())
        dbf.execute("[Seek(Ingram)]")
        print(dbf.request("GET_RECORD"))

Failures raise subclasses of morva.Error:
    NoServer       nothing at the socket, the gateway refused us, no answer to the initiate
    ForeignServer  (a NoServer) the socket is served by another user than ours or root; .uid
    Refused        the server refused a step; .step ("exec TEXT"), .text (GET_ERROR_TEXT)
    Ended          (a Refused) a step after the conversation ended (terminate, CloseFile)
    Disconnected   the server went away or gave no answer within the time-out
"""

from .conversation import DEFAULT_APPLICATION, Conversation, connect, new_topic, socket_path
from .errors import Disconnected, Ended, Error, ForeignServer, NoServer, Refused

__version__ = "1.0.0"

__all__ = [
    "DEFAULT_APPLICATION",
    "Conversation",
    "Disconnected",
    "Ended",
    "Error",
    "ForeignServer",
    "NoServer",
    "Refused",
    "connect",
    "new_topic",
    "socket_path",
]
