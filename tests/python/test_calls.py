"""Loading the greeter and calling it: the answer, the line it logs, the
bytes of names and answers, what the loader knows of a module, releasing it."""

import os
import threading
import time

import pytest

import sayhello
from conftest import PLUGIN, fixture


def test_the_greeter_answers_and_logs_its_line(greeter, log):
    assert greeter.call_me("World") == "I am plugin"
    assert log.bytes() == b"hello  World\n"


def test_names_are_str_or_bytes_answers_str_or_bytes(greeter, log):
    assert greeter.call_me(b"Ada") == "I am plugin"
    assert greeter.call_me_bytes("Grace") == b"I am plugin"
    assert greeter.call_me_bytes(bytearray(b"Linus")) == b"I am plugin"
    assert log.bytes() == b"hello  Ada\nhello  Grace\nhello  Linus\n"
    with pytest.raises(TypeError):
        greeter.call_me(42)


def test_a_name_reaches_the_module_byte_for_byte(greeter, log):
    name = b"a\x00b\xff" + b"x" * (1 << 20)
    assert greeter.call_me_bytes(name) == b"I am plugin"
    assert log.bytes() == b"hello  " + name + b"\n"


@pytest.fixture(scope="module")
def echo():
    # Answers with the bytes of the name it is given; loaded only in a sandbox.
    with sayhello.load(fixture("sandbox_echo_module.so"), sandbox=True) as module:
        yield module


@pytest.mark.parametrize("name", [b"World", b"\x00a\xff\n", b"n" * 15, b"n" * 16, b"n" * 80, b"\x00\xfe" * (1 << 19)],
                         ids=["short", "nul-and-not-utf8", "15-bytes", "16-bytes", "80-bytes", "1-mib"])
def test_answers_come_back_byte_for_byte(echo, name):
    assert echo.call_me_bytes(name) == name


def test_an_answer_that_is_not_utf8_comes_back_with_its_bytes_kept(echo):
    answer = echo.call_me(b"caf\xe9 \x00")
    assert answer == "caf\udce9 \x00"
    assert answer.encode("utf-8", "surrogateescape") == b"caf\xe9 \x00"
    assert echo.call_me("caf\udce9") == "caf\udce9"  # the same escape on the way in
    assert echo.call_me("café") == "café"


def test_what_the_loader_knows_of_a_module():
    with sayhello.load(fixture("described_module.so")) as module:
        assert module.path == os.path.realpath(fixture("described_module.so"))
        assert module.name == "described_module"
        assert module.version == "2.5-rc1"
        assert module.description == 'Says "hello" \\ and, on a second line,\ngoodbye'
        assert module.signing_key_id == ""
        assert module.trusted_comment == ""
        assert not module.sandboxed
        assert module.failure() is None


def test_isolated_and_sandboxed_loads_answer_alike(log):
    for options in ({"isolate": True}, {"sandbox": True}):
        with sayhello.load(PLUGIN, **options) as module:
            assert module.call_me("World") == "I am plugin"
            assert module.sandboxed == bool(options.get("sandbox"))
    assert log.bytes().count(b"hello  World\n") == 2


def test_a_released_module_refuses_calls():
    with sayhello.load(PLUGIN) as module:
        pass
    with pytest.raises(ValueError, match="released"):
        module.call_me("World")
    with pytest.raises(ValueError, match="released"):
        module.failure()
    module.release()  # again: nothing


def test_a_module_released_while_a_call_is_under_way_is_released_after_it():
    module = sayhello.load(fixture("sandbox_sleep_module.so"), sandbox=True, sandbox_call_time_limit=0.5)
    outcome = []

    def call():
        try:
            module.call_me("World")
        except sayhello.LoadError as error:
            outcome.append(error)

    caller = threading.Thread(target=call)
    caller.start()
    deadline = time.monotonic() + 60
    while not module._busy and time.monotonic() < deadline:  # until the call is under way
        time.sleep(0.001)
    assert module._busy
    module.release()
    caller.join()
    assert [type(error) for error in outcome] == [sayhello.ModuleFailedError]
    assert outcome[0].message == "did not answer within 500 ms"
    assert module._owned == []  # released once the call returned


def test_a_module_collected_is_released():
    module = sayhello.load(PLUGIN)
    owned = module._owned
    del module
    assert owned == []


def test_eight_threads_calling_at_once_write_every_line_whole(greeter, log):
    threads, calls = 8, 300
    wrong = []

    def greet(thread):
        for n in range(calls):
            if greeter.call_me(f"{thread}:{n}:") != "I am plugin":
                wrong.append((thread, n))

    workers = [threading.Thread(target=greet, args=(thread,)) for thread in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert wrong == []
    lines = log.bytes().split(b"\n")
    assert lines.pop() == b""
    assert len(lines) == threads * calls
    seen = {thread: 0 for thread in range(threads)}
    for line in lines:
        thread, n, rest = line.removeprefix(b"hello  ").split(b":")
        assert line.startswith(b"hello  ") and rest == b"", line
        assert int(n) == seen[int(thread)], line  # each thread's lines in its order
        seen[int(thread)] += 1
