"""The package as a user meets it: the example host, its version, its names."""

import importlib.util
import os
import re
import shlex
import subprocess
import sys

import pytest

import sayhello
from conftest import PLUGIN, SOURCE_DIR

EXAMPLE = os.path.join(SOURCE_DIR, "examples", "python", "greet.py")


def run_example(*arguments):
    return subprocess.run([sys.executable, EXAMPLE, *arguments], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))


def test_the_example_greets_with_its_prefix():
    run = run_example(PLUGIN, "World", "Ada")
    assert run.returncode == 0, run.stderr
    assert run.stdout == "I am plugin\nI am plugin\n"
    assert re.search(r"^\[python host\] [0-9/]+ [0-9:]+ hello  World$", run.stderr, re.MULTILINE), run.stderr
    assert re.search(r"^\[python host\] [0-9/]+ [0-9:]+ hello  Ada$", run.stderr, re.MULTILINE), run.stderr


def test_the_example_reports_a_module_it_cannot_load():
    run = run_example("/nonexistent/module.so")
    assert run.returncode == 1
    assert run.stderr == ("greet.py: NotFoundError: cannot load module '/nonexistent/module.so': "
                          "No such file or directory\n")


def test_the_one_line_host_of_the_docs_greets_and_logs(tmp_path):
    # The command of docs/other-languages.md, as written, from the top of a
    # source tree whose build folder is this build; on the installed package,
    # without PYTHONPATH and with the installed greeter. Its python3 is the
    # one running these tests.
    with open(os.path.join(SOURCE_DIR, "docs", "other-languages.md")) as page:
        [command] = [line.strip() for line in page if line.strip().startswith("PYTHONPATH=build/python python3 -c")]
    command = command.replace(" python3 -c ", f" {shlex.quote(sys.executable)} -c ", 1)
    if importlib.util.find_spec("sayhello._build_tree"):
        build_dir = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(sayhello.__file__))))
        os.symlink(build_dir, tmp_path / "build")
    else:
        command = command.removeprefix("PYTHONPATH=build/python ").replace("build/lib/sayhello/plugin.so", PLUGIN)
    # Run as a shell would, without one: the variables it sets, then the
    # program (a shell would run under a sanitizer's runtime preloaded here).
    words = shlex.split(command)
    environment = dict(os.environ)
    while "=" in words[0] and not words[0].startswith("/"):
        name, value = words.pop(0).split("=", 1)
        environment[name] = value
    run = subprocess.run(words, cwd=tmp_path, env=environment, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "I am plugin\n"
    assert re.search(r"^[0-9/]+ [0-9:]+ plugin init\n[0-9/]+ [0-9:]+ hello  World\n$", run.stderr), run.stderr


def test_the_version_is_the_projects():
    expected = os.environ.get("SAYHELLO_TEST_VERSION")
    if not expected:
        pytest.skip("the project's version is not at hand (SAYHELLO_TEST_VERSION)")
    assert sayhello.__version__ == expected
    with open(os.path.join(SOURCE_DIR, "python", "pyproject.toml")) as pyproject:
        assert f'version = "{expected}"' in pyproject.read()


def test_every_public_name_is_there():
    for name in sayhello.__all__:
        assert hasattr(sayhello, name), name
    assert [kind.value for kind in sayhello.FailureKind] == list(range(1, 9))
