#!/bin/bash
# Every source folder includes only from its own layer and the layers below it. Prints each
# folder's includes by the folder they come from, then every include that points upward;
# fails when there is one.
# Usage: layers.sh SRC_DIR
src=${1:?usage: layers.sh SRC_DIR}

# Layers, lowest first; front and tree share one level and may include each other.
declare -A level=([base]=0 [data]=1 [platform]=2 [regex]=3 [front]=4 [tree]=4 [exec]=5 [lib]=6
                  [driver]=7)

status=0
for dir in "$src"/*/; do
    folder=$(basename "$dir")
    if [[ -z ${level[$folder]} ]]; then
        echo "unknown folder: $folder (give it a layer in tests/layers.sh)"
        status=1
        continue
    fi
    declare -A count=()
    for file in "$dir"*.cpp "$dir"*.h "$dir"*.y "$dir"*.def; do
        [[ -e $file ]] || continue
        while IFS= read -r header; do
            target=${header%%/*}
            count[$target]=$((${count[$target]:-0} + 1))
            if [[ -z ${level[$target]} ]]; then
                echo "UNKNOWN $folder/$(basename "$file") includes $header"
                status=1
            elif ((level[$target] > level[$folder])); then
                echo "WRONG WAY $folder/$(basename "$file") includes $header ($target is above $folder)"
                status=1
            fi
        done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_]*\/[^"]*\)".*/\1/p' "$file")
    done
    line="$folder:"
    for target in "${!count[@]}"; do line+=" $target=${count[$target]}"; done
    echo "$line"
    unset count
done
exit $status
