#!/usr/bin/env bash
# clang-tidy (checks in .clang-tidy) over every source file of ours in a
# compilation database, JOBS files at once; fails on any finding.
#
#   scripts/lib/tidy.sh BUILD/compile_commands.json [JOBS]
set -euo pipefail
db=$1
jobs=${2:-$(nproc 2>/dev/null || echo 2)}
root=$(cd "$(dirname "$0")/../.." && pwd)

# Our own sources: those under the source tree but not under build/.
python3 - "$db" "$root" <<'PY' | sort -u >"${db%/*}/tidy-files.txt"
import json, os, sys
db, root = sys.argv[1], sys.argv[2]
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(root + "/") and not path.startswith(root + "/build/"):
        print(path)
PY

count=$(wc -l <"${db%/*}/tidy-files.txt")
echo "clang-tidy: $count files, $jobs at once"
# Each file's findings come out in one piece: clang-tidy writes them when done.
# Its counts of the warnings it hid (in system headers, say) are left out.
out=${db%/*}/tidy-output.txt
status=0
xargs -a "${db%/*}/tidy-files.txt" -P "$jobs" -n 1 \
  clang-tidy -p "${db%/*}" --quiet --warnings-as-errors='*' >"$out" 2>&1 || status=$?
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$out" || true
if [ "$status" = 0 ]; then echo "clang-tidy: clean"; else echo "clang-tidy: findings above"; fi
exit "$status"
