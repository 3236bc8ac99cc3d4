#!/usr/bin/env bash
# Refuses an include that runs back up the layers of src/:
#   app -> ui -> core -> utils -> platform -> base
# A file may include its own layer and the layers to its right, never one to
# its left. The areas of one layer (core/ai, core/capture, ...) may include
# each other. Usage: check_includes.sh [source folder, default src/]
set -euo pipefail
src="${1:-$(dirname "$0")/../src}"
cd "$src"

{ grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[A-Za-z0-9_]+/' \
      --include='*.h' --include='*.cpp' --include='*.h.in' . || true; } |
awk '
BEGIN {
    rank["app"] = 6; rank["ui"] = 5; rank["core"] = 4
    rank["utils"] = 3; rank["platform"] = 2; rank["base"] = 1
    status = 0
}
{
    # ./<layer>/<file>:<line>:#include "<layer>/..."
    split($0, part, ":")
    file = part[1]; sub(/^\.\//, "", file)
    number = part[2]
    text = substr($0, length(part[1]) + length(part[2]) + 3)
    from = file; sub(/\/.*/, "", from)
    to = text; sub(/^[^"]*"/, "", to); sub(/\/.*/, "", to)
    if (!(from in rank)) {
        printf "unknown layer \"%s\" (add it to scripts/check_includes.sh): %s\n", from, file > "/dev/stderr"
        status = 1
    } else if ((to in rank) && rank[to] > rank[from]) {
        printf "include runs back up (%s -> %s): %s:%s: %s\n", from, to, file, number, text > "/dev/stderr"
        status = 1
    }
}
END {
    if (status == 0)
        print "includes run one way: app -> ui -> core -> utils -> platform -> base"
    exit status
}'
