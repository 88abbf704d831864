#!/usr/bin/env bash
# Runs search_bench several rounds and keeps the best wall time of each case:
# keyword searches over a share database of 1,000,000 files beside
# `grep -c -i -F` (LC_ALL=C) over the same names and directories, in the
# same run. Prints each search against grep over both text forms:
#   paths: one line per file, "<directory below the root>/<name>";
#   names: every directory once and then its files' names;
# and the same ratio with grep's process start (BM_GrepSpawn) taken off.
# Target: search <= 1.0x grep.
#
# usage: bench/compare_grep_search.sh [build-dir] [rounds]
# The data is made on the first run in $KESTA_SEARCH_BENCH_DIR
# (default /tmp/kesta_search_bench, about 510 MB).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
rounds=${2:-5}
bench=$build/search_bench
if [[ ! -x $bench ]]; then
  echo "no $bench; configure with -DKESTA_BENCH=ON and build search_bench" >&2
  exit 1
fi
command -v grep >/dev/null || { echo "grep not found" >&2; exit 1; }

command -v python3 >/dev/null || { echo "python3 not found" >&2; exit 1; }

source "$here/compare_lib.sh"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for ((round = 1; round <= rounds; round++)); do
  echo "round $round/$rounds ..." >&2
  run_or_die "$out/round$round.json" "$bench" --benchmark_filter='BM_Search|BM_Grep' --benchmark_format=json
done

python3 - "$out" <<'PY'
import glob, json, sys
best, found = {}, {}
for path in glob.glob(sys.argv[1] + "/round*.json"):
    for b in json.load(open(path))["benchmarks"]:
        name = b["name"]
        ms = b["real_time"]  # grep runs in child processes: only wall time counts
        if name not in best or ms < best[name]:
            best[name] = ms
        found[name] = int(b.get("items", b.get("count", -1)))
spawn = best.get("BM_GrepSpawn", 0.0)
print("best of %d rounds, wall ms; grep process start %.1f ms" % (len(glob.glob(sys.argv[1] + "/round*.json")), spawn))
print("%-10s %8s %6s %10s %10s %13s %13s %6s" % ("query", "search", "found", "grep_paths", "grep_names",
                                                 "ratio_paths", "ratio_names", "target"))
for q in ("one_term", "two_terms", "quoted"):
    s, p, n = best.get("BM_Search/" + q), best.get("BM_GrepPaths/" + q), best.get("BM_GrepNames/" + q)
    if s is None or p is None or n is None:
        sys.exit("compare: no figures for " + q + " in search_bench's output")
    if found.get("BM_Search/" + q) != found.get("BM_GrepPaths/" + q):
        print("%s: search found %s files, grep %s" % (q, found.get("BM_Search/" + q), found.get("BM_GrepPaths/" + q)),
              file=sys.stderr)
    print("%-10s %8.1f %6d %10.1f %10.1f %5.2f (%5.2f) %5.2f (%5.2f) %6s" % (
        q, s, found["BM_Search/" + q], p, n, s / p, s / max(p - spawn, 1e-9), s / n, s / max(n - spawn, 1e-9), "1.0"))
print("(ratio = search time / grep time; in brackets with grep's process start taken off)")
if any(found.get("BM_Search/" + q) != found.get("BM_GrepPaths/" + q) for q in ("one_term", "two_terms", "quoted")):
    sys.exit(1)
PY
