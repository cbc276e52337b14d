"""What the tests of the Python package sayhello use: where the modules are,
and the process log read back from where the logger writes it.

Run by ctest against the build tree (PYTHONPATH=build/python, the paths
below set), or against an installed python3-sayhello with the installed
greeter module alone, where the tests that need the build's fixtures or
minisign are skipped:

    SAYHELLO_TEST_FIXTURE_DIR   the build's bad and misbehaving modules (lib/sayhello-fixtures)
    SAYHELLO_TEST_PLUGIN        the greeter module (default: the installed one)
    SAYHELLO_TEST_MINISIGN      minisign (default: the one on the PATH)
    SAYHELLO_TEST_SOURCE_DIR    SayHello's sources, for the examples (default: two folders up)
"""

import os
import shutil
import tempfile

import pytest

import sayhello

PLUGIN = os.environ.get("SAYHELLO_TEST_PLUGIN", "/usr/lib/x86_64-linux-gnu/sayhello/plugin.so")
FIXTURE_DIR = os.environ.get("SAYHELLO_TEST_FIXTURE_DIR", "")
MINISIGN = os.environ.get("SAYHELLO_TEST_MINISIGN") or shutil.which("minisign") or ""
SOURCE_DIR = os.environ.get("SAYHELLO_TEST_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def fixture(name):
    """The path of one of the build's fixture modules; skips the test where there are none."""
    if not FIXTURE_DIR:
        pytest.skip("the build's fixture modules are not at hand (SAYHELLO_TEST_FIXTURE_DIR)")
    return os.path.join(FIXTURE_DIR, name)


class CapturedLog:
    """The logger pointed at a fresh file, its header off, its prefix empty;
    what reached the file read back."""

    def __init__(self):
        self._file = tempfile.TemporaryFile()
        sayhello.log.set_flags(0)
        sayhello.log.set_prefix("")
        sayhello.log.write_to(self._file)

    def bytes(self):
        self._file.seek(0)
        return self._file.read()

    def close(self):
        sayhello.log.write_to(2)
        sayhello.log.set_flags(sayhello.log.STANDARD_FLAGS)
        self._file.close()


@pytest.fixture
def log():
    captured = CapturedLog()
    yield captured
    captured.close()


@pytest.fixture(scope="session")
def greeter():
    with sayhello.load(PLUGIN) as module:
        yield module
