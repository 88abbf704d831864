#!/usr/bin/env bash
# A mesh grown from one seed at 30 and 200 hosts (or the sizes given): each
# host lists only the seed in connectto with autoconnect=4 and
# relayhigherttl=1; prints the time to 4 links, the link graph's diameter and
# the messages per search beside their targets. Needs root.
#   bench/grow_bench.sh [BUILD_DIR] [N ...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift $(( $# > 0 ? 1 : 0 ))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(30 200)
status=0
for n in "${sizes[@]}"; do
  # A search through a seed with every host linked takes seconds to collect.
  python3 tests/mesh/grow_test.py --build "$build" --nodes "$n" --searches 10 --search-wait 10 --bench --require \
    || status=1
done
exit $status
