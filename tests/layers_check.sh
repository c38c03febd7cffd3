#!/bin/bash
# Keeps the folders under src/ layered: a file includes only headers of its own folder and
# of folders below it. A lower layer reaches a higher one only through a function the
# higher one registered at start, never through its header. Exits 1 and names every
# include that reaches up (or into a folder missing from the order).
#
# usage: layers_check.sh [source directory]   (default: the src/ beside this script's folder)

# The layers, lowest first; ARCHITECTURE.md describes each one.
LAYERS=(runtime usb server devices protocol discovery daemon)

src=${1:-$(dirname "$0")/../src}
if [ ! -d "$src" ]; then
    echo "layers_check: no source directory $src" >&2
    exit 2
fi

declare -A rank
for i in "${!LAYERS[@]}"; do
    rank[${LAYERS[$i]}]=$i
done

status=0
while IFS= read -r file; do
    relative=${file#"$src"/}
    folder=${relative%%/*}
    # A file directly in src/ (main.cpp) sits above every layer.
    if [ "$folder" = "$relative" ]; then
        own=${#LAYERS[@]}
    elif [ -n "${rank[$folder]+set}" ]; then
        own=${rank[$folder]}
    else
        echo "$relative: folder $folder is not in the layer order of $0"
        status=1
        continue
    fi
    while IFS=: read -r line target; do
        included=${target%%/*}
        [ "$included" = "$target" ] && continue
        if [ -z "${rank[$included]+set}" ]; then
            echo "$relative:$line: includes \"$target\" of $included/, which is not in the layer order"
            status=1
        elif [ "${rank[$included]}" -gt "$own" ]; then
            echo "$relative:$line: includes \"$target\", but $included/ is above $folder/"
            status=1
        fi
    done < <(awk -F'"' '/^[ \t]*#[ \t]*include[ \t]*"/ { print FNR ":" $2 }' "$file")
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

if [ "$status" -ne 0 ]; then
    echo "layers_check: order is ${LAYERS[*]} (lowest first); reach a higher layer through a registered function"
fi
exit $status
