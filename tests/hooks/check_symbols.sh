#!/usr/bin/env bash
# The hooked library and the programs reach the platform only through the
# hooks, and no code of the project allocates behind them (calloc, strdup,
# operator new, a C++ runtime container).
#   check_symbols.sh HOOKED_LIB DIRECT_LIB PROGRAM_OBJECT...
set -euo pipefail
hooked=$1 direct=$2
shift 2
status=0

# Calls a hooked unit must make through its hook instead.
hooked_forbidden='malloc|calloc|realloc|free|strdup|strndup|socket|connect|sendto|recvfrom|read|write|close|fcntl|select|poll|gettimeofday|clock_gettime|getpid|fopen|exit'
# Allocations no unit may make at all.
never='calloc|strdup|strndup|asprintf|vasprintf|_Znwm|_Znam|_ZnwmRKSt9nothrow_t|__cxa_throw|_ZSt[0-9]+__throw_\w+'

check() {  # check LABEL PATTERN FILE...
  local label=$1 pattern=$2
  shift 2
  local syms hits
  syms=$(nm -u -A "$@")
  hits=$(grep -E " U ($pattern)\$" <<<"$syms" || true)
  if [[ -n $hits ]]; then
    echo "check_symbols: $label:"
    echo "$hits"
    status=1
  fi
}

check "platform call outside the hooks" "$hooked_forbidden" "$hooked" "$@"
check "allocation behind the hooks" "$never" "$hooked" "$direct" "$@"
[[ $status == 0 ]] && echo "check_symbols: ok"
exit $status
