#!/usr/bin/env bash
# Times the whole editor on a large file: load, edits in the middle, undo/redo,
# a short and a full show, save, exit.
# Usage: benchmarks/large_file.sh [lines] [build dir]
set -euo pipefail
lines="${1:-1000000}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
binary="${2:-$root/build}/lined"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

awk -v n="$lines" 'BEGIN { for (i = 1; i <= n; i++) printf "line %d: the quick brown fox jumps over the lazy dog 中文\n", i }' > "$work/big.txt"
middle=$((lines / 2))

# session NAME: reads the commands on standard input, runs one editor session
# in the work directory, and prints its wall time and peak memory.
session() {
    local name="$1"
    cat > "$work/cmd"
    rm -f "$work/.editor_workspace"
    local start end
    start=$(date +%s%N)
    (cd "$work" && "$binary" < "$work/cmd" > "$work/out")
    end=$(date +%s%N)
    awk -v name="$name" -v ns="$((end - start))" 'BEGIN { printf "%-38s %9.1f ms\n", name, ns / 1e6 }'
}

echo "file: $lines lines, $(du -h "$work/big.txt" | cut -f1)"
printf 'load big.txt\nexit\n' | session "load, exit"
{ echo "load big.txt"; for i in $(seq 1000); do echo "insert $middle:5 x"; done; printf 'exit\nn\n'; } |
    session "load, 1000 inserts in the middle"
{ echo "load big.txt"; for i in $(seq 1000); do echo "append \"more text\""; done; printf 'exit\nn\n'; } |
    session "load, 1000 appends"
{ echo "load big.txt"; for i in $(seq 1000); do echo "insert $(( (i * 7919) % lines + 1 )):1 y"; done
  for i in $(seq 1000); do echo undo; done; for i in $(seq 1000); do echo redo; done; printf 'exit\nn\n'; } |
    session "load, 1000 edits, 1000 undo, 1000 redo"
printf 'load big.txt\nshow %d:%d\nexit\n' "$middle" "$((middle + 9))" | session "load, show 10 lines"
printf 'load big.txt\nshow\nexit\n' | session "load, show all lines"
printf 'load big.txt\nappend end\nsave\nexit\n' | session "load, append, save"
