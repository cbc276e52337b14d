"""Load SayHello modules and call them, through the module loader
libsayhello-loader.so.1 and its C interface: the same checks, options and
messages as a C++ host gets.

    import sayhello

    with sayhello.load("/usr/lib/x86_64-linux-gnu/sayhello/plugin.so") as module:
        print(module.call_me("World"))      # logs "hello  World", prints "I am plugin"

load() takes the loader's options as keywords (trusted_keys, sandbox,
isolate, ...); every failure raises LoadError, with a subclass and a kind
(FailureKind) per kind of failure and the loader's message. sayhello.log
configures the process logger the modules write to.
"""

from . import log
from ._errors import (DamagedError, FailureKind, IncompatibleError, InvalidArgumentError, LoadError,
                      ModuleFailedError, NotAModuleError, NotFoundError, NotTrustedError, ResourceError)
from ._module import NO_LIMIT, Module, check_module_file, load

__version__ = "1.2.0"

__all__ = [
    "DamagedError", "FailureKind", "IncompatibleError", "InvalidArgumentError", "LoadError", "Module",
    "ModuleFailedError", "NO_LIMIT", "NotAModuleError", "NotFoundError", "NotTrustedError", "ResourceError",
    "check_module_file", "load", "log",
]
