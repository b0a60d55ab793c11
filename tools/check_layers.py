#!/usr/bin/env python3
"""No include runs from a lower layer of the driver to a higher one.

    check_layers.py SOURCE_DIR

Every #include "folder/..." in the C and C++ files of the source folders is
checked against the layer table below (the README's layer order): a file may
include its own folder and any folder of a lower layer; two folders of one
layer do not include each other. Tests, benchmarks, tools and examples may
include anything. A source folder missing from the table is an error too, so
that a new folder gets its place. Prints every offending line; exit status 1
when there is one.
"""

import os
import re
import sys

# Higher numbers sit higher; a folder includes only lower numbers (and itself).
LAYERS = {
    "library": 10,   # the top: exports and node registration
    "host": 10,      # vacq, the host application stand-in (a program of its own)
    "extender": 9,   # builds on the IP camera connector and the socket library
    "ipcamera": 8,
    "directshow": 8,
    "sinks": 7,
    "stamps": 6,
    "net": 5,
    "driver": 4,
    "ffmpeg": 3,
    "resources": 2,
    "quorapi": 1,
    "platform": 0,
    "include": -1,   # the public C header: anyone may include it
}
# Include roots that are not folders of the tree's top.
ALIASES = {"video_acquisition": "include"}
# Folders whose files may include anything.
FREE = {"tests", "bench", "tools", "examples", "cmake", "docs"}
SOURCE = re.compile(r"\.(c|cc|cpp|h|hpp|in)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_.]+)/')


def main(root):
    problems = []
    for top in sorted(os.listdir(root)):
        path = os.path.join(root, top)
        if not os.path.isdir(path) or top.startswith(".") or top.startswith("build") or top in FREE:
            continue
        files = [os.path.join(d, f) for d, _, fs in os.walk(path) for f in fs if SOURCE.search(f)]
        if not files:
            continue
        if top not in LAYERS:
            problems.append("%s/: a source folder without a layer in tools/check_layers.py" % top)
            continue
        for name in sorted(files):
            with open(name, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = ALIASES.get(m.group(1), m.group(1))
                    if target == top or target not in LAYERS:
                        continue
                    if LAYERS[target] >= LAYERS[top]:
                        problems.append("%s:%d: %s (layer %d) includes %s (layer %d): %s"
                                        % (os.path.relpath(name, root), number, top, LAYERS[top],
                                           target, LAYERS[target], line.strip()))
    for p in problems:
        print(p)
    if problems:
        print("%d include(s) against the layer order" % len(problems))
        return 1
    print("every include runs downwards")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
