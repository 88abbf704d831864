#!/usr/bin/env bash
# Runs link_bench and `openssl speed rsaN` alternately for several rounds,
# keeps the best of each, and prints:
#  - handshakes/s per key size against the bound set by OpenSSL's private
#    operations (a handshake costs one private operation on each side, so
#    the bound is half of OpenSSL's sign/s); target 0.7x at 2048 bits;
#  - the stream of one established link against one Blowfish cumulative
#    pass over the same bytes; target 0.8x.
#
# usage: bench/compare_link_openssl.sh [build-dir] [rounds]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
rounds=${2:-3}
bench=$build/link_bench
if [[ ! -x $bench ]]; then
  echo "no $bench; configure with -DKESTA_BENCH=ON and build link_bench" >&2
  exit 1
fi
command -v openssl >/dev/null || { echo "openssl not found" >&2; exit 1; }

source "$here/compare_lib.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
declare -A ours theirs

keep_max() {  # keep_max array key value
  local -n arr=$1
  if [[ -z ${arr[$2]:-} ]] || awk -v a="$3" -v b="${arr[$2]}" 'BEGIN { exit !(a > b) }'; then
    arr[$2]=$3
  fi
}

# "rsa 2048 bits 0.000718s 0.000041s 1391.8 24611.5": the first field after
# the per-operation times (those end in "s") is sign/s, the private operation.
openssl_sign_rate() {  # openssl_sign_rate bits
  run_or_die "$tmp/openssl.txt" openssl speed -seconds 2 "rsa$1"
  awk -v b="$1" '$1 == "rsa" && $2 == b { for (i = 4; i <= NF; i++) if ($i !~ /s$/) { print $i; exit } }' \
    "$tmp/openssl.txt"
}

for ((round = 1; round <= rounds; round++)); do
  echo "round $round/$rounds ..." >&2
  # CSV with a header; take each row's rate by column name.
  run_or_die "$tmp/ours.csv" "$bench" --benchmark_format=csv --benchmark_min_time=1
  while IFS=, read -r name rate; do
    [[ -n $rate ]] && keep_max ours "$name" "$rate"
  done < <(awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i }; next }
                      { gsub(/"/, "", $1)
                        r = $(col["handshakes_per_s"]); if (r == "") r = $(col["bytes_per_second"])
                        print $1 "," r }' "$tmp/ours.csv")
  for bits in 1024 2048 4096; do
    v=$(openssl_sign_rate "$bits") || exit 1
    need_value "openssl rsa$bits" "$v"
    keep_max theirs "rsa$bits" "$v"
  done
done

echo "best of $rounds rounds"
printf '%-6s %14s %16s %14s %7s %7s\n' "bits" "handshakes/s" "openssl sign/s" "bound (sign/2)" "ratio" "target"
for bits in 1024 2048 4096; do
  o=${ours[BM_link_handshake/$bits]:-} t=${theirs[rsa$bits]:-}
  target=-
  [[ $bits == 2048 ]] && target=0.7
  need_value "BM_link_handshake/$bits" "$o"
  awk -v b="$bits" -v o="$o" -v t="$t" -v g="$target" 'BEGIN {
    r = o / (t / 2)
    if (g == "-") { printf "%-6s %14.1f %16.1f %14.1f %6.2fx\n", b, o, t, t / 2, r; exit }
    printf "%-6s %14.1f %16.1f %14.1f %6.2fx %6.2fx %s\n", b, o, t, t / 2, r, g, (r >= g ? "ok" : "BELOW TARGET")
  }'
done

echo
printf '%-28s %10s %-30s %10s %7s %7s\n' "stream" "MB/s" "cipher pass" "MB/s" "ratio" "target"
stream_row() {  # stream_row ours base target
  local o=${ours[$1]:-} t=${ours[$2]:-}
  need_value "$1" "$o"
  need_value "$2" "$t"
  awk -v n1="$1" -v n2="$2" -v o="$o" -v t="$t" -v g="$3" 'BEGIN {
    r = o / t
    if (g == "-") { printf "%-28s %10.1f %-30s %10.1f %6.2fx\n", n1, o / 1e6, n2, t / 1e6, r; exit }
    printf "%-28s %10.1f %-30s %10.1f %6.2fx %6.2fx %s\n", n1, o / 1e6, n2, t / 1e6, r, g, (r >= g ? "ok" : "BELOW TARGET")
  }'
}
stream_row BM_link_stream_two_threads/real_time BM_bf_cumulative/decrypt_too:0 0.8
stream_row BM_link_stream_one_thread BM_bf_cumulative/decrypt_too:1 -
