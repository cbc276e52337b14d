"""Loading a module and calling it."""

import math
import os
from ctypes import addressof, byref, c_char_p, c_size_t, c_void_p, sizeof, string_at

from . import _errors, _library
from ._library import Answer

ANSWER_SIZE = sizeof(Answer)

NO_LIMIT = math.inf
"""A limit that asks for none, for any of load()'s limits."""

_MODULE_FAILED = int(_errors.FailureKind.MODULE_FAILED)
_RESOURCE = int(_errors.FailureKind.RESOURCE)


def _paths(given, what):
    """One path, or an iterable of them, as bytes."""
    if isinstance(given, (str, bytes, os.PathLike)):
        given = (given,)
    try:
        return [os.fsencode(path) for path in given]
    except TypeError:
        raise TypeError(f"{what}: expected a path or an iterable of paths, got {given!r}") from None


def _texts(given, what):
    """One key text, or an iterable of them, as bytes."""
    if isinstance(given, (str, bytes)):
        given = (given,)
    texts = []
    for text in given:
        if isinstance(text, str):
            text = text.encode("utf-8")
        if not isinstance(text, bytes):
            raise TypeError(f"{what}: expected str or bytes, got {text!r}")
        texts.append(text)
    return texts


def _c_array(items):
    return (c_char_p * len(items))(*items) if items else None


def _milliseconds(seconds, what):
    """A time limit in seconds, as the C interface takes it: 0 for the default."""
    if seconds is None:
        return 0
    if seconds == NO_LIMIT:
        return _library.NO_LIMIT
    if not seconds > 0:
        raise ValueError(f"{what} must be a positive number of seconds, NO_LIMIT or None, not {seconds!r}")
    return min(_library.NO_LIMIT - 1, max(1, math.ceil(seconds * 1000)))


def _count(value, what):
    """A memory or CPU limit, as the C interface takes it: 0 for the default."""
    if value is None:
        return 0
    if value == NO_LIMIT:
        return _library.NO_LIMIT
    if not value > 0:
        raise ValueError(f"{what} must be positive, NO_LIMIT or None, not {value!r}")
    return min(_library.NO_LIMIT - 1, math.ceil(value))


def _text(value):
    return value.decode("utf-8", "surrogateescape") if value else ""


def load(path, *, trusted_keys=(), trusted_key_texts=(), isolate=False, sandbox=False,
         unload_when_released=False, isolation_time_limit=None, sandbox_load_time_limit=None,
         sandbox_call_time_limit=None, sandbox_memory_limit=None, sandbox_cpu_time_limit=None):
    """Loads the module at path, checked as the loader checks every module,
    and returns it as a Module. Raises LoadError (a subclass per kind) with
    the loader's message where it cannot.

    trusted_keys: minisign public-key files (a path or an iterable of paths);
    trusted_key_texts: keys in text (a key file's contents or its base64 line).
    With any, the module loads only when MODULE.minisig beside it is a
    signature by one of them that verifies over the whole file.
    isolate: load it in a helper process first. sandbox: run it confined in a
    helper process for its whole life. unload_when_released: unload it when
    released. Limits (None: the loader's default; NO_LIMIT: none): time
    limits in seconds, sandbox_memory_limit in bytes of address space,
    sandbox_cpu_time_limit in seconds of processor time.
    """
    encoded = os.fsencode(path)
    key_files = _paths(trusted_keys, "trusted_keys")
    key_texts = _texts(trusted_key_texts, "trusted_key_texts")
    options = _library.LoadOptions()
    options.struct_size = sizeof(options)
    options.unload_when_released = bool(unload_when_released)
    options.isolate = bool(isolate)
    options.isolation_time_limit_ms = _milliseconds(isolation_time_limit, "isolation_time_limit")
    options.trusted_key_files = _c_array(key_files)
    options.trusted_key_file_count = len(key_files)
    options.trusted_keys = _c_array(key_texts)
    options.trusted_key_count = len(key_texts)
    options.sandbox = bool(sandbox)
    options.sandbox_load_time_limit_ms = _milliseconds(sandbox_load_time_limit, "sandbox_load_time_limit")
    options.sandbox_call_time_limit_ms = _milliseconds(sandbox_call_time_limit, "sandbox_call_time_limit")
    options.sandbox_memory_limit = _count(sandbox_memory_limit, "sandbox_memory_limit")
    options.sandbox_cpu_time_limit_s = _count(sandbox_cpu_time_limit, "sandbox_cpu_time_limit")

    handle = c_void_p()
    slot, error = _errors.new_error_slot()
    _errors.check(_library.load(encoded, byref(options), byref(handle), error), slot)
    try:
        info = _library.ModuleInfo()
        info.struct_size = sizeof(info)
        slot, error = _errors.new_error_slot()
        _errors.check(_library.module_get_info(handle, byref(info), error), slot)
        return Module(handle, info)
    except BaseException:
        _library.module_release(handle)
        raise


def check_module_file(path):
    """Runs the loader's checks on the file at path without loading it;
    raises LoadError with the message load() would give."""
    slot, error = _errors.new_error_slot()
    _errors.check(_library.check_module_file(os.fsencode(path), error), slot)


