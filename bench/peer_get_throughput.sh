#!/usr/bin/env bash
# Throughput of `kestapeer get` from a local kestasrv over 127.0.0.1, with
# both nodes at the same conspeed. Usage:
#   bench/peer_get_throughput.sh [BUILD_DIR] [CONSPEED MIB]...
# (default: build, "128 2" and "20000 16"). Prints one line per setting.
set -euo pipefail
build=${1:-build}
shift || true
settings=("$@")
[ ${#settings[@]} -eq 0 ] && settings=("128 2" "20000 16")
build=$(cd "$build" && pwd)
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/server/share" "$work/peer" "$work/out"
cp "$build/kestasrv" "$work/server/"
"$build/kestakey" init --bits 1024 --no-password "$work/server" >/dev/null
"$build/kestakey" init --bits 1024 --no-password "$work/peer" >/dev/null
"$build/kestakey" export --no-password --name srv "$work/server" >"$work/server.key"
"$build/kestakey" export --no-password --name peer "$work/peer" >"$work/peer.key"
"$build/kestakey" trust "$work/peer.key" "$work/server" >/dev/null
"$build/kestakey" trust "$work/server.key" "$work/peer" >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("",0)); print(s.getsockname()[1])')

for s in "${settings[@]}"; do
  read -r conspeed mib <<<"$s"
  name="bench-$mib.bin"
  [ -f "$work/server/share/$name" ] || head -c $((mib * 1048576)) /dev/urandom >"$work/server/share/$name"
  printf '[profile]\nnick=srv\nport=%s\nconspeed=%s\ndatabasepath=%s\nstorepass=1\nkeypass=\n' \
    "$port" "$conspeed" "$work/server/share" >"$work/server/default.pr0"
  printf '[profile]\nnick=peer\nconspeed=%s\n' "$conspeed" >"$work/peer/default.pr0"
  rm -f "$work/server/default.pr2" "$work/out/"*
  (cd "$work/server" && exec ./kestasrv -i 2>"$work/server.log") &
  server_pid=$!
  sleep 1
  id=$("$build/kestapeer" --dir "$work/peer" "127.0.0.1:$port" search "$name" --json --wait 2 |
    sed -n 's/.*"id":\([0-9]*\).*/\1/p' | head -1)
  start=$(date +%s.%N)
  (cd "$work/out" && "$build/kestapeer" --dir "$work/peer" "127.0.0.1:$port" get "$id" "$name" 2>/dev/null >/dev/null)
  end=$(date +%s.%N)
  cmp -s "$work/out/$name" "$work/server/share/$name" || { echo "conspeed $conspeed: the copy differs" >&2; exit 1; }
  python3 -c "import sys; b=$mib*1048576; t=$end-$start; print(f'conspeed {sys.argv[1]:>6}: {$mib} MiB in {t:.2f} s = {b/t/1024:.1f} KiB/s (link set-up included)')" "$conspeed"
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
  server_pid=
done
