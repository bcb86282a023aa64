#!/usr/bin/env bash
# quenlor.exe under Wine, the road an administrator takes: init (the
# settings with the password protected by DPAPI, the locator in the system
# directory, the value in the machine's registry), doctor, then user add,
# check (right and wrong) and list; a settings file whose protected password
# is damaged makes doctor fail at the settings.
#   cli_test.sh QUENLOR_EXE
# Runs in the Wine prefix of the caller ($WINEPREFIX, with its wineserver).
# Its settings folder and registry key are its own; the locator file in the
# system directory is the machine's one, so CTest runs this test alone
# among those that touch it (RESOURCE_LOCK).
set -euo pipefail
exe=$1
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../../scripts/wine-programs"
folder=$(wine_path_of "$work")
key="Software\\QuenlorCliTest\\$$"
q() { wine_program x86_64 "$exe" --root "$folder" "$@" 2>&1 | tr -d '\r'; }
. "$(dirname "$0")/cli_support.sh"

out=$(q init --force --sub-key "$key" --value-name DbPath)
expect "init sets the machine up" "is set up" "$out"
expect "init writes the protected password" "^DatabasePassword = dpapi:[A-Za-z0-9+/=]+" "$(tr -d '\r' <"$work/quenlor.conf")"
expect "the settings hold no raw key" "^$" "$(grep -c "x'" "$work/quenlor.conf" | grep -v '^0$' || true)"
out=$(q doctor)
expect "doctor finds the database" "the component locates and opens its database" "$out"
expect "doctor reads the registry value" "registry value: \"DbPath\" = .*accounts.db" "$out"
out=$(echo "pässword-1" | q user add alice --right 5 --password-stdin)
expect "user add" "account alice added" "$out"
out=$(echo "pässword-1" | q user check alice --password-stdin)
expect "user check with the right password gives the rights number" "^5$" "$out"
out=$(echo "wrong" | q user check alice --password-stdin || true)
expect "user check with a wrong password fails" "no match" "$out"
out=$(q user list)
expect "user list" "^1	alice	5	" "$out"

sed -i 's/^DatabasePassword = dpapi:.\{8\}/DatabasePassword = dpapi:AAAAAAAA/' "$work/quenlor.conf"
out=$(q doctor || true)
expect "doctor names a protected password that does not decrypt" "FAIL.*cannot be decrypted" "$out"
wine_system x86_64 reg delete "HKLM\\$key" /f >/dev/null 2>&1 || true

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "cli_test: all checks passed"
