#!/bin/sh
# Fails when a tracked text file still holds a merge-conflict marker line: seven "<", ">"
# or "|" followed by a blank or the line's end, or a line of exactly seven "=".
#     tests/check_conflict_markers.sh [TREE]     (default: the tree this script is in)
# Outside a git checkout every file below TREE is read, build directories excepted.
tree=${1:-$(dirname "$0")/..}
# The markers are composed at run time, so this file holds none of them itself.
seven() { printf '%s%s%s%s%s%s%s' "$1" "$1" "$1" "$1" "$1" "$1" "$1"; }
pattern="^($(seven '<')|$(seven '>')|$(seven '[|]'))( |\$)|^$(seven '=')\$"

if git -C "$tree" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    found=$(git -C "$tree" grep -n -I -E "$pattern" -- .)
else
    found=$(cd "$tree" && grep -rn -I -E "$pattern" --exclude-dir='build*' --exclude-dir=.git .)
fi
if [ -n "$found" ]; then
    echo "Merge-conflict markers left in the tree:" >&2
    echo "$found" >&2
    exit 1
fi
exit 0
