#!/usr/bin/env bash
# Times the share scan against `find` walking the same tree of 100,000
# files in 1,000 directories, in one run. find prints size, time and path
# of every entry (one lstat each, like the scan); the scan's figure is its
# time inside the 15 ms slices. Both run alternately for several rounds on
# a warm cache and the best of each is kept.
#
# usage: bench/compare_find_scan.sh [build-dir] [rounds]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
rounds=${2:-5}
bench=$build/scan_bench
if [[ ! -x $bench ]]; then
  echo "no $bench; configure with -DKESTA_BENCH=ON and build scan_bench" >&2
  exit 1
fi

source "$here/compare_lib.sh"
tree=$(mktemp -d "${TMPDIR:-/tmp}/kesta_scan_tree_XXXXXX")
out=$(mktemp)
trap 'rm -rf "$tree" "$out"' EXIT
export KESTA_SCAN_TREE=$tree

# The bench builds the tree on first use; this also warms the cache.
run_or_die "$out" "$bench" --benchmark_filter=BM_FirstScan --benchmark_min_time=0.01
run_or_die "$out" find "$tree" -printf '%s %T@ %p\n'

best_find=""
best_scan=""
best_rescan=""
keep_min() {  # keep_min var value
  local -n v=$1
  if [[ -z $v ]] || awk -v a="$2" -v b="$v" 'BEGIN { exit !(a < b) }'; then v=$2; fi
}

for ((round = 1; round <= rounds; round++)); do
  echo "round $round/$rounds ..." >&2
  for ((i = 0; i < 3; i++)); do
    t0=$(date +%s%N)
    run_or_die /dev/null find "$tree" -printf '%s %T@ %p\n'
    t1=$(date +%s%N)
    keep_min best_find "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e6 }')"
  done
  run_or_die "$out" "$bench" --benchmark_format=csv --benchmark_min_time=1
  while IFS=, read -r name ms; do
    case $name in
      BM_FirstScan*) keep_min best_scan "$ms" ;;
      BM_RescanWithIdReuse*) keep_min best_rescan "$ms" ;;
    esac
  done < <(awk -F, 'NR > 1 { gsub(/"/, "", $1); print $1 "," $3 }' "$out")
done
need_value "find" "$best_find"
need_value "BM_FirstScan" "$best_scan"
need_value "BM_RescanWithIdReuse" "$best_rescan"

files=$(find "$tree" -type f -name '*.dat' | wc -l)
echo "tree: $files files, best of $rounds rounds, milliseconds per whole walk"
printf '%-28s %10s %8s %8s\n' "walk" "ms" "vs find" "target"
printf '%-28s %10s\n' "find -printf '%s %T@ %p'" "$best_find"
ratio() { awk -v a="$1" -v b="$best_find" 'BEGIN { printf "%.2fx", a / b }'; }
printf '%-28s %10s %8s %8s\n' "scan (first)" "$best_scan" "$(ratio "$best_scan")" "<= 1.5x"
printf '%-28s %10s %8s %8s\n' "scan (rescan, id reuse)" "$best_rescan" "$(ratio "$best_rescan")" "<= 1.5x"
