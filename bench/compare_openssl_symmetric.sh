#!/usr/bin/env bash
# Runs symmetric_bench and `openssl speed` on 16 KB buffers in one go and
# prints our throughput against OpenSSL's with the ratio and its target.
# The two are run alternately for several rounds and the best of each is
# kept, so a busy machine penalises both alike.
#
# usage: bench/compare_openssl_symmetric.sh [build-dir] [rounds]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
rounds=${2:-4}
bench=$build/symmetric_bench
if [[ ! -x $bench ]]; then
  echo "no $bench; configure with -DKESTA_BENCH=ON and build symmetric_bench" >&2
  exit 1
fi
command -v openssl >/dev/null || { echo "openssl not found" >&2; exit 1; }
source "$here/compare_lib.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# OpenSSL 3 keeps Blowfish in the legacy provider.
bf_args=(-evp bf-cbc)
if ! openssl speed -seconds 1 -bytes 16 "${bf_args[@]}" >/dev/null 2>&1; then
  bf_args=(-provider legacy -provider default -evp bf-cbc)
fi

declare -A ours theirs

keep_max() {  # keep_max array key value
  local -n arr=$1
  if [[ -z ${arr[$2]:-} ]] || awk -v a="$3" -v b="${arr[$2]}" 'BEGIN { exit !(a > b) }'; then
    arr[$2]=$3
  fi
}

# openssl speed prints "<name>  <n>k" in thousands of bytes per second.
openssl_rate() {  # openssl_rate label args... -> bytes/s of the line whose name matches label
  local label=$1
  shift
  run_or_die "$tmp/openssl.txt" openssl speed -seconds 1 -bytes 16384 "$@"
  awk -v l="$label" 'tolower($1) == tolower(l) { v = $NF; sub(/k$/, "", v); print v * 1000 }' "$tmp/openssl.txt"
}

for ((round = 1; round <= rounds; round++)); do
  echo "round $round/$rounds ..." >&2
  run_or_die "$tmp/ours.csv" "$bench" --benchmark_format=csv --benchmark_min_time=0.2 --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=false
  while IFS=, read -r name rate; do
    keep_max ours "$name" "$rate"
  done < <(awk -F, 'NR > 1 { gsub(/"/, "", $1); print $1 "," $6 }' "$tmp/ours.csv")
  # openssl_rate runs in a subshell: its failure comes back as the status.
  v=$(openssl_rate bf-cbc "${bf_args[@]}") || exit 1; need_value "openssl bf-cbc" "$v"; keep_max theirs bf_enc "$v"
  v=$(openssl_rate bf-cbc -decrypt "${bf_args[@]}") || exit 1; need_value "openssl bf-cbc -decrypt" "$v"
  keep_max theirs bf_dec "$v"
  v=$(openssl_rate md5 md5) || exit 1; need_value "openssl md5" "$v"; keep_max theirs md5 "$v"
  v=$(openssl_rate sha1 sha1) || exit 1; need_value "openssl sha1" "$v"; keep_max theirs sha1 "$v"
done

echo "16 KB buffers, best of $rounds rounds, MB = 10^6 bytes"
printf '%-24s %12s %-16s %12s %7s %7s\n' "ours" "MB/s" "openssl" "MB/s" "ratio" "target"
row() {  # row our_name their_name target
  local o=${ours[$1]:-} t=${theirs[$2]:-}
  need_value "$1" "$o"
  need_value "$2" "$t"
  awk -v n1="$1" -v n2="$2" -v o="$o" -v t="$t" -v g="$3" 'BEGIN {
    r = o / t
    if (g == "-") { printf "%-24s %12.1f %-16s %12.1f %6.2fx\n", n1, o / 1e6, n2, t / 1e6, r; exit }
    printf "%-24s %12.1f %-16s %12.1f %6.2fx %6.2fx %s\n", n1, o / 1e6, n2, t / 1e6, r, g, (r >= g ? "ok" : "BELOW TARGET")
  }'
}
row bf_encrypt_cumulative bf_enc 1.0
row bf_encrypt_cbc bf_enc -
row bf_decrypt_cumulative bf_dec 1.5
row bf_decrypt_cbc bf_dec -
row md5 md5 0.9
row sha1 sha1 0.5
row sha1_portable sha1 -
