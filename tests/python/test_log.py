"""The process logger configured from Python: the lines of the host and of
its modules, with the prefix and header set, where they are sent."""

import re

import pytest

import sayhello


def test_prefix_and_flags_apply_to_the_modules_lines_and_the_hosts(greeter, log):
    sayhello.log.set_prefix("[py] ")
    sayhello.log.print_line("loading", 3, b"\xff")
    greeter.call_me("World")
    sayhello.log.set_flags(sayhello.log.TIME)
    greeter.call_me("again")
    sayhello.log.set_prefix(b"")
    lines = log.bytes().split(b"\n")
    assert lines[:2] == [b"[py] loading 3 \xff", b"[py] hello  World"]
    assert re.fullmatch(rb"\[py\] \d\d:\d\d:\d\d hello  again", lines[2]), lines[2]


def test_the_default_header_is_the_date_and_the_time(greeter, log):
    sayhello.log.set_flags(sayhello.log.STANDARD_FLAGS)
    greeter.call_me("World")
    assert re.fullmatch(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello  World\n", log.bytes()), log.bytes()


def test_discarding_writes_nothing(greeter, log):
    sayhello.log.discard()
    greeter.call_me("World")
    sayhello.log.print_line("nothing")
    assert log.bytes() == b""


def test_a_descriptor_given_as_a_number(greeter, log, tmp_path):
    with open(tmp_path / "lines", "w+b") as file:
        sayhello.log.write_to(file.fileno())
        greeter.call_me("World")
        sayhello.log.write_to(2)
        file.seek(0)
        assert file.read() == b"hello  World\n"


@pytest.mark.parametrize("call, argument", [
    (sayhello.log.set_prefix, 42), (sayhello.log.set_flags, "time"), (sayhello.log.write_to, "a.log")])
def test_arguments_of_the_wrong_type_are_refused(call, argument):
    with pytest.raises(TypeError):
        call(argument)


def test_a_descriptor_that_is_not_one_is_refused():
    with pytest.raises(sayhello.InvalidArgumentError, match="fd is negative"):
        sayhello.log.write_to(-1)
