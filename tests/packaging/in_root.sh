#!/bin/bash
# Runs inside a clean Debian root right after the packages were installed
# there (scripts/test-packages copies this folder to /tmp/quenlor-check):
# the administrator's first steps with the default machine root, then the
# consumer project built through find_package(Quenlor) and through
# pkg-config, each logging in through the C++ API and by ProgID.
set -euo pipefail
here=/tmp/quenlor-check
fail() { echo "in the clean root: $*" >&2; exit 1; }
expect() {  # expect OUTPUT COMMAND... < input
  local got
  got=$("${@:2}") || fail "$* failed"
  [ "$got" = "$1" ] || fail "$* printed '$got', not '$1'"
}

[ "$(stat -c '%a %U' /etc/quenlor)" = "750 root" ] || fail "/etc/quenlor is not root's, mode 0750"
[ -z "$(ls -A /etc/quenlor)" ] || fail "/etc/quenlor is not empty"
[ -d /var/lib/quenlor ] && [ -z "$(ls -A /var/lib/quenlor)" ] || fail "/var/lib/quenlor is missing or not empty"
for f in /usr/share/man/man1/quenlor.1.gz /usr/share/man/man5/quenlor.conf.5.gz /usr/share/man/man8/pam_quenlor.8.gz \
         /usr/share/bash-completion/completions/quenlor /usr/share/zsh/vendor-completions/_quenlor; do
  [ -s "$f" ] || fail "$f is missing"
done
for f in /usr/bin/quenlor /usr/lib/*/libquenlor.so.1 /usr/lib/*/libquenlor_com.so.1 /usr/lib/*/quenlor/libQuenlor.so; do
  if readelf -d "$f" | grep -qE 'RUNPATH|RPATH'; then fail "$f carries a RUNPATH"; fi
done

# The command says the version the packages carry.
expect "quenlor $(dpkg-query -W -f='${Version}' quenlor | sed 's/-[^-]*$//')" quenlor --version
expect "$(quenlor --version | cut -d' ' -f2)" pkg-config --modversion quenlor

quenlor init
# A new root at the default place keeps its database under /var/lib.
[ -f /var/lib/quenlor/accounts.db ] || fail "init did not put the database in /var/lib/quenlor"
[ ! -e /etc/quenlor/data ] || fail "init made /etc/quenlor/data"
printf 'pw-of-alice\n' | quenlor user add alice --right 5 --password-stdin
expect 5 quenlor user check alice --password-stdin <<<'pw-of-alice'
quenlor regsvr   # the installed component, found by default

cmake -S "$here/consumer" -B /tmp/consumer-cmake >/dev/null
cmake --build /tmp/consumer-cmake >/dev/null
mkdir -p /tmp/consumer-pc
g++ -std=c++17 -o /tmp/consumer-pc/cxx_login "$here/consumer/cxx_login.cpp" $(pkg-config --cflags --libs quenlor)
gcc -std=c99 -o /tmp/consumer-pc/com_login "$here/consumer/com_login.c" $(pkg-config --cflags --libs quenlor-com)
for dir in /tmp/consumer-cmake /tmp/consumer-pc; do
  for client in cxx_login com_login; do
    expect 5 "$dir/$client" alice <<<'pw-of-alice'
    expect -999 "$dir/$client" alice <<<'wrong'
  done
done
# The Python client, from python3-quenlor, by ProgID.
expect 5 python3 -c "import quenlor_dispatch; print(quenlor_dispatch.Dispatch('Quenlor.Users').CheckUser('alice', 'pw-of-alice'))"

# Removing keeps everything; purging removes what the packages installed and
# says what it keeps: the machine root and the database are the administrator's.
apt-get remove -y -qq quenlor >/dev/null 2>&1 || fail "apt-get remove quenlor failed"
[ ! -e /usr/bin/quenlor ] || fail "remove left /usr/bin/quenlor"
for kept in /etc/quenlor/quenlor.conf /var/lib/quenlor/accounts.db; do
  [ -f "$kept" ] || fail "remove took $kept"
done
purged=$(apt-get purge -y -qq quenlor 2>&1) || fail "apt-get purge quenlor failed: $purged"
for kept in /etc/quenlor/quenlor.conf /var/lib/quenlor/accounts.db; do
  [ -f "$kept" ] || fail "purge took $kept"
done
for said in "kept /etc/quenlor" "kept /var/lib/quenlor"; do
  [[ $purged == *"$said"* ]] || fail "purge did not say '$said': $purged"
done
[ ! -e /usr/share/man/man1/quenlor.1.gz ] || fail "purge left the manual"
echo "in the clean root: packages install; init, login, CMake, pkg-config and Python clients work; remove and purge keep the accounts"
