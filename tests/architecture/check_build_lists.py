#!/usr/bin/env python3
"""Checks that the build names its files:

- no file(GLOB ...) in our CMake files: each target names its sources, so a
  file is added to the build on purpose, and a stray one in a folder does
  not change what is built;
- each .c/.cpp file is named in a CMake file of its folder or of a folder
  above it, so that a new file (a test above all) is never left out unseen.

    check_build_lists.py [--root DIR]

Prints each finding as FILE[:LINE]: what, and exits 1 when there is any.
"""
import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cpp")
# Not ours, not built, or the small houses of these checks.
SKIPPED = ("build/", ".git/", "tests/architecture/fixture/", "tests/architecture/lists-fixture/")
GLOB = re.compile(r"\bfile\s*\(\s*GLOB", re.I)


def is_cmake(name):
    return name == "CMakeLists.txt" or name.endswith(".cmake")


def walk(root):
    """(folder relative to root with a trailing / or "", file names) of each folder not skipped."""
    for top, dirs, files in os.walk(root):
        rel = os.path.relpath(top, root).replace(os.sep, "/")
        rel = "" if rel == "." else rel + "/"
        dirs[:] = sorted(d for d in dirs if not (rel + d + "/").startswith(SKIPPED))
        yield rel, sorted(files)


def check(root):
    findings = []
    cmake_text = {}  # folder -> the text of its CMake files
    sources = []
    for folder, files in walk(root):
        for name in files:
            if is_cmake(name):
                with open(os.path.join(root, folder, name), encoding="utf-8") as cmake:
                    text = cmake.read()
                cmake_text[folder] = cmake_text.get(folder, "") + text + "\n"
                for number, line in enumerate(text.splitlines(), 1):
                    if GLOB.search(line.split("#", 1)[0]):
                        findings.append(f"{folder}{name}:{number}: file(GLOB) where the files should be named "
                                        f"({line.strip()})")
            elif name.endswith(SOURCE_SUFFIXES):
                sources.append((folder, name))
    for folder, name in sources:
        # The name as a word of its own: after a space, a slash, a bracket or a quote.
        named = re.compile(r'(^|[\s/("])' + re.escape(name) + r'($|[\s)"])', re.M)
        above = folder
        while True:
            if named.search(cmake_text.get(above, "")):
                break
            if not above:
                findings.append(f"{folder}{name}: named in no CMake file of its folder or above, so never built")
                break
            above = above[:-1].rsplit("/", 1)[0] + "/" if "/" in above[:-1] else ""
    return findings


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.normpath(os.path.join(here, "..", "..")))
    args = parser.parse_args()
    findings = check(args.root)
    for finding in findings:
        print(finding)
    if findings:
        print(f"{len(findings)} finding(s) in the build's lists of files under {args.root}")
        return 1
    print(f"build lists: every source under {args.root} is named, no file(GLOB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
