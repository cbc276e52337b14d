"""Every kind of failure raised as its LoadError, with the loader's message;
signed modules; a sandboxed module that crashes while Python goes on."""

import os
import shutil
import subprocess
import sys

import pytest

import sayhello
from conftest import MINISIGN, PLUGIN, fixture

# A key well formed that signed nothing.
STRANGER_KEY = "RWQBAgMEBQYHCAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"


def truncated_plugin(folder):
    path = os.path.join(folder, "truncated.so")
    with open(PLUGIN, "rb") as whole, open(path, "wb") as cut:
        cut.write(whole.read()[:200])  # within its program headers
    return path


def text_file(folder):
    path = os.path.join(folder, "text.so")
    with open(path, "w") as text:
        text.write("hello\n")
    return path


@pytest.mark.parametrize("load, error, kind, message", [
    (lambda folder: sayhello.load("/nonexistent/module.so"), sayhello.NotFoundError, sayhello.FailureKind.NOT_FOUND,
     "cannot load module '/nonexistent/module.so': No such file or directory"),
    (lambda folder: sayhello.load(text_file(folder)), sayhello.NotAModuleError, sayhello.FailureKind.NOT_A_MODULE,
     "not a shared library for x86-64 Linux (not an ELF file)"),
    (lambda folder: sayhello.load(fixture("old_string_abi_module.so")), sayhello.IncompatibleError,
     sayhello.FailureKind.INCOMPATIBLE, "libstdc++ copy-on-write strings"),
    (lambda folder: sayhello.load(truncated_plugin(folder)), sayhello.DamagedError, sayhello.FailureKind.DAMAGED,
     "damaged or truncated ELF file"),
    (lambda folder: sayhello.load(PLUGIN, trusted_key_texts=[STRANGER_KEY]), sayhello.NotTrustedError,
     sayhello.FailureKind.NOT_TRUSTED, "not signed"),
    (lambda folder: sayhello.load(PLUGIN, trusted_key_texts="RWQ"), sayhello.NotTrustedError,
     sayhello.FailureKind.NOT_TRUSTED, "invalid trusted key"),
    (lambda folder: sayhello.load(PLUGIN, trusted_keys="/nonexistent/key.pub"), sayhello.NotFoundError,
     sayhello.FailureKind.NOT_FOUND, "cannot read trusted key '/nonexistent/key.pub'"),
    (lambda folder: sayhello.load(fixture("crash_on_load_module.so"), isolate=True), sayhello.ModuleFailedError,
     sayhello.FailureKind.MODULE_FAILED, "crashed with SIGSEGV while loading"),
    (lambda folder: sayhello.load(""), sayhello.InvalidArgumentError, sayhello.FailureKind.INVALID_ARGUMENT,
     "empty path"),
], ids=["not-found", "not-a-module", "incompatible", "damaged", "not-trusted", "not-a-key", "key-file-missing",
        "module-failed", "invalid-argument"])
def test_each_kind_is_raised_with_the_loaders_message(tmp_path, load, error, kind, message):
    with pytest.raises(error) as raised:
        load(str(tmp_path))
    assert isinstance(raised.value, sayhello.LoadError)
    assert raised.value.kind is kind
    assert message in raised.value.message
    assert str(raised.value) == raised.value.message


def test_checking_a_file_raises_as_loading_it(tmp_path):
    sayhello.check_module_file(PLUGIN)
    with pytest.raises(sayhello.NotAModuleError) as raised:
        sayhello.check_module_file(text_file(str(tmp_path)))
    assert raised.value.message.startswith("cannot load module '")


def test_running_out_of_descriptors_is_a_resource_error():
    # In a process of its own, whose descriptors have all been used up.
    script = f"""
import resource, sayhello
resource.setrlimit(resource.RLIMIT_NOFILE, (0, 0))
try:
    sayhello.load({PLUGIN!r})
except sayhello.ResourceError as error:
    print(int(error.kind), error.message)
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("7 cannot load module"), run.stdout


@pytest.mark.parametrize("option, value", [
    ("isolation_time_limit", 0), ("sandbox_call_time_limit", -1), ("sandbox_memory_limit", 0)])
def test_a_limit_that_is_none_of_its_forms_is_refused(option, value):
    with pytest.raises(ValueError, match=option):
        sayhello.load(PLUGIN, **{option: value})


@pytest.fixture
def signing_key(tmp_path):
    if not MINISIGN:
        pytest.skip("minisign not found (Debian: minisign)")
    public, secret = str(tmp_path / "minisign.pub"), str(tmp_path / "minisign.key")
    subprocess.run([MINISIGN, "-G", "-W", "-p", public, "-s", secret], check=True, capture_output=True)
    with open(public) as key:
        key_id = key.readline().split()[-1]

    def sign(path):
        subprocess.run([MINISIGN, "-S", "-s", secret, "-m", path, "-t", "signed for a test"], check=True,
                       capture_output=True)

    return public, key_id, sign


def test_a_signed_module_loads_and_a_tampered_copy_is_refused(tmp_path, signing_key):
    public, key_id, sign = signing_key
    signed = str(tmp_path / "signed" / "greeter.so")
    os.makedirs(os.path.dirname(signed))
    shutil.copy(fixture("greeter_copy_module.so"), signed)
    sign(signed)
    with sayhello.load(signed, trusted_keys=[public], unload_when_released=True) as module:
        assert module.call_me("World") == "I am plugin"
        assert module.signing_key_id == key_id
        assert module.trusted_comment == "signed for a test"

    tampered = str(tmp_path / "tampered" / "greeter.so")
    os.makedirs(os.path.dirname(tampered))
    shutil.copy(signed, tampered)
    shutil.copy(signed + ".minisig", tampered + ".minisig")
    with open(tampered, "r+b") as file:
        file.seek(-1, os.SEEK_END)
        last = file.read(1)
        file.seek(-1, os.SEEK_END)
        file.write(bytes([last[0] ^ 1]))
    with pytest.raises(sayhello.NotTrustedError) as raised:
        sayhello.load(tampered, trusted_keys=public)
    assert raised.value.message.startswith(f"cannot load module '{tampered}': ")


def test_a_sandboxed_module_that_crashes_is_reported_and_python_goes_on(log):
    with sayhello.load(fixture("sandbox_null_deref_module.so"), sandbox=True) as module:
        for _ in range(2):
            with pytest.raises(sayhello.ModuleFailedError) as raised:
                module.call_me("World")
            assert raised.value.message == "crashed with SIGSEGV in CallMe"
            assert raised.value.kind is sayhello.FailureKind.MODULE_FAILED
        assert module.failure() == "crashed with SIGSEGV in CallMe"
    with sayhello.load(PLUGIN) as module:
        assert module.call_me("World") == "I am plugin"
    assert log.bytes().endswith(b"hello  World\n")
