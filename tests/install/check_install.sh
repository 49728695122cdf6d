#!/usr/bin/env bash
# Installs the library into a fresh prefix, builds the C examples out of
# tree through pkg-config and through the CMake package, and runs them.
set -euo pipefail
build=${1:?usage: check_install.sh BUILD_DIR SOURCE_DIR NAME...}
src=${2:?}
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
# A warning fails the check where the build treats warnings as errors.
werror=
if [[ ${OVRA_WERROR:-0} == 1 ]]; then werror=-Werror; fi

cmake --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/include/ovra.h"
pcdir=$(dirname "$(find "$prefix" -name ovra.pc)")
libdir=$(dirname "$(find "$prefix" -name 'libovra.so.1' | head -n1)")

# pkg-config road.
cc -std=c99 -Wall -Wextra $werror "$src/examples/lookup.c" -o "$tmp/lookup-pc" \
  $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs ovra)
# The static library needs nothing beyond the C library.
cc -std=c99 -Wall -Wextra $werror "$src/examples/lookup.c" -o "$tmp/lookup-static" \
  -I"$prefix/include" "$libdir/libovra.a"
# CMake package road.
cmake -S "$src/examples" -B "$tmp/example" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/example" >/dev/null

for exe in "$tmp/lookup-pc" "$tmp/lookup-static" "$tmp/example/lookup"; do
  echo "== $exe"
  LD_LIBRARY_PATH=$libdir "$exe" "$@" | tee "$tmp/out"
  grep -q . "$tmp/out" || { echo "check_install: no answers from $exe" >&2; exit 1; }
done

# An unknown type is said, and nothing is looked up.
status=0
LD_LIBRARY_PATH=$libdir "$tmp/example/lookup" host1.ovra.test host1.ovra.test:nosuch >"$tmp/out" 2>"$tmp/err" ||
  status=$?
want="lookup: unknown type \`nosuch' in \`host1.ovra.test:nosuch'; known types: a aaaa mx txt ns srv soa ptr-"
if [[ $status != 2 || -s $tmp/out || $(cat "$tmp/err") != "$want" ]]; then
  echo "check_install: lookup with an unknown type gave status $status, output '$(cat "$tmp/out")'," \
    "errors '$(cat "$tmp/err")'" >&2
  exit 1
fi

# The poll-loop example looks up addresses: give it the names asked for
# without a type.
names=()
for arg in "$@"; do [[ $arg == *:* ]] || names+=("$arg"); done
echo "== $tmp/example/pollloop"
LD_LIBRARY_PATH=$libdir "$tmp/example/pollloop" "${names[@]}" | tee "$tmp/out"
grep -q "^${names[0]} " "$tmp/out" || { echo "check_install: no address from pollloop" >&2; exit 1; }

# The installed log rewriter, with the bed's resolv.conf.
echo "== $prefix/bin/ovrnamer"
got=$(printf '192.0.2.1 - - x\n' | "$prefix/bin/ovrnamer")
[[ $got == "host1.ovra.test - - x" ]] || { echo "check_install: ovrnamer gave '$got'" >&2; exit 1; }
