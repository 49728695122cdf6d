#!/usr/bin/env bash
# The public header stands alone, is valid C99, C11 and C++, and shows only
# the public interface.
set -euo pipefail
header=${1:?usage: check_header.sh path/to/ovra.h}
dir=$(dirname "$header")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A warning fails the check where the build treats warnings as errors.
werror=
if [[ ${OVRA_WERROR:-0} == 1 ]]; then werror=-Werror; fi

printf '#include <ovra.h>\nint main(void) { ovra_state s; (void)s; return ovra_st_ok; }\n' > "$tmp/use.c"
for std in c99 c11; do
  cc -std=$std -Wall -Wextra -pedantic $werror -I"$dir" -c "$tmp/use.c" -o "$tmp/use-$std.o"
done
cp "$tmp/use.c" "$tmp/use.cpp"
c++ -std=c++17 -Wall -Wextra -pedantic $werror -I"$dir" -c "$tmp/use.cpp" -o "$tmp/use-cxx.o"
c++ -std=c++20 -Wall -Wextra -pedantic $werror -I"$dir" -c "$tmp/use.cpp" -o "$tmp/use-cxx20.o"

# Internal and harness names stay out of the public header.
if grep -nE 'ovra__|\b(H(main|select|malloc|free|exit)|T[a-z_]+[A-Z]?\w*\()' "$header"; then
  echo "check_header: internal or harness names in $header" >&2
  exit 1
fi
echo "check_header: ok"
