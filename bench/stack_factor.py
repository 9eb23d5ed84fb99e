#!/usr/bin/env python3
"""How much larger the firmware's stack frames are on this host than on the
chip: the factor behind the stack figures of the simulator (its RTOS port,
lib/rtos/port/sim/port.cpp).

Compiles every firmware source of a build twice, with the build's own flags
and for the Cortex-M4 (arm-none-eabi-g++, -O2, hard float), both with
-fcallgraph-info=su, and compares:
- each function's own frame;
- the deepest path of direct calls below each thread's entry function (a
  thread's stack holds one such path at a time).

Needs the cross compiler (Debian: gcc-arm-none-eabi and
libstdc++-arm-none-eabi-newlib); says so and ends otherwise.

    bench/stack_factor.py [build directory, default build/default]
"""
import json
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ARM = ["arm-none-eabi-g++", "-mcpu=cortex-m4", "-mthumb", "-mfloat-abi=hard", "-mfpu=fpv4-sp-d16", "-O2",
       "-std=c++20", "-fno-exceptions", "-fno-rtti"]
NODE = re.compile(r'node: \{ title: "([^"]*)" label: "([^"]*)"')
EDGE = re.compile(r'edge: \{ sourcename: "([^"]*)" targetname: "([^"]*)"')
THREAD_ENTRY = re.compile(r"(_srv|_thread|_worker|cli_command_\w+|thread_body|_on_system_start|init_task)\(")


def firmware(entry):
    path = os.path.relpath(entry["file"], ROOT)
    return not path.startswith(("tests/", "bench/", "sim/", "host/", "build/")) and "/port/" not in path


def load(graph_files):
    """Frames and direct calls, keyed by the function's signature (the same
    text on both targets, unlike the mangled names)."""
    frame, calls = {}, {}
    for path in graph_files:
        names = {}
        with open(path) as f:
            for line in f:
                node = NODE.search(line)
                if node:
                    label = node.group(2)
                    names[node.group(1)] = label.split("\\n")[0]
                    size = re.search(r"(\d+) bytes", label)
                    if size:
                        frame[names[node.group(1)]] = int(size.group(1))
                    continue
                edge = EDGE.search(line)
                if edge:
                    calls.setdefault(names[edge.group(1)], set()).add(edge.group(2))
        for caller in calls:
            calls[caller] = {names.get(c, c) for c in calls[caller]}
    return frame, calls


def deepest(graph):
    frame, calls = graph
    memo = {}

    def depth(name, seen):
        if name in memo:
            return memo[name]
        if name in seen:
            return 0  # recursion: counted once
        below = [depth(c, seen | {name}) for c in calls.get(name, ())]
        memo[name] = frame.get(name, 0) + max(below, default=0)
        return memo[name]

    return lambda name: depth(name, frozenset())


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default")
    if shutil.which(ARM[0]) is None:
        print("stack_factor: needs arm-none-eabi-g++ (Debian: gcc-arm-none-eabi libstdc++-arm-none-eabi-newlib)")
        return 0
    sources = [e for e in json.load(open(os.path.join(build, "compile_commands.json"))) if firmware(e)]
    host_graphs, arm_graphs = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for i, entry in enumerate(sources):
            args = [a for a in shlex.split(entry["command"]) if a != "-Werror"]
            args[args.index("-o") + 1] = f"{tmp}/h{i}.o"
            includes = [a for a in args if a.startswith(("-I", "-D")) or a == "-include" or a.endswith("_prelude.h")]
            arm = ARM + includes + ["-c", entry["file"], "-o", f"{tmp}/a{i}.o"]
            ok = True
            for command in (args + ["-fcallgraph-info=su"], arm + ["-fcallgraph-info=su"]):
                if subprocess.run(command, cwd=entry["directory"], capture_output=True).returncode != 0:
                    print(f"  skipped (does not compile for both): {os.path.relpath(entry['file'], ROOT)}")
                    ok = False
                    break
            if ok:
                host_graphs.append(f"{tmp}/h{i}.ci")
                arm_graphs.append(f"{tmp}/a{i}.ci")
        host, arm = load(host_graphs), load(arm_graphs)
    both = [n for n in host[0] if n in arm[0] and arm[0][n] > 0]
    ratios = [host[0][n] / arm[0][n] for n in both]
    print(f"{len(host_graphs)} sources, {len(both)} functions on both targets")
    print(f"own frames: median ratio {statistics.median(ratios):.2f}, "
          f"all frames {sum(host[0][n] for n in both) / sum(arm[0][n] for n in both):.2f}")
    host_depth, arm_depth = deepest(host), deepest(arm)
    rows = [(n, host_depth(n), arm_depth(n)) for n in sorted(both) if THREAD_ENTRY.search(n)]
    print(f"{'host':>6} {'chip':>6} {'ratio':>5}  deepest direct-call path below")
    for name, h, a in rows:
        print(f"{h:6d} {a:6d} {h / a:5.2f}  {name[:80]}")
    print(f"thread entry paths: median ratio {statistics.median(h / a for _, h, a in rows):.2f}, "
          f"all {sum(h for _, h, _ in rows) / sum(a for _, _, a in rows):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
