# Sourced by the bench/compare_*.sh scripts: a program they run that fails
# stops the comparison with its error, instead of leaving a row empty.

# run_or_die OUT CMD ARGS...: runs CMD with its standard output in OUT; on a
# non-zero exit prints the command, its status and its standard error, and
# exits 1.
run_or_die() {
  local out=$1
  shift
  local err
  err=$(mktemp)
  local rc=0
  "$@" >"$out" 2>"$err" || rc=$?
  if ((rc != 0)); then
    echo "compare: '$*' failed (exit $rc):" >&2
    sed 's/^/  /' "$err" >&2
    rm -f "$err"
    exit 1
  fi
  rm -f "$err"
}

# need_value NAME VALUE: exits 1 when VALUE is empty, naming what is missing.
need_value() {
  if [[ -z $2 ]]; then
    echo "compare: no figure for $1 in the programs' output" >&2
    exit 1
  fi
}
