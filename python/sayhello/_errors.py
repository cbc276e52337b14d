"""Failures of the loader, raised as LoadError: its kind (FailureKind, the
numbers of sayhello::FailureKind and sayhello_status) and its message, the
text the C++ and C interfaces give."""

import enum
from ctypes import byref, c_void_p

from . import _library


class FailureKind(enum.IntEnum):
    """What kind of thing went wrong; kinds are only ever added."""

    NOT_FOUND = 1
    NOT_A_MODULE = 2
    INCOMPATIBLE = 3
    DAMAGED = 4
    NOT_TRUSTED = 5
    MODULE_FAILED = 6
    RESOURCE = 7
    INVALID_ARGUMENT = 8


class LoadError(Exception):
    """Every failure the loader reports, while loading a module or later:
    kind (a FailureKind; a plain int for a kind newer than this package) and
    message ("cannot load module 'PATH': CAUSE"), which str() gives too. Each
    kind has a subclass of its own to catch."""

    kind = None

    def __init__(self, message, kind=None):
        super().__init__(message)
        self.message = message
        if kind is not None:
            self.kind = kind


class NotFoundError(LoadError):
    """The file is missing, or cannot be opened or read."""

    kind = FailureKind.NOT_FOUND


class NotAModuleError(LoadError):
    """Not a SayHello module."""

    kind = FailureKind.NOT_A_MODULE


class IncompatibleError(LoadError):
    """A module built for another interface or C++ runtime, or needing what
    this process cannot give it."""

    kind = FailureKind.INCOMPATIBLE


class DamagedError(LoadError):
    """The file is damaged or truncated, or asks for what no module may."""

    kind = FailureKind.DAMAGED


class NotTrustedError(LoadError):
    """With trusted keys: not signed by one of them, or a key that cannot be read."""

    kind = FailureKind.NOT_TRUSTED


class ModuleFailedError(LoadError):
    """The module's own code failed in an isolation or sandbox helper."""

    kind = FailureKind.MODULE_FAILED


class ResourceError(LoadError):
    """Memory, descriptors or processes ran out, or a helper is missing or unsafe."""

    kind = FailureKind.RESOURCE


class InvalidArgumentError(LoadError):
    """An argument the loader cannot take: an empty path, say."""

    kind = FailureKind.INVALID_ARGUMENT


_BY_KIND = {error.kind: error for error in (
    NotFoundError, NotAModuleError, IncompatibleError, DamagedError, NotTrustedError, ModuleFailedError,
    ResourceError, InvalidArgumentError)}


def failure(status, message):
    """The LoadError for a status and its message."""
    try:
        kind = FailureKind(status)
    except ValueError:
        return LoadError(message, status)
    return _BY_KIND[kind](message)


def new_error_slot():
    """A sayhello_error* for a call to store its failure in, and what to pass it."""
    slot = c_void_p()
    return slot, byref(slot)


def raise_failure(status, slot):
    """Raises the failure a call returned, freeing its error."""
    try:
        message = _library.error_message(slot).decode("utf-8", "surrogateescape")
    finally:
        _library.error_free(slot)
    raise failure(status, message)


def check(status, slot):
    """Raises where a call returned a failure."""
    if status != 0:
        raise_failure(status, slot)
