#!/usr/bin/env bash
# clang-tidy (the checks of .clang-tidy) over every source file of ours in one
# or more compilation databases, N files at once; fails on any finding.
#
#   scripts/lib/tidy.sh [-j N] BUILD/compile_commands.json...
#
# A file is checked once, with the first database that has it. A database of a
# cross build (build/mingw) is checked for the target its compiler makes, with
# that compiler's C++ library headers.
set -euo pipefail
jobs=$(nproc 2>/dev/null || echo 2)
if [ "${1:-}" = -j ]; then jobs=$2; shift 2; fi
[ $# -ge 1 ] || { echo "usage: tidy.sh [-j N] COMPILE_COMMANDS.json..." >&2; exit 2; }
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-tidy.XXXXXX")
trap 'rm -rf "$work"' EXIT

# x86_64-pc-linux-gnu and x86_64-linux-gnu are one target: leave out the vendor.
machine() { "$1" -dumpmachine 2>/dev/null | sed 's/-\(pc\|unknown\)-/-/'; }
native=$(machine clang++)
seen=$work/seen
: >"$seen"
status=0
for db in "$@"; do
  dir=$(cd "$(dirname "$db")" && pwd)
  # Our own sources (under the source tree, not under build/), and the compiler.
  python3 - "$db" "$root" "$seen" >"$work/files" <<'PY'
import json, os, sys
db, root, seen = sys.argv[1], sys.argv[2], set(open(sys.argv[3]).read().split())
out = []
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(root + "/") and not path.startswith(root + "/build/") and path not in seen:
        out.append(path)
        seen.add(path)
for path in sorted(set(out)):
    print(path)
PY
  cat "$work/files" >>"$seen"
  [ -s "$work/files" ] || continue
  compiler=$(python3 -c 'import json,shlex,sys; e=json.load(open(sys.argv[1]))[0]; print(e.get("arguments") and e["arguments"][0] or shlex.split(e["command"])[0])' "$db")
  if ! command -v "$compiler" >/dev/null; then
    echo "clang-tidy: $compiler missing, $db left out"
    continue
  fi
  target=$(machine "$compiler")
  extra=()
  if [ "$target" != "$native" ]; then
    extra+=("--extra-arg=--target=$target")
    while read -r include; do
      extra+=("--extra-arg=-isystem$include")
    done < <("$compiler" -xc++ -E -v /dev/null 2>&1 >/dev/null | sed -n 's|^ \(/.*/include/c++.*\)$|\1|p')
  fi
  echo "clang-tidy: $(wc -l <"$work/files") files of $db ($target), $jobs at once"
  # A GCC-only warning option of ours (-Wno-maybe-uninitialized, for Beast)
  # is no finding: clang is told to pass over options it does not know.
  # Each file's findings come out in one piece, without clang-tidy's counts
  # of the warnings it hid (in system headers).
  # C sources (the preload library) keep C's lower_case names: the naming
  # check is for C++ only.
  # shellcheck disable=SC2016
  xargs -a "$work/files" -P "$jobs" -n 1 sh -c '
    eval "file=\${$#}"
    case $file in *.c) set -- --checks=-readability-identifier-naming "$@" ;; esac
    out=$(clang-tidy "$@" 2>&1) && status=0 || status=$?
    [ -z "$out" ] || printf "%s\n" "$out" | grep -v -E "^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$" || true
    exit "$status"' tidy -p "$dir" --quiet --warnings-as-errors='*' --extra-arg=-Wno-unknown-warning-option "${extra[@]}" || status=1
done
if [ "$status" = 0 ]; then echo "clang-tidy: clean"; else echo "clang-tidy: findings above"; fi
exit "$status"
