#!/usr/bin/env python3
"""Holds the core's layering: every `#include "..."` in core/ points to a file of the same layer or
one below it, and the includes close no circle. A file that no layer names fails too, so that a new
file is placed on purpose. docs/core.md shows the same table.

    include_layers.py CORE_DIR     checks the tree, prints each problem, exits 1 on any
    include_layers.py --self-test  shows that the check catches a circle, an upward include and an
                                   unplaced file, and passes a clean tree
"""
import os
import re
import sys
import tempfile

# Bottom layer first. A file may include files of its own layer and of the layers before it.
LAYERS = [
    ("codec", ["codec.h", "codec.cpp", "clock.h", "clock.cpp", "process.h", "process.cpp"]),
    ("signals", ["signals.h", "signals.cpp"]),
    ("operations", ["operations.h", "operations.cpp", "module_policy.h", "module_policy.cpp",
                    "alarm_timer.h", "alarm_timer.cpp"]),
    ("engine", ["transport.h", "transport.cpp", "exchange_engine.h", "exchange.cpp"]),
    ("carriers", ["device_sharing.h", "device_sharing.cpp", "serial_line.h", "serial_line.cpp",
                  "network.h", "network.cpp"]),
    ("opening", ["opening.h", "opening.cpp"]),
    ("reconnect", ["reconnect.h", "reconnect.cpp"]),
    ("public", ["exchange.h"]),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def includes_of(core_dir):
    """{file name: [included names]} for every C++ source and header in core_dir."""
    found = {}
    for name in sorted(os.listdir(core_dir)):
        if name.endswith((".h", ".cpp")):
            with open(os.path.join(core_dir, name), encoding="utf-8") as source:
                found[name] = INCLUDE.findall(source.read())
    return found


def circles(graph):
    """The include circles, each as a list of files from one file back to itself."""
    found = []
    state = {}  # file -> "open" while on the current path, "done" once all below it were seen
    path = []

    def visit(name):
        state[name] = "open"
        path.append(name)
        for target in graph.get(name, []):
            if state.get(target) == "open":
                found.append(path[path.index(target):] + [target])
            elif target in graph and target not in state:
                visit(target)
        path.pop()
        state[name] = "done"

    for name in graph:
        if name not in state:
            visit(name)
    return found


def check(core_dir, layers=LAYERS):
    layer_of = {}
    for rank, (layer, files) in enumerate(layers):
        for name in files:
            layer_of[name] = (rank, layer)
    graph = includes_of(core_dir)
    problems = []
    for name, targets in graph.items():
        if name not in layer_of:
            problems.append(f"{name}: in no layer; place it in the table of {os.path.basename(__file__)}")
            continue
        rank, layer = layer_of[name]
        for target in targets:
            if target not in graph:
                problems.append(f"{name}: includes \"{target}\", which is no file of the core")
            elif target in layer_of and layer_of[target][0] > rank:
                problems.append(f"{name} ({layer}) includes {target} ({layer_of[target][1]}): points up")
    for circle in circles(graph):
        problems.append("include circle: " + " -> ".join(circle))
    return problems


def self_test():
    layers = [("low", ["a.h", "a.cpp"]), ("high", ["b.h", "b.cpp"])]
    trees = [
        ("clean", {"a.h": "", "a.cpp": '#include "a.h"\n', "b.h": '#include "a.h"\n',
                   "b.cpp": '#include "b.h"\n#include "a.h"\n'}, None),
        ("upward", {"a.h": "", "a.cpp": '#include "a.h"\n#include "b.h"\n', "b.h": ""},
         "a.cpp (low) includes b.h (high): points up"),
        ("circle", {"a.h": "", "b.h": '#include "b.cpp"\n', "b.cpp": '  #  include "b.h"\n'},
         "include circle: b.cpp -> b.h -> b.cpp"),
        ("unplaced", {"a.h": "", "c.h": '#include "a.h"\n'}, "c.h: in no layer"),
        ("missing", {"a.h": '#include "gone.h"\n'}, 'a.h: includes "gone.h", which is no file of the core'),
    ]
    failed = 0
    for title, files, expected in trees:
        with tempfile.TemporaryDirectory() as tree:
            for name, text in files.items():
                with open(os.path.join(tree, name), "w", encoding="utf-8") as out:
                    out.write(text)
            problems = check(tree, layers)
        if expected is None and problems:
            print(f"self-test {title}: expected no problem, got {problems}")
            failed += 1
        elif expected is not None and not any(p.startswith(expected) for p in problems):
            print(f"self-test {title}: expected '{expected}', got {problems}")
            failed += 1
    print(f"self-test: {len(trees) - failed} of {len(trees)} trees judged as expected")
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(argv[1])
    for problem in problems:
        print(problem)
    if not problems:
        print(f"core includes: {sum(len(files) for _, files in LAYERS)} files in {len(LAYERS)} layers, "
              "every include points down or sideways, no circle")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
