"""What a call of the greeter costs from Python, through the package sayhello,
with the logger discarding: call_me (str in, str out), call_me_bytes, and
their floor, a ctypes call of a library function that does nothing. Rounds of
each alternate, so that all see the same machine; medians of the time per
call, and of the processor time the thread spent, which a busy machine's
preemptions leave out. With --bench, the C++ call's median from
sayhello-bench's CInterface row is set beside them, as the cost Python adds.

    PYTHONPATH=build/python python3 bench/python_call.py [--bench build/bin/sayhello-bench] [MODULE]
"""

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time

import sayhello
from sayhello import _library

CALLS = 20000
ROUNDS = 31


def measure(calls):
    """Median wall and thread time per call of each callable, in ns."""
    wall = {name: [] for name in calls}
    cpu = {name: [] for name in calls}
    for _ in range(ROUNDS):
        for name, call in calls.items():
            started, started_cpu = time.perf_counter_ns(), time.thread_time_ns()
            for _ in range(CALLS):
                call()
            wall[name].append((time.perf_counter_ns() - started) / CALLS)
            cpu[name].append((time.thread_time_ns() - started_cpu) / CALLS)
    return {name: (statistics.median(wall[name]), statistics.median(cpu[name])) for name in calls}


def cxx_call_ns(bench):
    """The C++ call's median time and processor time per call, from sayhello-bench."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([bench, "--benchmark_filter=CInterface/call-beside-cxx", "--benchmark_repetitions=10",
                        f"--benchmark_out={out.name}", "--benchmark_out_format=json"], check=True,
                       capture_output=True)
        rows = json.load(out)["benchmarks"]
    for row in rows:
        if row.get("aggregate_name") == "median":
            return row["cxx_ns"], row["cxx_cpu_ns"]
    raise RuntimeError("sayhello-bench gave no median")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("module", nargs="?", default="build/lib/sayhello/plugin.so")
    parser.add_argument("--bench", help="sayhello-bench, for the C++ call beside")
    arguments = parser.parse_args()

    sayhello.log.discard()
    module = sayhello.load(arguments.module)
    results = measure({
        "call_me('World')": lambda: module.call_me("World"),
        "call_me_bytes(b'World')": lambda: module.call_me_bytes(b"World"),
        "floor: a ctypes call": lambda: _library.error_kind(None),
    })
    print(f"{'':28} {'ns/call':>9} {'CPU ns/call':>12}")
    for name, (wall, cpu) in results.items():
        print(f"{name:28} {wall:9.0f} {cpu:12.0f}")
    if arguments.bench:
        cxx, cxx_cpu = cxx_call_ns(arguments.bench)
        wall, cpu = results["call_me('World')"]
        print(f"{'C++ CallMe (sayhello-bench)':28} {cxx:9.1f} {cxx_cpu:12.1f}")
        print(f"{'call_me adds to C++':28} {wall - cxx:9.0f} {cpu - cxx_cpu:12.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
