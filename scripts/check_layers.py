#!/usr/bin/env python3
"""Checks the include layering of src/lumora.

The subsystems stack as module < hashing, hashtable < dataset < engine < search, data, graph <
automl: a file may include headers of its own layer and of the layers below it, never of a layer
above. The module entry, which builds every subsystem's bindings, is the one exception.

Usage: check_layers.py [SRC_ROOT]   (default: src/lumora beside this script's folder)
Prints one line per include that points up and exits 1 when there is any.
"""

import pathlib
import re
import sys

# Lower numbers sit lower; folders of one number are one layer.
LAYERS = {
    "module": 0,
    "hashing": 1,
    "hashtable": 1,
    "dataset": 2,
    "engine": 3,
    "search": 4,
    "data": 4,
    "graph": 4,
    "automl": 5,
}
EXCEPTED = {"module/python/Module.cc"}
SUFFIXES = {".h", ".hpp", ".cc", ".cpp", ".in"}
INCLUDE = re.compile(r'\s*#\s*include\s*[<"]lumora/([^/">]+)/')


def violations(root):
    """The upward includes under `root` (a src/lumora folder), as printable lines, in path order."""
    root = pathlib.Path(root)
    found = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in SUFFIXES or not path.is_file():
            continue
        rel = path.relative_to(root)
        if rel.as_posix() in EXCEPTED or len(rel.parts) < 2:
            continue
        folder = rel.parts[0]
        if folder not in LAYERS:
            found.append(f"{path}: folder '{folder}' has no layer; add it to {__file__}")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if target not in LAYERS:
                found.append(f"{path}:{number}: includes folder '{target}', which has no layer: "
                             f"{line.strip()}")
            elif LAYERS[target] > LAYERS[folder]:
                found.append(f"{path}:{number}: {folder} includes {target}, a higher layer: "
                             f"{line.strip()}")
    return found


def main(argv):
    default = pathlib.Path(__file__).resolve().parent.parent / "src" / "lumora"
    root = pathlib.Path(argv[1]) if len(argv) > 1 else default
    if not root.is_dir():
        print(f"check_layers: {root} is not a folder", file=sys.stderr)
        return 2
    found = violations(root)
    for line in found:
        print(line)
    if found:
        print(f"check_layers: {len(found)} include(s) point up", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
