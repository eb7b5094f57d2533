#!/usr/bin/env python3
"""Checks the house rules that a reading of the includes can hold:

- a file includes only headers of its own layer and of the layers that its
  layer's row of the table in docs/architecture.md names;
- an include of ours names its folder from the project's root;
- no operating-system #if above platform/ (and the POSIX-only simulator).

    check_layers.py [--root DIR] [--table FILE]

Prints each breach as FILE:LINE: what, and exits 1 when there is any.
"""
import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
# Folders beside the product: they may include any layer and are not read.
BESIDE = ("tests/", "examples/", "build/", "docs/", "scripts/", "cmake/", ".git/")
# Layers where an operating-system #if is in its place.
OS_LAYERS = ("platform/posix/", "platform/windows/", "platform/webserial/", "platform/", "sim/host/", "sim/live/")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
OS_IF = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif)\b.*\b(_WIN32|_WIN64|__linux__|__APPLE__|__MACH__|"
                   r"_MSC_VER|__MINGW32__|__MINGW64__|__unix__|__FreeBSD__|__CYGWIN__|__EMSCRIPTEN__)\b")


def read_table(path):
    """The layers as {folder: set of folders it may include}, from the table
    between the markers of the architecture document."""
    text = open(path, encoding="utf-8").read()
    match = re.search(r"<!-- layers: begin -->(.*?)<!-- layers: end -->", text, re.S)
    if not match:
        sys.exit(f"{path}: no table between <!-- layers: begin --> and <!-- layers: end -->")
    layers = {}
    for line in match.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3:
            continue
        folders = re.findall(r"`([^`]+/)`", cells[1])
        if len(folders) != 1:
            continue
        layers[folders[0]] = set(re.findall(r"`([^`]+/)`", cells[2]))
    if not layers:
        sys.exit(f"{path}: the layer table has no rows")
    return layers


def layer_of(path, layers):
    """The most specific layer folder that holds path, or None."""
    best = None
    for folder in layers:
        if path.startswith(folder) and (best is None or len(folder) > len(best)):
            best = folder
    return best


def check(root, layers):
    breaches = []
    for top, dirs, files in os.walk(root):
        rel_top = os.path.relpath(top, root).replace(os.sep, "/")
        rel_top = "" if rel_top == "." else rel_top + "/"
        dirs[:] = sorted(d for d in dirs if not (rel_top + d + "/").startswith(BESIDE))
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            rel = rel_top + name
            own = layer_of(rel, layers)
            if own is None:
                continue
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as source:
                for number, line in enumerate(source, 1):
                    where = f"{rel}:{number}"
                    if own not in OS_LAYERS and OS_IF.match(line):
                        breaches.append(f"{where}: an operating-system #if outside platform/ ({line.strip()})")
                    include = INCLUDE.match(line)
                    if not include:
                        continue
                    target = include.group(1)
                    if target.startswith(("tests/", "unit/", "support/")):
                        breaches.append(f"{where}: {own} includes test code ({target})")
                        continue
                    beside = os.path.normpath(os.path.join(rel_top, target)).replace(os.sep, "/")
                    if "/" not in target and os.path.exists(os.path.join(root, beside)):
                        target = beside  # a header beside the file: its own folder
                    theirs = layer_of(target, layers)
                    if theirs is None:
                        breaches.append(f'{where}: "{target}" does not name its folder from the root')
                    elif theirs != own and theirs not in layers[own]:
                        allowed = " ".join(sorted(layers[own])) or "nothing of ours"
                        breaches.append(f"{where}: {own} may not include {theirs} ({target}); it may include {allowed}")
    return breaches


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.normpath(os.path.join(here, "..", "..")))
    parser.add_argument("--table")
    args = parser.parse_args()
    table = args.table or os.path.join(args.root, "docs", "architecture.md")
    layers = read_table(table)
    breaches = check(args.root, layers)
    for breach in breaches:
        print(breach)
    if breaches:
        print(f"{len(breaches)} breach(es) of the layer rules in {table}")
        return 1
    print(f"layers: {len(layers)} rows of {table} hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
