"""The process logger, the one the host and every module share: where lines
go, their prefix, their header, and lines of the host's own. It is the
logger the process has loaded already, or else the one installed beside the
loader library, loaded on first use, which modules loaded later share.

    sayhello.log.set_prefix("[my host] ")
    sayhello.log.set_flags(sayhello.log.TIME)
    sayhello.log.write_to(open("host.log", "ab"))
    sayhello.log.discard()

Changes apply from the next line on. Each raises LoadError (ResourceError)
where no logger can be had.
"""

from . import _errors, _library

DATE = 1
"""Header flag: "YYYY/MM/DD " in front of each line."""
TIME = 2
"""Header flag: "HH:MM:SS " in front of each line."""
STANDARD_FLAGS = DATE | TIME

# The file the logger writes to, kept from being closed by garbage
# collection while the logger holds its descriptor.
_sink_file = None


def _bytes(text, what):
    if isinstance(text, str):
        return text.encode("utf-8", "surrogateescape")
    if isinstance(text, (bytes, bytearray, memoryview)):
        return bytes(text)
    raise TypeError(f"{what}: expected str or bytes, got {text!r}")


def _call(function, *arguments):
    slot, error = _errors.new_error_slot()
    _errors.check(function(*arguments, error), slot)


def set_prefix(prefix):
    """Puts prefix (str or bytes; '' for none) in front of every line."""
    prefix = _bytes(prefix, "set_prefix")
    _call(_library.log_set_prefix, prefix, len(prefix))


def set_flags(flags):
    """Which fields the header holds: DATE, TIME, both (STANDARD_FLAGS, out
    of the box) or neither (0)."""
    if not isinstance(flags, int) or flags < 0:
        raise TypeError(f"set_flags: expected DATE, TIME, their sum or 0, got {flags!r}")
    _call(_library.log_set_flags, flags & 0xFFFFFFFF)


def write_to(file):
    """Writes lines to file: a file object open for writing, or a descriptor
    (int). The logger writes to its descriptor directly, unbuffered, and
    never closes it: the file object is kept here while it is the logger's,
    and must not be closed meanwhile. Out of the box the logger writes to
    standard error (descriptor 2)."""
    global _sink_file
    if isinstance(file, int):
        descriptor = file
    elif hasattr(file, "fileno"):
        descriptor = file.fileno()
    else:
        raise TypeError(f"write_to: expected a file object or a descriptor, got {file!r}")
    _call(_library.log_set_descriptor, descriptor)
    _sink_file = None if isinstance(file, int) else file


def discard():
    """Lines are neither formatted nor written, the modules' included."""
    global _sink_file
    _call(_library.log_discard)
    _sink_file = None


def print_line(*operands):
    """Writes one line: the operands (str, bytes, or anything str() takes)
    joined by one blank, after the prefix and header."""
    message = b" ".join(
        _bytes(operand if isinstance(operand, (str, bytes, bytearray, memoryview)) else str(operand), "print_line")
        for operand in operands)
    _call(_library.log_print, message, len(message))
