#!/usr/bin/env bash
# quenlor.exe under Wine, the road an administrator takes: init (the
# settings with the password protected by DPAPI, the locator in the system
# folder of each client bitness, the value in both views of the machine's
# registry), doctor for 64-bit and 32-bit clients, then user add, check
# (right and wrong) and list; without the 32-bit view's value doctor fails
# for 32-bit clients only; a settings file whose protected password is
# damaged makes doctor fail at the settings.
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
for folder_name in system32 syswow64; do
  expect "init writes a locator naming the key into $folder_name" "sub key: *Software.QuenlorCliTest" \
    "$(q locator decode "C:\\windows\\$folder_name\\zvUserdbInfo.uqf")"
done
view_value() {  # view_value 32|64: the value init wrote in that registry view
  wine_system x86_64 reg query "HKLM\\$key" /v DbPath /reg:"$1" 2>/dev/null | tr -d '\r' | sed -n 's/.*REG_SZ *//p'
}
expect "init writes the value in the 64-bit view" 'accounts\.db$' "$(view_value 64)"
same "init writes the same value in the 32-bit view" "$(view_value 64)" "$(view_value 32)"
out=$(q doctor)
expect "doctor finds the database" "the component locates and opens its database" "$out"
for bits in 64 32; do
  expect "doctor reads the registry value as $bits-bit clients do" \
    "registry value \($bits-bit clients\): \"DbPath\" = .*accounts.db" "$out"
  expect "doctor opens the database as $bits-bit clients do" "\[ ok \] database \($bits-bit clients\)" "$out"
done
# Without the 32-bit view's value, 32-bit clients find no database; doctor
# says so, and that 64-bit clients still do.
wine_system x86_64 reg delete "HKLM\\$key" /f /reg:32 >/dev/null 2>&1
out=$(q doctor || true)
expect "doctor fails for 32-bit clients without the 32-bit view's key" \
  "lookup fails at step \"registry key \(32-bit clients\)\"" "$out"
expect "while 64-bit clients still open the database" "\[ ok \] database \(64-bit clients\)" "$out"
wine_system x86_64 reg add "HKLM\\$key" /v DbPath /t REG_SZ /d "$(view_value 64)" /f /reg:32 >/dev/null 2>&1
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
for view in 64 32; do wine_system x86_64 reg delete "HKLM\\$key" /f /reg:$view >/dev/null 2>&1 || true; done

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "cli_test: all checks passed"
