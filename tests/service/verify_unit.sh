#!/usr/bin/env bash
# cmake --install into a scratch prefix puts the programs in bin/ and the
# unit in lib/systemd/system/; systemd-analyze verify must accept the unit.
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/usr" >/dev/null
for f in bin/kestasrv bin/kestakey bin/kestapeer lib/systemd/system/kestasrv.service lib/sysusers.d/kestasrv.conf lib/tmpfiles.d/kestasrv.conf; do
  [ -e "$scratch/usr/$f" ] || { echo "missing after install: $f" >&2; exit 1; }
done
unit=$scratch/usr/lib/systemd/system/kestasrv.service
grep -q '^ExecStart=.*/kestasrv -i$' "$unit"
grep -q '^Environment=KESTA_HOME=%S/kestasrv$' "$unit"
grep -q '^StateDirectory=kestasrv$' "$unit"
grep -q '^Restart=on-failure$' "$unit"
# The unit names the configured bindir; point it at the scratch copy so
# verify can check that the program is there and executable.
mkdir -p "$scratch/units"
sed "s|^ExecStart=[^ ]*/kestasrv|ExecStart=$scratch/usr/bin/kestasrv|" "$unit" >"$scratch/units/kestasrv.service"
out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$scratch/units/kestasrv.service" 2>&1) || {
  echo "$out" >&2
  exit 1
}
# verify reports some problems as warnings with status 0: any line about the unit fails.
if echo "$out" | grep -q 'kestasrv.service'; then
  echo "$out" >&2
  exit 1
fi
echo "unit verified"
