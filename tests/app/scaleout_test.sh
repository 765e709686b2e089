#!/usr/bin/env bash
# The GNU parallel recipe of docs/scale-out.md on this machine (host ":"): a file list split
# into shards, one run per shard into a shared output folder, gives byte for byte the outputs of
# one run over the whole list; a second pass with --skip-existing writes nothing new.
# Usage: scaleout_test.sh KELVANE_CLI SAMPLES_DIR   (exit 77: skipped)
set -euo pipefail
cli=$1 samples=$2
if ! command -v parallel >/dev/null; then
  echo "GNU parallel is not installed (Debian package parallel)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/shards" "$work/reports"
# Names with blanks and a newline travel through the NUL-separated list.
i=0
for f in "$samples"/*.pgm "$samples"/*.pbm "$samples"/*.png "$samples"/*.jpg; do
  [ -e "$f" ] || continue
  ext=${f##*.}
  case $((i % 3)) in
    0) cp "$f" "$work/in/page $i.$ext" ;;
    1) cp "$f" "$work/in/page"$'\n'"$i.$ext" ;;
    *) cp "$f" "$work/in/p$i.$ext" ;;
  esac
  i=$((i + 1))
done
[ "$i" -ge 3 ] || { echo "too few samples in $samples"; exit 1; }
find "$work/in" -type f -print0 | sort -z > "$work/all.list"
"$cli" -q -j 1 -0 --files-from "$work/all.list" -o "$work/one"

split -t '\0' -d -a 4 -n l/3 "$work/all.list" "$work/shards/"
parallel --will-cite -j2 --sshlogin : \
  "$cli" -q -j 1 -0 --files-from {} --skip-existing -o "$work/many" \
  --report "$work/reports/{/}.tsv" ::: "$work"/shards/*
diff -r "$work/one" "$work/many"
[ "$(ls -A "$work/many" | grep -c '^\.')" -eq 0 ] || { echo "scratch files left"; exit 1; }

# Run again: every output exists, so every row says skipped and nothing changes.
before=$(find "$work/many" -type f -printf '%T@ %p\n' | sort)
parallel --will-cite -j2 --sshlogin : \
  "$cli" -q -j 1 -0 --files-from {} --skip-existing -o "$work/many" \
  --report "$work/reports/again-{/}.tsv" ::: "$work"/shards/*
after=$(find "$work/many" -type f -printf '%T@ %p\n' | sort)
[ "$before" = "$after" ] || { echo "a second pass rewrote outputs"; exit 1; }
rows=$(awk 'FNR > 1' "$work"/reports/again-*.tsv | cut -f5 | sort -u)
[ "$rows" = "skipped" ] || { echo "second pass rows: $rows"; exit 1; }
echo "shards and one run agree on $i files"
