#!/usr/bin/env bash
# Refuses an include that runs back up the layers of src/:
#   app -> ui -> core -> utils -> platform -> base
# A file may include its own layer and any layer to its right, never one to
# its left. Areas inside one layer (core/ai, core/capture, ...) may include
# each other. Usage: check_includes.sh [source folder, default src/]
set -euo pipefail
src="${1:-$(dirname "$0")/../src}"
cd "$src"

status=0
while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    number=${rest%%:*}
    text=${rest#*:}
    from=${file#./}
    from=${from%%/*}
    to=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"$text")
    rank() {
        case "$1" in
        app) echo 6 ;; ui) echo 5 ;; core) echo 4 ;; utils) echo 3 ;; platform) echo 2 ;; base) echo 1 ;;
        *) echo 0 ;;
        esac
    }
    from_rank=$(rank "$from")
    to_rank=$(rank "$to")
    if [[ $from_rank -eq 0 ]]; then
        echo "unknown layer '$from' (add it to scripts/check_includes.sh): ${file#./}" >&2
        status=1
    elif [[ $to_rank -gt $from_rank ]]; then
        echo "include runs back up ($from -> $to): ${file#./}:$number: $text" >&2
        status=1
    fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[A-Za-z0-9_]+/' \
             --include='*.h' --include='*.cpp' --include='*.h.in' . || true)

if [[ $status -eq 0 ]]; then
    echo "includes run one way: app -> ui -> core -> utils -> platform -> base"
fi
exit $status
