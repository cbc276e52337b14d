"""A host in Python: it sets its prefix on the process logger, loads a module
through the loader and calls CallMe for each name; a module it cannot load is
reported with the loader's message and the kind of failure.

    python3 greet.py [MODULE [NAME...]]   (default: the installed greeter module, "World")
"""

import sys

import sayhello


def main(argv):
    path = argv[1] if len(argv) > 1 else "/usr/lib/x86_64-linux-gnu/sayhello/plugin.so"
    names = argv[2:] or ["World"]
    sayhello.log.set_prefix("[python host] ")
    try:
        module = sayhello.load(path)
    except sayhello.LoadError as error:
        print(f"greet.py: {type(error).__name__}: {error}", file=sys.stderr)
        return 1
    with module:
        for name in names:
            print(module.call_me(name))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
