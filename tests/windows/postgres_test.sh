#!/usr/bin/env bash
# quenlor.exe under Wine on a PostgreSQL server of its own on loopback (a
# primary and a synchronous standby from scripts/pg-test-server, with TLS):
# init on a postgresql:// value, add and check accounts (quenlor.exe, and a
# script client through Quenlor.dll, and a host of many short threads that
# unloads and reloads Quenlor.dll: tests/windows/thread_exit_client.c), the
# identity rules
# (only a server proven by the URI's root certificate with channel binding
# gets the password), and failover: with the primary killed and the standby
# promoted, the accounts are all there and logins and adds go on.
#   postgres_test.sh QUENLOR_EXE QUENLOR_DLL
# QUENLOR_WINDOWS_ARCH=i686 runs the 32-bit build's programs (and the
# 32-bit script host) instead.
# Needs a test server of the suite's kind to be at hand (QUENLOR_TEST_PG_URI,
# as scripts/test sets it); without one it is skipped (exit 77), unless
# QUENLOR_TEST_PG_REQUIRED=1, when it fails. Runs in the Wine prefix of the
# caller ($WINEPREFIX, with its wineserver); its settings folder and registry
# key are its own, the locator file in the system directory is the machine's
# one (CTest runs it alone among the tests that touch it).
set -euo pipefail
exe=$1
dll=$2
arch=${QUENLOR_WINDOWS_ARCH:-x86_64}
here=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${QUENLOR_TEST_PG_URI:-}" ]; then
  if [ "${QUENLOR_TEST_PG_REQUIRED:-0}" = 1 ]; then
    echo "FAILED: QUENLOR_TEST_PG_REQUIRED=1, but QUENLOR_TEST_PG_URI names no test server" >&2
    exit 1
  fi
  echo "skipped: no PostgreSQL test server (QUENLOR_TEST_PG_URI is unset)"
  exit 77
