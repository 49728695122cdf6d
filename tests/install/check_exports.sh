#!/usr/bin/env bash
# The shared library exports exactly the functions that the public header
# declares: no internal symbol leaks out, and no declared function is missing.
#   check_exports.sh path/to/ovra.h path/to/libovra.so
set -euo pipefail
header=${1:?usage: check_exports.sh HEADER SHARED_LIBRARY}
lib=${2:?}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The compiler lists every function the header declares (-aux-info), so the
# list does not depend on how the declarations are written or marked.
printf '#include <ovra.h>\n' >"$tmp/use.c"
cc -std=c11 -fsyntax-only -I"$(dirname "$header")" -aux-info "$tmp/aux" "$tmp/use.c"
grep -F "/$(basename "$header"):" "$tmp/aux" |
  sed -E 's|^/\*[^*]*\*/ extern [^(]*[ *]([A-Za-z_][A-Za-z0-9_]*) \(.*|\1|' |
  sort -u >"$tmp/declared"
nm -D --defined-only "$lib" | awk '{ print $NF }' | sort -u >"$tmp/exported"

if [[ ! -s $tmp/declared ]]; then
  echo "check_exports: no functions found in $header" >&2
  exit 1
fi
if ! diff -u --label declared --label exported "$tmp/declared" "$tmp/exported"; then
  echo "check_exports: $lib exports other symbols than $header declares" >&2
  exit 1
fi
echo "check_exports: ok ($(wc -l <"$tmp/declared") functions)"
