#!/usr/bin/env bash
# Whole-process timings of kelvane-cli on a 10-page scanned PDF (A4 pages at 300 dpi, bilevel and
# gray pages alternating, each tilted by its own angle), side by side in one run:
#   floor     Ghostscript's own render of the document at 250 dpi (what the job must do anyway)
#   -j 1      kelvane-cli -j 1 (render, deskew, convert, merge)
#   -j 2      kelvane-cli -j 2
# and the ratios to the floor. Then the output/input size ratio of a few scanned documents.
# Usage: bench/pdf_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
runs=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

./scripts/deps
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target kelvane-cli kv-synthpage >/dev/null
cli="$build/src/app/cli/kelvane-cli"
synth="$build/tools/kv-synthpage"

# make_doc OUT.pdf WIDTH HEIGHT DPI KIND... : one page per KIND (mono, gray, colour), tilted by
# angles from -3 to 3 degrees, joined by img2pdf at DPI.
make_doc() {
  local out=$1 w=$2 h=$3 dpi=$4
  shift 4
  local pages=() i=0
  for kind in "$@"; do
    local angle
    angle=$(awk -v i="$i" 'BEGIN { printf "%.1f", -3 + (i * 1.7) % 6 }')
    "$synth" "$work/p$i.png" "$w" "$h" "$kind" "$angle" $((40 + i)) 4
    pages+=("$work/p$i.png")
    i=$((i + 1))
  done
  img2pdf --imgsize "${dpi}dpi" -o "$out" "${pages[@]}"
  rm -f "${pages[@]}"
}

# Median wall time in seconds of a command over $runs runs (after one warm-up run).
time_of() {
  local times=()
  bash -c "$1" >/dev/null 2>&1
  for ((r = 0; r < runs; r++)); do
    local start end
    start=$(date +%s.%N)
    bash -c "$1" >/dev/null 2>&1
    end=$(date +%s.%N)
    times+=("$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}

doc="$work/scan10.pdf"
make_doc "$doc" 2480 3508 300 mono gray mono gray mono gray mono gray mono gray
mkdir -p "$work/floor" "$work/out1" "$work/out2"
t_floor=$(time_of "gs -dSAFER -q -dNOPAUSE -dBATCH -sDEVICE=ppmraw -r250 -sOutputFile=$work/floor/p-%d.ppm $doc")
t_j1=$(time_of "$cli -q -j 1 $doc -o $work/out1")
t_j2=$(time_of "$cli -q -j 2 $doc -o $work/out2")
printf '%-26s %9s %9s %9s %9s %9s\n' document "floor s" "-j 1 s" "-j 2 s" "j1/floor" "j2/floor"
awk -v f="$t_floor" -v a="$t_j1" -v b="$t_j2" \
  'BEGIN { printf "%-26s %9.2f %9.2f %9.2f %9.2f %9.2f\n", "10 A4 pages, 300 dpi", f, a, b, a / f, b / f }'
cmp -s "$work/out1/scan10.pdf" "$work/out2/scan10.pdf" && echo "-j 1 and -j 2 outputs are byte-equal."

# Output/input size of a few scanned documents (the output keeps 250 dpi and stores bilevel
# pages as 1-bit images, the others losslessly).
printf '\n%-34s %12s %12s %7s\n' document "input bytes" "output bytes" ratio
size_row() {
  local name=$1 file=$2
  rm -rf "$work/outs" && mkdir -p "$work/outs"
  "$cli" -q -j 2 "$file" -o "$work/outs"
  local in out
  in=$(stat -c %s "$file")
  out=$(stat -c %s "$work/outs/$(basename "$file")")
  awk -v n="$name" -v i="$in" -v o="$out" 'BEGIN { printf "%-34s %12d %12d %7.2f\n", n, i, o, o / i }'
}
size_row "10 pages mixed, 300 dpi" "$doc"
make_doc "$work/mono300.pdf" 2480 3508 300 mono mono mono
size_row "3 pages bilevel, 300 dpi" "$work/mono300.pdf"
make_doc "$work/gray200.pdf" 1654 2339 200 gray gray gray
size_row "3 pages gray, 200 dpi" "$work/gray200.pdf"
make_doc "$work/colour250.pdf" 2067 2923 250 colour colour
size_row "2 pages colour, 250 dpi" "$work/colour250.pdf"
echo "Median of $runs runs each; machine: $(nproc) cores; load: $(cut -d' ' -f1-3 /proc/loadavg)."