fi
failures=0
work=$(mktemp -d)
. "$here/scripts/wine-programs"
folder=$(wine_path_of "$work")
key="Software\\QuenlorPostgresTest\\$$"
q() { wine_program "$arch" "$exe" --root "$folder" "$@" 2>&1 | tr -d '\r' || true; }
pg_dir=$(mktemp -d /tmp/quenlor-wpg-XXXXXX)
cleanup() {
  q unregsvr "$(wine_path_of "$dll")" >/dev/null
  for view in 64 32; do wine_system x86_64 reg delete "HKLM\\$key" /f /reg:$view >/dev/null 2>&1 || true; done
  "$here/scripts/pg-test-server" stop "$pg_dir"
  rm -rf "$work"
}
trap cleanup EXIT
eval "$("$here/scripts/pg-test-server" start "$pg_dir" --standbys 1)"
. "$(dirname "$0")/cli_support.sh"
role_password=$(cat "$QUENLOR_TEST_PG_PASSWORD_FILE")
# The same CA file, by its Windows name, percent-encoded for the URI.
uri_encode() { printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n' | sed 's/\(..\)/%\1/g'; }
ca=$(uri_encode "$(wine_path_of "$QUENLOR_TEST_PG_CA")")
standby_port=${QUENLOR_TEST_PG_STANDBY_PORTS%% *}
hosts="127.0.0.1:$QUENLOR_TEST_PG_PORT,127.0.0.1:$standby_port"
proven="sslmode=verify-full&sslrootcert=$ca&channel_binding=require"
uri="postgresql://quenlor@$hosts/quenlor_test?$proven"
init() { printf '%s\n' "$role_password" | q init --force --password-stdin --sub-key "$key" --value-name DbPath "$@"; }

# What init refuses, before it writes anything: a server that need not prove
# who it is, by name, by a local socket or without a root certificate of the
# URI's own, and a URI that carries the password.
# Each case: what it is|the URI|a part of the refusal.
while IFS='|' read -r what refused why; do
  out=$(init --database "$refused")
  expect "init refuses $what" "$why" "$out"
  [[ $out != *"$role_password"* ]] || { echo "FAILED: the refusal of $what shows the password" >&2; failures=$((failures + 1)); }
done <<EOF
TLS without verification|postgresql://quenlor@$hosts/quenlor_test?sslmode=require&channel_binding=require|would get the password without proving who it is
no root certificate of its own|postgresql://quenlor@$hosts/quenlor_test?sslmode=verify-full&channel_binding=require|root certificate the URI does not name
no channel binding|postgresql://quenlor@$hosts/quenlor_test?sslmode=verify-full&sslrootcert=$ca|without proving who it is
a local socket|postgresql://quenlor@%2Ftmp:$QUENLOR_TEST_PG_PORT/quenlor_test|cannot prove which server listens on it
a plain host name|postgresql://quenlor@localhost:$QUENLOR_TEST_PG_PORT/quenlor_test|without proving who it is
a password in the URI|postgresql://quenlor:$role_password@$hosts/quenlor_test?$proven|carries a password
EOF
expect "the refusals wrote no settings" "^no$" "$([ -e "$work/quenlor.conf" ] && echo yes || echo no)"

# A server whose certificate the URI's root certificate did not sign does
# not get the password: another CA, made for the test, is refused.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/other.key" \
  -out "$work/other-ca.crt" -days 1 -subj "/CN=Another CA" 2>/dev/null
other="postgresql://quenlor@$hosts/quenlor_test?sslmode=verify-full&sslrootcert=$(uri_encode "$folder\\other-ca.crt")&channel_binding=require"
expect "a server the root certificate does not vouch for is refused" "certificate verify failed" \
  "$(init --database "$other")"

out=$(init --database "$uri")
expect "init on a postgresql:// value" "is set up" "$out"
expect "the settings keep the role's password protected" "^DatabasePassword = dpapi:" \
  "$(tr -d '\r' <"$work/quenlor.conf" | grep '^DatabasePassword')"
same "the settings never hold it in the clear" "no" "$(grep -qF "$role_password" "$work/quenlor.conf" && echo yes || echo no)"
expect "doctor finds the server" "database.*opens" "$(q doctor)"

# Login and add.
out=$(printf 'pw-of-ann-1\npw-of-ann-1\n' | q user add ann --right 5 --password-stdin)
expect "user add on the server" "added" "$out"
expect "the account logs in" "^5$" "$(echo pw-of-ann-1 | q user check ann --password-stdin)"
same "a wrong password does not (no match)" "3" \
  "$(echo wrong-password | wine_program "$arch" "$exe" --root "$folder" user check ann --password-stdin -q >/dev/null 2>&1 && echo 0 || echo $?)"
expect "the row is on the server" "ann" \
  "$(printf '\\connect quenlor_test\nSELECT xName FROM UcAccount;\n' | "$here/scripts/pg-test-server" sql "$pg_dir" primary)"

# The COM server on the same value: a script client walks the whole road
# of a login (check, list, add, update, delete), as on a database file.
printf 'alice pass 1\nalice pass 1\n' | q user add alice --right 5 --password-stdin --allow-weak-password >/dev/null
cp "$(dirname "$0")/login_road.vbs" "$work/"
expect "regsvr registers the server" "succeeded" "$(q regsvr "$(wine_path_of "$dll")")"
road=$(cd "$work" && QUENLOR_ROOT=$folder wine_system "$arch" cscript //nologo login_road.vbs registered \
       </dev/null 2>&1 | tr -d '\r' || true)
expect "the script client's road ends with no failed check" "^login road: 0 failed$" "$road"
expect "unregsvr unregisters it" "succeeded" "$(q unregsvr "$(wine_path_of "$dll")")"

# A host that starts and ends many threads, each logging in through the
# library, and unloads and loads it again: nothing stays behind.
threads=$(cd "$work" && QUENLOR_ROOT=$folder wine_program "$arch" "$(dirname "$dll")/thread_exit_client.exe" \
          "$(wine_path_of "$dll")" alice "alice pass 1" 5 </dev/null 2>&1 | tr -d '\r'; echo "exit status ${PIPESTATUS[0]}")
echo "$threads"
expect "a host's threads and reloads leave nothing behind" "^thread exit: 0 failed" "$threads"
expect "the host then exits cleanly" "^exit status 0$" "$threads"

# Failover: the primary is gone, the standby takes over.
"$here/scripts/pg-test-server" kill "$pg_dir" primary
"$here/scripts/pg-test-server" promote "$pg_dir" standby1
expect "after the failover the account logs in" "^5$" "$(echo pw-of-ann-1 | q user check ann --password-stdin)"
out=$(printf 'pw-of-bob-1\npw-of-bob-1\n' | q user add bob --right 7 --password-stdin)
expect "after the failover accounts are added" "added" "$out"
expect "the new account logs in" "^7$" "$(echo pw-of-bob-1 | q user check bob --password-stdin)"

# A registry value that carries a password (written by hand) is shown masked.
for view in 64 32; do
  wine_system x86_64 reg add "HKLM\\$key" /v DbPath /d "postgresql://quenlor:$role_password@$hosts/quenlor_test?$proven" \
    /f /reg:$view >/dev/null 2>&1
done
out=$(q doctor)
expect "doctor shows the value that carries a password" 'DbPath" = postgresql://quenlor:\*+@' "$out"
same "doctor never shows that password" "no" "$([[ $out == *"$role_password"* ]] && echo yes || echo no)"

if [ "$failures" -ne 0 ]; then
  echo "postgres_test: $failures checks failed" >&2
  exit 1
fi
echo "postgres_test: all checks passed"
