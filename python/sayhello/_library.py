"""The loader library, libsayhello-loader.so.1, and the C interface of its
header sayhello/sayhello.h, declared for ctypes.

The library is found by its soname, as the dynamic loader finds any library
(the system's folders, LD_LIBRARY_PATH), except in a build tree of SayHello:
there the build writes _build_tree.py beside this file, which says where the
tree's own library lies relative to this package.
"""

import ctypes
import os
from ctypes import POINTER, Structure, c_char, c_char_p, c_int, c_size_t, c_uint, c_uint64, c_void_p

SONAME = "libsayhello-loader.so.1"


def _library_path():
    try:
        from . import _build_tree
    except ImportError:
        return SONAME
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), _build_tree.LOADER_LIBRARY)


def _open():
    path = _library_path()
    try:
        library = ctypes.CDLL(path)
    except OSError as error:
        raise ImportError(
            f"sayhello: cannot load the module loader library {path}: {error}; "
            "on Debian, install libsayhello-loader1") from None
    if not hasattr(library, "sayhello_load"):
        raise ImportError(
            f"sayhello: the module loader library {path} has no C interface: it is older than 1.2; "
            "install libsayhello-loader1 1.2 or later")
    return library


class LoadOptions(Structure):
    _fields_ = [
        ("struct_size", c_size_t),
        ("unload_when_released", c_int),
        ("isolate", c_int),
        ("isolation_time_limit_ms", c_uint64),
        ("trusted_key_files", POINTER(c_char_p)),
        ("trusted_key_file_count", c_size_t),
        ("trusted_keys", POINTER(c_char_p)),
        ("trusted_key_count", c_size_t),
        ("sandbox", c_int),
        ("sandbox_load_time_limit_ms", c_uint64),
        ("sandbox_call_time_limit_ms", c_uint64),
        ("sandbox_memory_limit", c_uint64),
        ("sandbox_cpu_time_limit_s", c_uint64),
    ]


class Answer(Structure):
    # sayhello_answer with its storage struct laid out flat: the same bytes,
    # one attribute lookup fewer per field.
    _fields_ = [
        ("data", c_void_p),
        ("size", c_size_t),
        ("block", c_void_p),
        ("bytes", c_char * 40),
    ]


class ModuleInfo(Structure):
    _fields_ = [
        ("struct_size", c_size_t),
        ("path", c_char_p),
        ("name", c_char_p),
        ("version", c_char_p),
        ("description", c_char_p),
        ("signing_key_id", c_char_p),
        ("trusted_comment", c_char_p),
        ("sandboxed", c_int),
    ]


NO_LIMIT = 2**64 - 1  # SAYHELLO_NO_LIMIT

library = _open()


def _declare(name, restype, *argtypes):
    function = getattr(library, name)
    function.restype = restype
    function.argtypes = argtypes
    return function


_ERROR_OUT = POINTER(c_void_p)
error_kind = _declare("sayhello_error_kind", c_int, c_void_p)
error_message = _declare("sayhello_error_message", c_char_p, c_void_p)
error_free = _declare("sayhello_error_free", None, c_void_p)
load = _declare("sayhello_load", c_int, c_char_p, POINTER(LoadOptions), _ERROR_OUT, _ERROR_OUT)
check_module_file = _declare("sayhello_check_module_file", c_int, c_char_p, _ERROR_OUT)
module_release = _declare("sayhello_module_release", None, c_void_p)
module_get_info = _declare("sayhello_module_get_info", c_int, c_void_p, POINTER(ModuleInfo), _ERROR_OUT)
module_status = _declare("sayhello_module_status", c_int, c_void_p, _ERROR_OUT)
answer_free = _declare("sayhello_answer_free", None, POINTER(Answer))
log_set_prefix = _declare("sayhello_log_set_prefix", c_int, c_char_p, c_size_t, _ERROR_OUT)
log_set_flags = _declare("sayhello_log_set_flags", c_int, c_uint, _ERROR_OUT)
log_set_descriptor = _declare("sayhello_log_set_descriptor", c_int, c_int, _ERROR_OUT)
log_discard = _declare("sayhello_log_discard", c_int, _ERROR_OUT)
log_print = _declare("sayhello_log_print", c_int, c_char_p, c_size_t, _ERROR_OUT)

# sayhello_call_me(module, name, size, answer, error), the one call on the
# way of every greeting, goes without argtypes: converting each argument
# through them costs more than the call itself. Its callers pass exactly
# these C types: the module as a c_void_p, the name as bytes, its size as a
# c_size_t, byref(Answer()), and None.
call_me = library.sayhello_call_me
call_me.restype = c_int
