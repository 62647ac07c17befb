#!/usr/bin/env python3
"""Keeps the source folders a house whose dependencies run one way.

Each row may include only folders on rows below it (and its own folder); src/main.cpp sits on
top of everything. Usage: layering.py SRC_DIR. Prints every include that breaks the rule and
exits 1 when there is one.
"""
import pathlib
import re
import sys

ROWS = [
    ["app"],
    ["account", "connection", "update", "report"],
    ["service", "sysproxy"],
    ["core", "conflicts", "install"],
    ["state", "api"],
    ["platform"],
    ["util"],
]
ROW_OF = {folder: row for row, folders in enumerate(ROWS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')


def main(src):
    src = pathlib.Path(src)
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        relative = path.relative_to(src)
        if len(relative.parts) == 1:
            continue  # main.cpp: the top floor may include anything
        folder = relative.parts[0]
        if folder not in ROW_OF:
            problems.append(f"{relative}: folder {folder}/ has no row in the layering")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or match.group(1) == folder:
                continue
            target = match.group(1)
            if target not in ROW_OF:
                continue  # generated headers and the like
            if ROW_OF[target] <= ROW_OF[folder]:
                problems.append(f"{relative}:{number}: {folder}/ may not include {target}/ (same row or above)")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "src"))
