#!/usr/bin/env bash
# Whole-process timings of kelvane-cli on TIFF pages, A4 at 300 dpi (2480 x 3508):
#   g4     a bilevel page in CCITT G4: kelvane-cli (read, measure, turn, write G4) against
#          libtiff's own `tiffcp -c g4` of the same file (read and write G4, no deskewing)
#   lzw    a gray page in LZW: kelvane-cli against `tiffcp -c lzw` of the same file
# and, when libleptonica-dev is there, Leptonica's read + pixDeskew + write of the same files
# (G4 and LZW out). Prints the median of RUNS runs and the ratios; the targets are
# kelvane/tiffcp <= 2 for G4 and <= 1.5 for LZW.
# Usage: bench/tiff_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
runs=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for tool in tiffcp pnmtotiff; do
  command -v "$tool" >/dev/null || { echo "needs $tool (libtiff-tools, netpbm)"; exit 1; }
done
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target kelvane-cli kv-synthpage >/dev/null
cli="$build/src/app/cli/kelvane-cli"
synth="$build/tools/kv-synthpage"

# The sources: synthetic A4 pages, made TIFF by netpbm and libtiff.
"$synth" "$work/mono.pbm" 2480 3508 mono 2.1 41 4
"$synth" "$work/gray.pgm" 2480 3508 gray -1.6 42 4
pnmtotiff -g4 "$work/mono.pbm" > "$work/g4.tif" 2>/dev/null
pnmtotiff -lzw "$work/gray.pgm" > "$work/lzw.tif" 2>/dev/null
mkdir -p "$work/out"

lept=""
if [ -f /usr/include/leptonica/allheaders.h ]; then
  cat > "$work/leptdeskew.c" <<'C'
#include <leptonica/allheaders.h>
/* Read, deskew (Leptonica's own search), write as G4 (1 bit) or LZW. */
int main(int argc, char** argv) {
  if (argc != 3) return 2;
  PIX* pix = pixRead(argv[1]);
  if (!pix) return 1;
  PIX* straight = pixDeskew(pix, 0);
  if (!straight) return 1;
  int format = pixGetDepth(straight) == 1 ? IFF_TIFF_G4 : IFF_TIFF_LZW;
  int rc = pixWrite(argv[2], straight, format);
  pixDestroy(&straight);
  pixDestroy(&pix);
  return rc;
}
C
  if cc -O2 -o "$work/leptdeskew" "$work/leptdeskew.c" -llept 2>/dev/null; then
    lept="$work/leptdeskew"
  fi
fi

# Median wall time in seconds of a command (an argument list) over $runs runs, after a warm-up.
time_of() {
  python3 - "$runs" "$@" <<'PY'
import statistics, subprocess, sys, time
runs = int(sys.argv[1]); cmd = sys.argv[2:]
subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
times = []
for _ in range(runs):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    times.append(time.perf_counter() - t)
print(f"{statistics.median(times):.3f}")
PY
}

printf '%-8s %10s %10s %10s %8s %8s %8s\n' page "kelvane s" "tiffcp s" "lept s" "k/tcp" "k/lept" target
for kind in g4 lzw; do
  src="$work/$kind.tif"
  t_kv=$(time_of "$cli" -q -j 1 "$src" -o "$work/out")
  t_tc=$(time_of tiffcp -c "$kind" "$src" "$work/out/tiffcp.tif")
  t_lp="-"
  [ -n "$lept" ] && t_lp=$(time_of "$lept" "$src" "$work/out/lept.tif")
  target=$([ "$kind" = g4 ] && echo 2.0 || echo 1.5)
  awk -v p="$kind" -v k="$t_kv" -v c="$t_tc" -v l="$t_lp" -v t="$target" 'BEGIN {
    printf "%-8s %10.3f %10.3f %10s %8.2f %8s %8s\n", p, k, c, l, k / c,
      (l == "-" ? "-" : sprintf("%.2f", k / l)), t }'
done
echo "Median of $runs runs each; machine: $(nproc) cores."
