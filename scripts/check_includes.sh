#!/usr/bin/env bash
# Refuses an include that runs back up the layers of src/:
#   app -> ui -> core -> utils -> platform -> base
# A file may include its own layer and the layers to its right, never one to
# its left. Inside core/, the areas (core/ai, core/capture, ...) are ranked as
# well, so that no two areas include each other. Usage: check_includes.sh
# [source folder, default src/]
set -euo pipefail
src="${1:-$(dirname "$0")/../src}"
cd "$src"

# The areas of core/, one rank a line, from the bottom. An area includes only
# areas on lower lines: never one on its own line or above. A new area goes on
# the lowest line above every area it includes.
core_ranks='
1 account child_io streamdeck tray
2 jobs prompts relay
3 dictation documents member prompt_sync updates
4 assistant hotkeys hub prompt_compare status
5 applocation cleanup records
6 ai
7 assistant_runner capture
8 inbox medication residents
'

{ grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[A-Za-z0-9_]+/' \
      --include='*.h' --include='*.cpp' --include='*.h.in' . || true; } |
awk -v core_ranks="$core_ranks" '
BEGIN {
    rank["app"] = 6; rank["ui"] = 5; rank["core"] = 4
    rank["utils"] = 3; rank["platform"] = 2; rank["base"] = 1
    lines = split(core_ranks, line, "\n")
    for (i = 1; i <= lines; i++) {
        words = split(line[i], word, " ")
        for (j = 2; j <= words; j++)
            area_rank[word[j]] = word[1] + 0
    }
    status = 0
}
# The area of a path below core/ ("ai" for "ai/ai_client.h"); unknown areas are
# reported once each.
function core_area(path, file,    area) {
    area = path; sub(/\/.*/, "", area)
    if (!(area in area_rank)) {
        if (!(area in reported))
            printf "unknown area of core \"%s\" (add it to the ranks in scripts/check_includes.sh): %s\n", area, file > "/dev/stderr"
        reported[area] = 1
        status = 1
        return ""
    }
    return area
}
{
    # ./<layer>/<file>:<line>:#include "<layer>/..."
    split($0, part, ":")
    file = part[1]; sub(/^\.\//, "", file)
    number = part[2]
    text = substr($0, length(part[1]) + length(part[2]) + 3)
    from = file; sub(/\/.*/, "", from)
    target = text; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)
    to = target; sub(/\/.*/, "", to)
    if (!(from in rank)) {
        printf "unknown layer \"%s\" (add it to scripts/check_includes.sh): %s\n", from, file > "/dev/stderr"
        status = 1
    } else if ((to in rank) && rank[to] > rank[from]) {
        printf "include runs back up (%s -> %s): %s:%s: %s\n", from, to, file, number, text > "/dev/stderr"
        status = 1
    } else if (from == "core") {
        from_area = file; sub(/^core\//, "", from_area)
        from_area = core_area(from_area, file)
        if (to == "core" && from_area != "") {
            to_area = target; sub(/^core\//, "", to_area)
            to_area = core_area(to_area, file)
            if (to_area != "" && to_area != from_area && area_rank[to_area] >= area_rank[from_area]) {
                printf "include against the ranks of core (%s %d -> %s %d): %s:%s: %s\n",
                       from_area, area_rank[from_area], to_area, area_rank[to_area], file, number, text > "/dev/stderr"
                status = 1
            }
        }
    }
}
END {
    if (status == 0)
        print "includes run one way: app -> ui -> core -> utils -> platform -> base, and down the ranks of core"
    exit status
}'
