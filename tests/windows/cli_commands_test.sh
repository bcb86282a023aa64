#!/usr/bin/env bash
# The maintenance commands of quenlor.exe under Wine, on a machine set up by
# init with a password the test knows (so that Debian's sqlcipher shell can
# look inside the database): locator encode and decode, typelib of the
# component DLL, user import (all lines or none), migrate-passwords on a
# row an earlier version wrote in clear, and rekey (a fresh raw key,
# protected with DPAPI in the settings, the old password refused).
#   cli_commands_test.sh QUENLOR_EXE QUENLOR_DLL
# Runs in the Wine prefix of the caller ($WINEPREFIX, with its wineserver).
# Its settings folder and registry key are its own; the locator file in the
# system directory is the machine's one, so CTest runs this test alone
# among those that touch it (RESOURCE_LOCK).
set -euo pipefail
exe=$1
dll=$2
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../../scripts/wine-programs"
folder=$(wine_path_of "$work")
key="Software\\QuenlorCliCommandsTest\\$$"
q() { wine_program x86_64 "$exe" --root "$folder" "$@" 2>&1 | tr -d '\r' || true; }
status() { wine_program x86_64 "$exe" --root "$folder" "$@" >/dev/null 2>&1 </dev/null && echo 0 || echo $?; }
. "$(dirname "$0")/cli_support.sh"
# Test data, not a secret.
password='cli commands test password'
shell() {  # shell KEY SQL: Debian's sqlcipher shell on the test's database
  printf "PRAGMA key = '%s';\n%s\n" "$1" "$2" | sqlcipher -batch "$work/accounts.db" 2>&1
}

# locator: a file of its own, then one that does not decode.
out=$(q locator encode 'Software\Q' DbPath "$folder\\loc.uqf")
expect "locator encode writes the file" "wrote " "$out"
expect "the locator file is 4096 bytes" "^4096$" "$(stat -c %s "$work/loc.uqf")"
same "locator decode shows what encode wrote" $'sub key:    Software\\Q\nvalue name: DbPath' "$(q locator decode "$folder\\loc.uqf")"
expect "locator decode of a missing file fails" "^1$" "$(status locator decode "$folder\\missing.uqf")"
expect "decode creates nothing" "^no$" "$([ -e "$work/missing.uqf" ] && echo yes || echo no)"
expect "locator encode refuses a sub key over 1022 units" "^1$" "$(status locator encode "$(printf 'k%.0s' {1..1023})" v "$folder\\loc.uqf")"

# typelib: the type library of the component DLL, read by the system.
out=$(q typelib "$(wine_path_of "$dll")")
for expected in "library Quenlor" "interface _Users : IDispatch" "dual" "\[id\(0x60030006\)\]" \
    "HRESULT CheckUser\(\[in\] BSTR vName, \[in\] BSTR vPassword, \[out, retval\] long\* result\);" \
    "\[in, out\] SAFEARRAY\(short\)\* vA" "coclass Users" "\[default\] interface _Users;"; do
  expect "typelib shows $expected" "$expected" "$out"
done
expect "typelib of a file without one fails" "^1$" "$(status typelib "$(wine_path_of "$exe")")"

out=$(echo "$password" | q init --force --password-stdin --sub-key "$key" --value-name DbPath)
expect "init with a given password" "is set up" "$out"

# user import: every line or none.
out=$(printf 'ann:1:pw-of-ann\nbob:x:pw-of-bob\n' | q user import -)
expect "a bad line refuses the whole import" "line 2: the rights number is not a 32-bit integer" "$out"
expect "nothing was imported" "^0$" "$(shell "$password" "SELECT count(*) FROM UcAccount;")"
out=$(printf 'ann:1:long-enough\nbob:1:pw-b\n' | q user import -)
expect "a short password refuses the whole import" "line 2: the password is shorter than 8 characters" "$out"
out=$(printf 'ann:1:p:w\r\n\nbob:-2:\n' | q user import --allow-weak-password -)
expect "user import adds every line" "2 accounts added" "$out"
expect "the password is everything after the second colon" "^1$" "$(echo "p:w" | q user check ann --password-stdin)"
expect "the stored password is a hash" '^\$argon2id\$' "$(shell "$password" "SELECT xStr1 FROM UcAccount WHERE xName = 'ann';")"
out=$(printf 'cid:1:pw-of-cid\nann:1:pw-of-ann\n' | q user import -)
expect "an active name refuses the import" "line 2: an active account named ann exists already" "$out"
hash=$(shell "$password" "SELECT xStr1 FROM UcAccount WHERE xName = 'ann';")
out=$(printf 'dee:4:%s\n' "$hash" | q user import --hashed -)
expect "user import --hashed moves a stored hash as it is" "1 account added" "$out"
expect "the moved hash verifies" "^4$" "$(echo "p:w" | q user check dee --password-stdin)"
out=$(printf 'eve:4:plain\n' | q user import --hashed -)
expect "--hashed refuses what is not a hash" "line 1: not an Argon2id hash" "$out"

# migrate-passwords: a row an earlier version wrote in clear.
shell "$password" "INSERT INTO UcAccount (xName, xStr1, xRight, xRight1, xIsUsed) VALUES ('old', 'pa''ss', 3, 'x', 1);" >/dev/null
expect "a clear-text row logs in" "^3$" "$(echo "pa'ss" | q user check old --password-stdin)"
expect "migrate-passwords hashes it" "^1 password hashed$" "$(q migrate-passwords)"
expect "a second run has nothing to do" "^0 passwords hashed$" "$(q migrate-passwords)"
expect "every stored password is a hash" "^0$" "$(shell "$password" "SELECT count(*) FROM UcAccount WHERE xStr1 NOT LIKE '\$argon2id\$%';")"
expect "the migrated row logs in" "^3$" "$(echo "pa'ss" | q user check old --password-stdin)"

# rekey: a fresh raw key, kept protected; the old password no longer opens.
before=$(grep '^DatabasePassword' "$work/quenlor.conf" | tr -d '\r')
out=$(q rekey)
expect "rekey reports the new key" "has a new raw key, stored in" "$out"
after=$(grep '^DatabasePassword' "$work/quenlor.conf" | tr -d '\r')
expect "the new key is stored protected" "^DatabasePassword = dpapi:[A-Za-z0-9+/=]+$" "$after"
expect "the stored value changed" "^changed$" "$([ "$before" != "$after" ] && echo changed)"
# A raw key's whole form: the encrypted database and the scrambled locator
# are random bytes that hold a short "x'" now and then.
expect "no raw key in the clear in the settings folder" "^$" \
  "$(grep -rlaE "x'[0-9A-Fa-f]{64}'" "$work" || true)"
expect "no recovery or temporary file is left" "^$" "$(cd "$work" && ls | grep -E '\.rekey|\.tmp-' || true)"
expect "logins go on" "^3$" "$(echo "pa'ss" | q user check old --password-stdin)"
expect "the old password no longer opens the database" "not a database|file is encrypted" "$(shell "$password" "SELECT count(*) FROM UcAccount;")"
expect "doctor finds the database" "the component locates and opens its database" "$(q doctor)"

wine_system x86_64 reg delete "HKLM\\$key" /f >/dev/null 2>&1 || true

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "cli_commands_test: all checks passed"
