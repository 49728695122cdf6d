#!/bin/bash
# run.sh - runs addrcheck over a table of address texts and checks every
# verdict line, the diagnostics on standard error and the exit status.
#
# Usage: run.sh ADDRCHECK table CASES   (one run per case of the table)
#        run.sh ADDRCHECK args          (several texts in one run)
#
# Table format: a line starting with ` is one expected verdict line (the text
# is what sits between the ` and the first "': us "); the lines "2> ..." after
# it are the exact standard error of that run (none: it must be empty); '#'
# lines and empty lines are comments.  Pointer values, which change from run
# to run, are written PTR.  A case ending in " | PASS" must exit 0, one ending
# in " | FAIL" must exit 1.
set -u
export LC_ALL=C
prog=$1
mode=$2
failed=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mask() { sed -E 's/(air|\.addr|\.next)=0x[0-9a-f]+/\1=PTR/g'; }

# check NAME EXPECTED_STATUS EXPECTED_STDOUT_FILE EXPECTED_STDERR_FILE ARGS...
check() {
  local name=$1 want_rc=$2 want_out=$3 want_err=$4
  shift 4
  "$prog" "$@" >"$tmp/out.raw" 2>"$tmp/err"
  local rc=$?
  mask <"$tmp/out.raw" >"$tmp/out"
  local bad=
  if [ "$rc" != "$want_rc" ]; then bad="exit status $rc, expected $want_rc"; fi
  if ! cmp -s "$tmp/out" "$want_out"; then bad="${bad:+$bad; }standard output differs"; fi
  if [ -n "$want_err" ] && ! cmp -s "$tmp/err" "$want_err"; then
    bad="${bad:+$bad; }standard error differs"
  fi
  if [ -n "$bad" ]; then
    failed=1
    echo "FAILED: $name: $bad"
    echo "--- expected output"; cat "$want_out"
    echo "--- actual output"; cat "$tmp/out"
    if [ -n "$want_err" ]; then
      echo "--- expected standard error"; cat "$want_err"
      echo "--- actual standard error"; cat "$tmp/err"
    fi
  fi
}

run_case() {
  [ -n "$case_line" ] || return 0
  local text=${case_line#\`}
  text=${text%%"': us "*}
  local want_rc=1
  case $case_line in *" | PASS") want_rc=0 ;; esac
  printf '%s\n' "$case_line" >"$tmp/want_out"
  check "\`$text'" "$want_rc" "$tmp/want_out" "$tmp/want_err" "$text"
  case_line=
}

case $mode in
table)
  ncases=0
  case_line=
  : >"$tmp/want_err"
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      '`'*)
        run_case
        case_line=$line
        ncases=$((ncases + 1))
        : >"$tmp/want_err"
        ;;
      '2> '*) printf '%s\n' "${line#2> }" >>"$tmp/want_err" ;;
      '#'* | '') ;;
      *) echo "malformed table line: $line"; exit 2 ;;
    esac
  done <"$3"
  run_case
  echo "$ncases cases checked"
  ;;
args)
  # No texts: nothing to say, and nothing failed.
  : >"$tmp/empty"
  check "no arguments" 0 "$tmp/empty" "$tmp/empty"

  # Every text gets its own verdict line, in order.
  cat >"$tmp/three" <<'END'
`192.0.2.1': us Success; libc 0, air=PTR .family=2 .socklen=16 .addr=PTR .next=(nil): valid | us Success `192.0.2.1'; libc 0 `192.0.2.1': | PASS
`::1': us Success; libc 0, air=PTR .family=10 .socklen=28 .addr=PTR .next=(nil): valid | us Success `::1'; libc 0 `::1': | PASS
`1.2.3.x': us Invalid argument; libc Name or service not known, air=(nil): invalid | PASS
END
  check "three texts" 0 "$tmp/three" "" 192.0.2.1 ::1 1.2.3.x

  # One failing text among passing ones makes the whole run fail, and the
  # texts after it are still checked.
  cat >"$tmp/mixed" <<'END'
`192.0.2.1': us Success; libc 0, air=PTR .family=2 .socklen=16 .addr=PTR .next=(nil): valid | us Success `192.0.2.1'; libc 0 `192.0.2.1': | PASS
`fe80::1%': us Success; libc Name or service not known, air=(nil): valid not !libc_r | FAIL
`::1': us Success; libc 0, air=PTR .family=10 .socklen=28 .addr=PTR .next=(nil): valid | us Success `::1'; libc 0 `::1': | PASS
END
  check "one failure among several" 1 "$tmp/mixed" "" 192.0.2.1 'fe80::1%' ::1

  # Arguments are texts, never options.
  cat >"$tmp/dash" <<'END'
`-h': us Invalid argument; libc Name or service not known, air=(nil): invalid | PASS
END
  check "dash text" 0 "$tmp/dash" "" -h
  ;;
*)
  echo "unknown mode $mode"
  exit 2
  ;;
esac
exit $failed
