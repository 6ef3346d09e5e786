"""Python client of the Orvane board server (see docs/python.md)."""

from .client import (ALL_CHANNELS, COMMANDS, DEFAULT_PORT, QUERY, AsyncClient, Client, check_reply,
                     token_from_environment, wait_until)
from .errors import (BadReply, ConnectionFailed, EmptyReply, NotAuthorized, OrvaneError, Refused,
                     RunFolderExists, Timeout)
from .peaks import fit_gaussian

__version__ = "0.1.0"

__all__ = [
    "ALL_CHANNELS", "COMMANDS", "DEFAULT_PORT", "QUERY", "AsyncClient", "Client", "check_reply",
    "token_from_environment", "wait_until", "BadReply", "ConnectionFailed", "EmptyReply",
    "NotAuthorized", "OrvaneError", "Refused", "RunFolderExists", "Timeout", "fit_gaussian",
]
