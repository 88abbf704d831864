#!/usr/bin/env bash
# Sets our RSA speed beside OpenSSL's in one run, on the same machine:
#   private decryption (masked CRT)  vs  openssl sign/s    (target >= 1.0x)
#     (also with the per-key cache the node keeps for its own key)
#   public encryption                 vs  openssl verify/s  (target >= 0.5x)
# and prints the median time of a 2048-bit key generation.
#
# Usage: bench/compare_openssl_rsa.sh [build-dir] [rounds]
# The build directory must hold rsa_bench (configure with -DKESTA_BENCH=ON).
# Both sides run in alternating rounds and each figure is the best round,
# so a burst of load from other processes hits both alike.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
rounds="${2:-3}"
bench="$build/rsa_bench"
if [[ ! -x "$bench" ]]; then
  echo "rsa_bench not found in $build (build it with -DKESTA_BENCH=ON)" >&2
  exit 1
fi
command -v openssl >/dev/null || { echo "openssl not found" >&2; exit 1; }

source "$here/compare_lib.sh"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

echo "== ours: $bench"
echo "== openssl: $(openssl version)"
for ((r = 1; r <= rounds; r++)); do
  run_or_die "$tmp/ours.$r.csv" "$bench" --benchmark_filter='decrypt|encrypt' --benchmark_min_time=0.5 \
    --benchmark_format=csv
  run_or_die "$tmp/ossl.$r.txt" openssl speed -seconds 1 rsa1024 rsa2048 rsa4096
done
run_or_die "$tmp/keygen.csv" "$bench" --benchmark_filter='keygen' --benchmark_format=csv

# Best operations per second over the rounds (cpu_time is in the row's unit).
ours_rate() {
  cat "$tmp"/ours.*.csv | awk -F, -v name="$1" '
    $1 == "\"" name "\"" || $1 == name {
      t = $4; u = $5; gsub(/"/, "", u)
      f = (u == "ns") ? 1e9 : (u == "us") ? 1e6 : (u == "ms") ? 1e3 : 1
      if (f / t > best) best = f / t
    }
    END { if (best > 0) printf "%.1f", best }'
}
ossl_rate() {  # $1 bits, $2 column: 6 = sign/s, 7 = verify/s
  cat "$tmp"/ossl.*.txt | awk -v bits="$1" -v col="$2" '
    $1 == "rsa" && $2 == bits && $3 == "bits" && $col + 0 > best { best = $col + 0 }
    END { if (best > 0) printf "%.1f", best }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

printf '\n%-6s %14s %14s %7s %14s %7s   %14s %14s %7s\n' bits "decrypt/s" "ossl sign/s" ratio "cached dec/s" ratio \
  "encrypt/s" "ossl verify/s" ratio
for bits in 1024 2048 4096; do
  dec="$(ours_rate "BM_rsa_private_decrypt/$bits")"
  cached="$(ours_rate "BM_rsa_private_decrypt_cached/$bits")"
  enc="$(ours_rate "BM_rsa_public_encrypt/$bits")"
  sign="$(ossl_rate "$bits" 6)"
  verify="$(ossl_rate "$bits" 7)"
  need_value "BM_rsa_private_decrypt/$bits" "$dec"
  need_value "BM_rsa_private_decrypt_cached/$bits" "$cached"
  need_value "BM_rsa_public_encrypt/$bits" "$enc"
  need_value "openssl rsa$bits sign/s" "$sign"
  need_value "openssl rsa$bits verify/s" "$verify"
  printf '%-6s %14s %14s %7s %14s %7s   %14s %14s %7s\n' "$bits" "$dec" "$sign" "$(ratio "$dec" "$sign")" \
    "$cached" "$(ratio "$cached" "$sign")" "$enc" "$verify" "$(ratio "$enc" "$verify")"
done
echo "targets at 2048 bits: decrypt >= 1.00x sign, encrypt >= 0.50x verify"

median="$(awk -F, '$1 ~ /BM_rsa_keygen.*_median/ { print $4, $5; exit }' "$tmp/keygen.csv" | tr -d '"')"
echo "2048-bit key generation, median of the repetitions: ${median:-n/a}"
