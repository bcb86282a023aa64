#!/usr/bin/env bash
# What `cmake --install` puts down, checked in a staging directory (DESTDIR):
# the libraries under their SONAMEs, no RUNPATH in any installed ELF file,
# the installed quenlor registering the installed component by default, and
# the consumer project of tests/packaging built through find_package(Quenlor)
# and logging in through both interfaces.
# Usage: install_tree_test.sh BUILD_DIR SOURCE_DIR [SANITIZERS]
# (a consumer of sanitized libraries is built with the same sanitizers)
set -euo pipefail
build=$1 source=$2 sanitize=${3:-}
dest=$(mktemp -d /tmp/quenlor-install-XXXXXX)
trap 'rm -rf "$dest"' EXIT
fail() { echo "install_tree: $*" >&2; exit 1; }

DESTDIR=$dest cmake --install "$build" >/dev/null
bin=$(find "$dest" -path '*/bin/quenlor' -type f)
prefix=${bin%/bin/quenlor}
libdir=$(dirname "$(find "$dest" -name libquenlor.so.1)")

for lib in libquenlor libquenlor_com; do
  [ "$(readlink "$libdir/$lib.so")" = "$lib.so.1" ] || fail "$lib.so does not link to $lib.so.1"
  [ -f "$libdir/$(readlink "$libdir/$lib.so.1")" ] || fail "$lib.so.1 is not a link to the library"
  readelf -d "$libdir/$lib.so.1" | grep -q "SONAME.*\[$lib.so.1\]" || fail "$lib.so.1 has another SONAME"
done
[ -f "$libdir/quenlor/libQuenlor.so" ] || fail "the component is not in $libdir/quenlor"
for header in users.hpp quenlor_com.h com_runtime.h com_users.h; do
  [ -f "$prefix/include/quenlor/$header" ] || fail "public header $header missing"
done
while IFS= read -r -d '' f; do
  if head -c 4 "$f" | grep -q $'\x7fELF' && readelf -d "$f" | grep -qE 'RPATH|RUNPATH'; then
    fail "${f#"$dest"} carries a RUNPATH"
  fi
done < <(find "$dest" -type f -print0)

export LD_LIBRARY_PATH=$libdir QUENLOR_ROOT=$dest/machine
# One version everywhere: the command, pkg-config and the CMake package say
# the project's version (the component's version resource keeps its own form).
version=$("$bin" --version) || fail "quenlor --version failed"
for pc in quenlor quenlor-com; do
  pc_version=$(sed -n 's/^Version: //p' "$libdir/pkgconfig/$pc.pc")
  [ "$version" = "quenlor $pc_version" ] || fail "quenlor --version says '$version', $pc.pc says '$pc_version'"
done
grep -q "PACKAGE_VERSION \"${version#quenlor }\"" "$libdir/cmake/Quenlor/QuenlorConfigVersion.cmake" ||
  fail "the CMake package has another version than '$version'"
"$bin" init >/dev/null
printf 'pw-of-alice\n' | "$bin" user add alice --right 5 --password-stdin >/dev/null
out=$("$bin" regsvr) || fail "regsvr failed: $out"
[[ $out == *" in $libdir/quenlor/libQuenlor.so succeeded."* ]] || fail "regsvr registered: $out"

flags=()
if [ -n "$sanitize" ]; then
  flags=(-DCMAKE_C_FLAGS="-fsanitize=$sanitize" -DCMAKE_CXX_FLAGS="-fsanitize=$sanitize")
fi
cmake -S "$source/tests/packaging/consumer" -B "$dest/consumer" -DCMAKE_PREFIX_PATH="$prefix" "${flags[@]}" \
  >/dev/null || fail "find_package(Quenlor) failed"
cmake --build "$dest/consumer" >/dev/null || fail "the consumer does not build"
for client in cxx_login com_login; do
  got=$("$dest/consumer/$client" alice <<<'pw-of-alice') || fail "$client failed"
  [ "$got" = 5 ] || fail "$client printed '$got', not 5"
done
