#!/usr/bin/env bash
# Refuses an include that runs back up the layers of src/:
#   app -> ui -> core -> utils -> platform -> base
# A file may include its own layer and the layers to its right, never one to
# its left. Inside core/ and ui/, the areas (core/ai, ui/prompts, ...) are
# ranked as well, so that no two areas include each other. The modules of
# utils/ (a header and its .cpp; a header the first include block of a .cpp
# names is part of that .cpp's module) include each other in no cycle. Usage:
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
    if (from == "utils" && to == "utils")
        note_utils_include(file, number, target)
}
# The module of a file of utils/: its name without the extension.
function module_name(path,    name) {
    name = path; sub(/.*\//, "", name); sub(/\.h\.in$|\.h$|\.cpp$/, "", name)
    return name
}
# The line of the first blank line of a file: its own headers come before it.
function own_block_end(path,    line, n) {
    if (path in block_end)
        return block_end[path]
    n = 0
    while ((getline line < path) > 0) {
        n++
        if (line ~ /^[[:space:]]*$/)
            break
    }
    close(path)
    block_end[path] = n
    return n
}
function note_utils_include(file, number, target) {
    edges++
    edge_file[edges] = file; edge_line[edges] = number; edge_target[edges] = target
    if (file ~ /\.cpp$/ && number + 0 < own_block_end(file))
        owner[module_name(target)] = module_name(file)
}
function module_of(path,    name) {
    name = module_name(path)
    return (name in owner) ? owner[name] : name
}
# Depth-first walk; a module met again while still on the path closes a cycle.
function visit(m,    i, n, next_m, k, text) {
    state[m] = 1
    path_len++; path_mod[path_len] = m
    n = out_count[m]
    for (i = 1; i <= n; i++) {
        next_m = out_to[m, i]
        if (state[next_m] == 1) {
            text = ""
            for (k = 1; k <= path_len; k++)
                if (text != "" || path_mod[k] == next_m)
                    text = text path_mod[k] " -> "
            printf "module cycle inside utils: %s%s (%s)\n", text, next_m, out_where[m, i] > "/dev/stderr"
            status = 1
        } else if (state[next_m] == 0) {
            visit(next_m)
        }
    }
    path_len--
    state[m] = 2
}
END {
    for (e = 1; e <= edges; e++) {
        a = module_of(edge_file[e]); b = module_of(edge_target[e])
        if (a == b || ((a, b) in linked))
            continue
        linked[a, b] = 1
        out_count[a]++
        out_to[a, out_count[a]] = b
        out_where[a, out_count[a]] = edge_file[e] ":" edge_line[e] " includes " edge_target[e]
        state[a] = 0; state[b] = 0
    }
    for (m in state)
        if (state[m] == 0)
            visit(m)
    if (status == 0)
        print "includes run one way: app -> ui -> core -> utils -> platform -> base, down the ranks of core and ui, and in no cycle inside utils"
    exit status
}'