class Module:
    """A loaded module, made by load().

    call_me(name) calls the module's CallMe; path, name, version,
    description, signing_key_id, trusted_comment and sandboxed say what the
    loader knows of it. release(), or leaving a with block, releases it; so
    does garbage collection. Safe to use from any number of threads at once,
    release included: a module released while calls are under way is
    released when the last of them returns, and calls after it raise
    ValueError.
    """

    __slots__ = ("_handle", "_busy", "_owned", "_released", "_path", "_name", "_version", "_description",
                 "_signing_key_id", "_trusted_comment", "_sandboxed", "__weakref__")

    def __init__(self, handle, info):
        self._handle = handle
        # The calls under way, one item each, and the handle while it is
        # still to be released: list.append and list.pop are each one step
        # no other thread can come between, so whichever thread takes the
        # handle out of _owned releases it, once.
        self._busy = []
        self._owned = [handle]
        self._released = False
        self._path = os.fsdecode(info.path or b"")
        self._name = _text(info.name)
        self._version = _text(info.version)
        self._description = _text(info.description)
        self._signing_key_id = _text(info.signing_key_id)
        self._trusted_comment = _text(info.trusted_comment)
        self._sandboxed = bool(info.sandboxed)

    @property
    def path(self):
        """The real absolute path of the file that was checked and loaded."""
        return self._path

    @property
    def name(self):
        """The name the module was built with ('' where none)."""
        return self._name

    @property
    def version(self):
        return self._version

    @property
    def description(self):
        return self._description

    @property
    def signing_key_id(self):
        """The ID of the trusted key that signed it, as minisign prints it;
        '' where it was loaded without trusted keys."""
        return self._signing_key_id

    @property
    def trusted_comment(self):
        """The signature's trusted comment, verified; '' without trusted keys."""
        return self._trusted_comment

    @property
    def sandboxed(self):
        """Whether the module runs in a sandbox helper."""
        return self._sandboxed

    def call_me(self, name):
        """CallMe(name): name as str (encoded as UTF-8) or bytes, the answer
        as str. The answer's bytes are decoded as UTF-8, any byte that is not
        UTF-8 kept as a lone surrogate (errors='surrogateescape'), so that
        answer.encode('utf-8', 'surrogateescape') gives back its bytes, as
        call_me_bytes does. A str name may carry such surrogates too. Raises
        ModuleFailedError where a sandboxed module's helper has failed, in
        this call or before."""
        if isinstance(name, str):
            name = name.encode("utf-8", "surrogateescape")
        elif not isinstance(name, bytes):
            name = bytes(memoryview(name))
        # What _enter and _leave do, written out: this is every greeting's way.
        busy = self._busy
        busy.append(None)
        try:
            if self._released:
                raise ValueError("the module was released")
            answer = Answer()
            reference = byref(answer)
            status = _library.call_me(self._handle, name, c_size_t(len(name)), reference, None)
            if status != 0:
                self._raise_call_failure(status)
            try:
                size = answer.size
                # A short answer's bytes lie within the Answer itself: sliced
                # from a copy of it, cheaper than reading them through ctypes.
                within = answer.data - addressof(answer)
                if 0 <= within <= ANSWER_SIZE - size:
                    said = bytes(answer)[within:within + size]
                else:
                    said = string_at(answer.data, size)
            finally:
                _library.answer_free(reference)
        finally:
            busy.pop()
            if self._released and not busy:
                self._release_handle()
        return said.decode("utf-8", "surrogateescape")

    def call_me_bytes(self, name):
        """CallMe(name): name as bytes or str, the answer as bytes, exactly."""
        return self.call_me(name).encode("utf-8", "surrogateescape")

    def _raise_call_failure(self, status):
        # The call asked for no error, to cost nothing in the common case; a
        # failed module says why through its status.
        if status == _MODULE_FAILED:
            slot, error = _errors.new_error_slot()
            status = _library.module_status(self._handle, error)
            _errors.check(status, slot)
        if status == _RESOURCE:
            raise _errors.failure(status, "out of memory")
        raise _errors.failure(status, f"CallMe failed with status {status}")

    def failure(self):
        """None while the module works; once the helper of a sandboxed module
        has failed, why ("crashed with SIGSEGV in CallMe")."""
        handle = self._enter()
        try:
            slot, error = _errors.new_error_slot()
            if _library.module_status(handle, error) == 0:
                return None
            try:
                return _library.error_message(slot).decode("utf-8", "surrogateescape")
            finally:
                _library.error_free(slot)
        finally:
            self._leave()

    def _enter(self):
        """Counts a use of the handle under way, and returns the handle;
        raises ValueError once the module is released."""
        self._busy.append(None)
        if self._released:
            self._leave()
            raise ValueError("the module was released")
        return self._handle

    def _leave(self):
        """Ends a use; the last use of a released module releases its handle."""
        self._busy.pop()
        if self._released and not self._busy:
            self._release_handle()

    def release(self):
        """Releases the module (with unload_when_released, the last release
        unloads it). Releasing again does nothing."""
        self._released = True
        if not self._busy:
            self._release_handle()

    def _release_handle(self):
        try:
            handle = self._owned.pop()
        except IndexError:
            return
        _library.module_release(handle)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.release()

    def __del__(self):
        if hasattr(self, "_owned"):
            self.release()

    def __repr__(self):
        state = "released" if self._released else ("sandboxed" if self._sandboxed else "loaded")
        return f"<sayhello.Module {self._path!r} {state}>"
