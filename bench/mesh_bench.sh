#!/usr/bin/env bash
# The large mesh run: N kestasrv hosts (50 unless given, at most 200) in
# network namespaces, every scenario of the mesh test, and the figures
# beside the targets; then N hosts again with half of them behind home
# routers (one router per 6 of them, two at least), for every scenario with
# routers: reach and a fetch through them, idle mappings, a frozen and a
# black-holed peer, 2% loss and 80 +- 20 ms per link. Needs root; takes some minutes (the
# 64 MiB transfer across three hops and the dead peers are most of it).
# --relay-fast adds the relay cost with fastlinks=1 and conspeed 20000 on
# every host to that of the default mode.
#   bench/mesh_bench.sh [BUILD_DIR] [N] [further mesh_test.py options]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
nodes=${2:-50}
shift $(( $# > 2 ? 2 : $# ))
if [ "$nodes" -gt 200 ]; then
  echo "mesh_bench: at most 200 hosts" >&2
  exit 2
fi
routers=$(( (nodes / 2 + 5) / 6 ))
[ "$routers" -ge 2 ] || routers=2
status=0
python3 tests/mesh/mesh_test.py --build "$build" --nodes "$nodes" --scenarios all --bench --require "$@" || status=1
python3 tests/mesh/mesh_test.py --build "$build" --nodes "$nodes" --routers "$routers" --scenarios all --bench \
  --require "$@" || status=1
exit $status
