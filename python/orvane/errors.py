"""Exceptions of the client. Every one is an OrvaneError."""


class OrvaneError(Exception):
    """Anything that kept a command from being answered as asked."""


class ConnectionFailed(OrvaneError):
    """The server could not be reached, or the connection dropped before the reply."""


class Timeout(OrvaneError):
    """No reply within the client's time-out. The connection is dropped, so that a late
    reply cannot answer the next question."""


class EmptyReply(OrvaneError):
    """The server answered with an empty text: nothing on that route or path handles
    the message (a wrong block path, an unknown command)."""

    def __init__(self, route, message):
        super().__init__(f"empty reply on {route} to {message}: no block there handles it")
        self.route = route
        self.message = message


class Refused(OrvaneError):
    """The server refused the command; `reason` is its own text (None when it gave none)."""

    def __init__(self, reason, reply=None):
        text = reason if reason is not None else "refused (the server gave no reason)"
        super().__init__(text)
        self.reason = reason
        self.reply = reply


class NotAuthorized(Refused):
    """A command that changes state, sent without the server's control token."""


class RunFolderExists(Refused):
    """start_dump with a run id whose folder already exists in the storage folder."""


class BadReply(OrvaneError):
    """A reply that is not the JSON the command answers with."""
