#!/usr/bin/env bash
# Refuses an include that runs back up the layers of src/:
#   app -> ui -> core -> utils -> platform -> base
# A file may include its own layer and the layers to its right, never one to
# its left. Inside core/ and ui/, the areas (core/ai, ui/prompts, ...) are
# ranked as well, so that no two areas include each other. Usage:
# check_includes.sh [source folder, default src/]
set -euo pipefail
src="${1:-$(dirname "$0")/../src}"
cd "$src"

# The areas of core/ and of ui/, one rank a line, from the bottom. An area
# includes only areas of its layer on lower lines: never one on its own line
# or above. A new area goes on the lowest line above every area it includes.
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
ui_ranks='
1 toolkit
2 badge capture cleanup history medication picker prompt_compare prompt_forms service_pages settings tray
3 assistant dictation
4 prompts
5 main_window
'

{ grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[A-Za-z0-9_]+/' \
      --include='*.h' --include='*.cpp' --include='*.h.in' . || true; } |
awk -v core_ranks="$core_ranks" -v ui_ranks="$ui_ranks" '
# Reads one rank table into area_rank[layer, area].
function read_ranks(layer, table,    lines, line, i, words, word, j) {
    lines = split(table, line, "\n")
    for (i = 1; i <= lines; i++) {
        words = split(line[i], word, " ")
        for (j = 2; j <= words; j++)
            area_rank[layer, word[j]] = word[1] + 0
    }
    ranked[layer] = 1
}
BEGIN {
    rank["app"] = 6; rank["ui"] = 5; rank["core"] = 4
    rank["utils"] = 3; rank["platform"] = 2; rank["base"] = 1
    read_ranks("core", core_ranks)
    read_ranks("ui", ui_ranks)
    status = 0
}
# The area of a path below a ranked layer ("ai" for "core/ai/ai_client.h");
# unknown areas are reported once each.
function layer_area(layer, path, file,    area) {
    area = path; sub("^" layer "/", "", area); sub(/\/.*/, "", area)
    if (!((layer, area) in area_rank)) {
        if (!((layer, area) in reported))
            printf "unknown area of %s \"%s\" (add it to the ranks in scripts/check_includes.sh): %s\n", layer, area, file > "/dev/stderr"
        reported[layer, area] = 1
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
    } else if (from in ranked) {
        from_area = layer_area(from, file, file)
        if (to == from && from_area != "") {
            to_area = layer_area(from, target, file)
            if (to_area != "" && to_area != from_area && area_rank[from, to_area] >= area_rank[from, from_area]) {
                printf "include against the ranks of %s (%s %d -> %s %d): %s:%s: %s\n", from,
                       from_area, area_rank[from, from_area], to_area, area_rank[from, to_area], file, number, text > "/dev/stderr"
                status = 1
            }
        }
    }
}
END {
    if (status == 0)
        print "includes run one way: app -> ui -> core -> utils -> platform -> base, and down the ranks of core and ui"
    exit status
}'
