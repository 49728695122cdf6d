# lib.sh - helpers for shell tests that run inside tests/bed/bed.
#
#   source "$OVRA_BED_ROOT/tests/bed/lib.sh"
#   check "host1 has its address" grep -qx 192.0.2.1 <<<"$(dig @127.0.0.2 host1.ovra.test +short)"
#   responder_start r1 127.0.0.5 "$script_file" [ALT_ADDR]
#   ... responder_log r1 ...
#   finish
#
# check DESC CMD...           runs CMD; prints "ok DESC" or "FAIL DESC"
# check_eq DESC WANT GOT      compares two strings
# responder_start NAME ADDR SCRIPT [ALT]
#                             starts $OVRA_RESPONDER on ADDR:53 with the
#                             script file SCRIPT (and --alt-source ALT) and
#                             waits until it is ready; its log is
#                             $OVRA_BED_DIR/NAME.log
# responder_log NAME          prints that log
# responder_stop NAME         stops it (SIGTERM) and waits for it
# finish                      prints the tally; exits 1 if any check failed
#
# Responders still running when the test exits are stopped.

bed_passed=0
bed_failed=0
declare -A bed_responders=()

check() {
  local desc=$1
  shift
  if "$@"; then
    echo "ok   $desc"
    bed_passed=$((bed_passed + 1))
  else
    echo "FAIL $desc"
    bed_failed=$((bed_failed + 1))
  fi
}

check_eq() {
  if [[ $2 == "$3" ]]; then
    echo "ok   $1"
    bed_passed=$((bed_passed + 1))
  else
    echo "FAIL $1"
    echo "     want: $(printf '%q' "$2")"
    echo "     got:  $(printf '%q' "$3")"
    bed_failed=$((bed_failed + 1))
  fi
}

responder_start() {
  local name=$1 addr=$2 script=$3 alt=${4:-} i
  local out=$OVRA_BED_DIR/$name.out
  [[ -x ${OVRA_RESPONDER:-} ]] || { echo "responder_start: OVRA_RESPONDER not set" >&2; return 1; }
  local args=(--listen "$addr" --script "$script" --log "$OVRA_BED_DIR/$name.log")
  [[ -n $alt ]] && args+=(--alt-source "$alt")
  : >"$OVRA_BED_DIR/$name.log"
  "$OVRA_RESPONDER" "${args[@]}" >"$out" 2>&1 </dev/null &
  bed_responders[$name]=$!
  for ((i = 0; i < 250; i++)); do
    grep -qx ready "$out" 2>/dev/null && return 0
    if ! kill -0 "${bed_responders[$name]}" 2>/dev/null; then
      echo "responder_start: $name did not start:" >&2
      cat "$out" >&2
      unset "bed_responders[$name]"
      return 1
    fi
    sleep 0.02
  done
  echo "responder_start: $name not ready after 5 s" >&2
  return 1
}

responder_log() {
  cat "$OVRA_BED_DIR/$1.log"
}

responder_stop() {
  local pid=${bed_responders[$1]:-}
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset "bed_responders[$1]"
}

bed_stop_all() {
  local name
  for name in "${!bed_responders[@]}"; do
    responder_stop "$name"
  done
}
trap bed_stop_all EXIT

finish() {
  echo "$bed_passed passed, $bed_failed failed"
  [[ $bed_failed == 0 && $bed_passed -gt 0 ]]
  exit
}
