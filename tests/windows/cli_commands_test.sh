#!/usr/bin/env bash
# The maintenance commands of quenlor.exe under Wine, on a machine set up by
# init with a password the test knows (so that Debian's sqlcipher shell can
# look inside the database): locator encode and decode, typelib of the
# component DLL, user import (all lines or none), migrate-passwords on a
# row an earlier version wrote in clear, backup (an encrypted copy that
# opens with the key, an existing file kept without --force), restore (the
# backup back in place, the replaced database kept, unsound copies
# refused), rekey (a fresh
# raw key, protected with DPAPI in the settings, the old password refused),
# user export imported into a second, empty settings folder, and uninit
# (nothing removed without --yes or when a check fails; then only what init
# set up). Arguments and output outside the system's code page: Chinese registry names given to
# locator (and refused by init, as the component could not find them),
# account names with accents and in Chinese, and what a console (a
# pseudo-terminal under Wine) shows of them and reads at its prompt.
# And import-mdb of the legacy files the Linux command tests use (the
# summary, a damaged file, the file's database password, the import and its
# refusal to run twice), in a settings folder of its own.
#   cli_commands_test.sh QUENLOR_EXE QUENLOR_DLL LEGACY_FILES_EXE
# Runs in the Wine prefix of the caller ($WINEPREFIX, with its wineserver).
# Its settings folder and registry key are its own; the locator file in the
# system directory is the machine's one, so CTest runs this test alone
# among those that touch it (RESOURCE_LOCK).
set -euo pipefail
exe=$1
dll=$2
legacy_files=$3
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
shell() {  # shell KEY SQL [FILE]: Debian's sqlcipher shell on the test's database (or FILE)
  printf "PRAGMA key = '%s';\n%s\n" "$1" "$2" | sqlcipher -batch "${3:-$work/accounts.db}" 2>&1
}
# What a console shows of a command (on_console.py: a pseudo-terminal,
# which Wine makes the program's console), answering its prompts with the
# --answer texts given first.
on_console() {
  local answers=()
  while [ "$1" = --answer ]; do answers+=("$1" "$2"); shift 2; done
  local loader
  loader=$(wine_loader x86_64)
  WINELOADER=$loader "$(dirname "$0")/on_console.py" "${answers[@]}" -- "$loader" "$exe" --root "$folder" "$@" \
    </dev/null || true
}

# locator: a file of its own, then one that does not decode.
out=$(q locator encode 'Software\Q' DbPath "$folder\\loc.uqf")
expect "locator encode writes the file" "wrote " "$out"
expect "the locator file is 4096 bytes" "^4096$" "$(stat -c %s "$work/loc.uqf")"
same "locator decode shows what encode wrote" $'sub key:    Software\\Q\nvalue name: DbPath' "$(q locator decode "$folder\\loc.uqf")"
expect "locator decode of a missing file fails" "^1$" "$(status locator decode "$folder\\missing.uqf")"
expect "decode creates nothing" "^no$" "$([ -e "$work/missing.uqf" ] && echo yes || echo no)"
out=$(q locator encode '软件\测试' '路径' "$folder\\loc-zh.uqf")
expect "locator encode takes Chinese names" "wrote " "$out"
same "locator decode gives them back as given" $'sub key:    软件\\测试\nvalue name: 路径' \
  "$(q locator decode "$folder\\loc-zh.uqf")"
expect "a console shows them as they are" '^sub key: +软件\\测试$' "$(on_console locator decode "$folder\\loc-zh.uqf")"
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

# backup: a copy encrypted with the database's key, with every account.
rows="SELECT xID, xName, xStr1, xRight, xRight1, xIsUsed FROM UcAccount ORDER BY xID;"
out=$(q backup "$folder\\backup.db")
expect "backup writes the copy" "is copied to .*backup.db, encrypted with its key" "$out"
same "backup shows no password" "" "$(grep -F "$password" <<<"$out" || true)"
same "the copy opens with the key and holds every account" "$(shell "$password" "$rows")" \
  "$(shell "$password" "$rows" "$work/backup.db")"
same "the copy is intact" "ok" "$(shell "$password" "PRAGMA integrity_check;" "$work/backup.db")"
expect "the copy does not open with another key" "not a database|file is encrypted" \
  "$(shell "another key" "SELECT count(*) FROM UcAccount;" "$work/backup.db")"
same "the copy holds no stored password in the clear" "0" "$(grep -ac 'argon2id' "$work/backup.db" || true)"
same "the copy is no plain SQLite file" "0" "$(grep -ac 'SQLite format 3' "$work/backup.db" || true)"
copy_before=$(md5sum <"$work/backup.db")
expect "backup keeps an existing file without --force" "exists already; --force replaces it" \
  "$(q backup "$folder\\backup.db")"
same "that refusal fails" 1 "$(status backup "$folder\\backup.db")"
same "the existing copy is untouched" "$copy_before" "$(md5sum <"$work/backup.db")"
same "backup --force replaces it" 0 "$(status backup --force "$folder\\backup.db")"
same "no partial copy is left" "" "$(cd "$work" && ls | grep -F '.partial-' || true)"

# restore: the backup comes back in place of the database, what it replaces
# is kept beside it; a copy that is not a sound account database of this
# machine is refused with the database as it was.
listed=$(q user list --all --json)
backup_sum=$(md5sum <"$work/backup.db")
echo "password-of-carl" | q user add carl --right 1 --password-stdin >/dev/null
q user del ann >/dev/null
names="SELECT group_concat(xName, ',') FROM (SELECT xName FROM UcAccount ORDER BY xID);"
changed=$(shell "$password" "$names")
kept_copies() { cd "$work" && ls | grep -F 'accounts.db.before-restore-' || true; }
make_copy() {  # make_copy CASE: the refused copies, at $work/copy.db
  rm -f "$work/copy.db"
  case "$1" in
    "another key") shell "another key" "CREATE TABLE UcAccount (xID INTEGER);" "$work/copy.db" >/dev/null ;;
    "no account table") shell "$password" "CREATE TABLE Other (xID INTEGER);" "$work/copy.db" >/dev/null ;;
    "not a database") head -c 8192 /dev/zero | tr '\0' x >"$work/copy.db" ;;
    "no such file") ;;
  esac
}
for case in "another key|does not open with the database's key" "no account table|holds no table UcAccount" \
    "not a database|does not open with the database's key" "no such file|cannot|not found|No such file" \
    "the database itself|is the database itself"; do
  name=${case%%|*} says=${case#*|}
  make_copy "$name"
  file="$folder\\copy.db"
  [ "$name" = "the database itself" ] && file="$folder\\accounts.db"
  out=$(q restore "$file")
  expect "restore refuses $name" "$says" "$out"
  expect "... and says the database is as it was" "the database is as it was" "$out"
  same "... which it is" "$changed" "$(shell "$password" "$names")"
  same "... and keeps no copy" "" "$(kept_copies)"
done
same "a refused restore fails" 1 "$(status restore "$folder\\copy.db")"
rm -f "$work/copy.db"
out=$(q restore "$folder\\backup.db")
expect "restore puts the backup in place" "\(4 accounts\)" "$out"
same "restore shows no password" "" "$(grep -F "$password" <<<"$out" || true)"
same "the accounts are the backup's" "$listed" "$(q user list --all --json)"
same "a restored account logs in" 3 "$(echo "pa'ss" | q user check old --password-stdin)"
same "the copy restored from is left as it is" "$backup_sum" "$(md5sum <"$work/backup.db")"
kept=$(kept_copies)
expect "what it replaced is kept beside it" "^accounts.db.before-restore-" "$kept"
expect "... named in the output" "$kept" "$out"
same "... whole" "$changed" "$(shell "$password" "$names" "$work/$kept")"
rm -f "$work/backup.db" "$work/$kept"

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

# Account names with accents and in Chinese, given as arguments.
out=$(echo "pässwort-李明" | q user add 李明 --right 6 --password-stdin)
expect "user add takes a Chinese name" "account 李明 added" "$out"
echo "password-of-jürgen" | q user add jürgen --right 7 --password-stdin >/dev/null
expect "user list shows them" $'\t李明\t6\t' "$(q user list)"
# (The console turns tabs into blanks.)
expect "a console shows them as they are" '^6 +jürgen +7 ' "$(on_console user list)"
same "user check finds the Chinese name" 6 "$(echo "pässwort-李明" | q user check 李明 --password-stdin)"
same "user check finds the accented name" 7 "$(echo "password-of-jürgen" | q user check jürgen --password-stdin)"
# A password typed at the console's prompt is the same password as the one
# given on standard input, whatever the console's code page.
out=$(on_console --answer "pässwort-李明" --answer "pässwort-李明" user add zoë --right 8)
expect "user add asks on the console" "account zoë added" "$out"
same "the password typed there logs in" 8 "$(echo "pässwort-李明" | q user check zoë --password-stdin)"

# user export, imported into a second, empty settings folder. The locator
# in the system directory is the machine's one: once the second folder is
# set up, it names the second folder's registry value.
out=$(q user export "$folder\\accounts.jsonl" 2>&1)
expect "user export writes the file" "accounts exported to .*accounts.jsonl" "$out"
same "user export keeps an existing file" 1 "$(status user export "$folder\\accounts.jsonl")"
exported=$(tr -d '\r' <"$work/accounts.jsonl")
expect "the file starts with the format line" '^\{"format":"quenlor-accounts","version":1\}$' "$(head -n 1 <<<"$exported")"
same "user export to standard output writes the same" "$exported" "$(wine_program x86_64 "$exe" --root "$folder" user export 2>/dev/null | tr -d '\r')"
listed=$(q user list --all --json)
mkdir "$work/second"
second=$(wine_path_of "$work/second")
q2() { wine_program x86_64 "$exe" --root "$second" "$@" 2>&1 | tr -d '\r' || true; }
out=$(echo "$password" | q2 init --force --password-stdin --sub-key "$key-second" --value-name DbPath)
expect "a second folder is set up" "is set up" "$out"
out=$(q2 user import "$folder\\accounts.jsonl")
expect "the export is imported into it" "accounts imported with their ids" "$out"
same "it lists the same accounts" "$listed" "$(q2 user list --all --json)"
same "it exports the same" "$exported" "$(wine_program x86_64 "$exe" --root "$second" user export 2>/dev/null | tr -d '\r')"
same "the migrated account logs in" 3 "$(echo "pa'ss" | q2 user check old --password-stdin)"
same "the Chinese name logs in" 6 "$(echo "pässwort-李明" | q2 user check 李明 --password-stdin)"
expect "a second import into the full table is refused" "^1$" \
  "$(wine_program x86_64 "$exe" --root "$second" user import "$folder\\accounts.jsonl" >/dev/null 2>&1 </dev/null && echo 0 || echo $?)"

# init and registry names: the component reads the registry with the narrow
# calls in the system code page (CP1252 under this Wine), so init takes
# names that code page holds, and refuses Chinese ones (named whole in the
# refusal) rather than write a value the component would never find.
zh_key="$key-中文"
out=$(echo "$password" | q2 init --force --password-stdin --sub-key "$zh_key" --value-name 路径)
expect "init refuses registry names the system code page cannot hold" \
  "the registry key \"Software.*-中文\" has characters that the system code page cannot hold" "$out"
de_key="$key-Größe"
out=$(echo "$password" | q2 init --force --password-stdin --sub-key "$de_key" --value-name Pfad-é)
expect "init takes accented registry names" "registry value: HKEY_LOCAL_MACHINE\\\\.*-Größe, \"Pfad-é\"" "$out"
expect "the component finds the database through them" "the component locates and opens its database" "$(q2 doctor)"
wine_system x86_64 reg export "HKLM\\${key%\\*}" "$(wine_path_of "$work/export.reg")" /y >/dev/null 2>&1 || true
exported_reg=$(iconv -f UTF-16 -t UTF-8 "$work/export.reg" 2>/dev/null | tr -d '\r' || true)
expect "the registry holds the key" "^\[HKEY_LOCAL_MACHINE\\\\.*\\\\$$-Größe\]$" "$exported_reg"
expect "and the value naming the database" '^"Pfad-é"=".*second\\\\accounts.db"$' "$exported_reg"
same "and no key in Chinese" "" "$(grep -F '中文' <<<"$exported_reg" || true)"

# import-mdb, in a settings folder of its own: the legacy files are read
# by a confined child of quenlor.exe.
mkdir "$work/legacy"
legacy=$(wine_path_of "$work/legacy")
ql() { wine_program x86_64 "$exe" --root "$legacy" "$@" 2>&1 | tr -d '\r' || true; }
statusl() { wine_program x86_64 "$exe" --root "$legacy" "$@" >/dev/null 2>&1 </dev/null && echo 0 || echo $?; }
out=$(echo "$password" | ql init --force --password-stdin --sub-key "$key-legacy" --value-name DbPath)
expect "a folder for the import is set up" "is set up" "$out"
wine_program x86_64 "$legacy_files" "$legacy" >/dev/null
out=$(ql import-mdb "$legacy\\legacy.mdb" --dry-run)
for expected in "\(Jet 4\)" "accounts: 3 \(inactive: 1\)" "names on more than one row: 1 \(alice\)" \
    "dry run: nothing was written"; do
  expect "import-mdb --dry-run shows $expected" "$expected" "$out"
done
expect "the dry run wrote nothing" "^0$" "$(shell "$password" "SELECT count(*) FROM UcAccount;" "$work/legacy/accounts.db")"
out=$(ql import-mdb "$legacy\\broken.mdb")
expect "a damaged file is refused" "the file is damaged: the Jet library stopped|cannot be read; nothing was imported" "$out"
expect "a damaged file is an error" "^1$" "$(statusl import-mdb "$legacy\\broken.mdb")"
out=$(ql import-mdb "$legacy\\locked.mdb" --dry-run)
expect "an unchecked database password is named" "holds a database password; it was not checked" "$out"
out=$(echo "Old-Secrex" | ql import-mdb "$legacy\\locked.mdb" --legacy-password-stdin)
expect "a wrong legacy password is refused" "does not match" "$out"
expect "the wrong legacy password is never shown" "^$" "$(grep -F "Old-Secre" <<<"$out" || true)"
out=$(echo "Old-Secret" | ql import-mdb "$legacy\\locked.mdb" --dry-run --legacy-password-stdin)
expect "the right legacy password matches" "the file's database password matches" "$out"
expect "the right legacy password is never shown" "^$" "$(grep -F "Old-Secret" <<<"$out" || true)"
expect "nothing was imported from the refused files" "^0$" "$(shell "$password" "SELECT count(*) FROM UcAccount;" "$work/legacy/accounts.db")"
out=$(ql import-mdb "$legacy\\legacy.mdb")
expect "import-mdb imports the accounts" "3 accounts imported" "$out"
same "the ids, names and rights are kept" $'3|张三|5\n7|alice|2\n9|alice|4' \
  "$(shell "$password" "SELECT xID, xName, xRight FROM UcAccount ORDER BY xID;" "$work/legacy/accounts.db")"
expect "the imported password is a hash" '^\$argon2id\$' "$(shell "$password" "SELECT xStr1 FROM UcAccount WHERE xID = 3;" "$work/legacy/accounts.db")"
same "an imported account logs in" 5 "$(echo "s3cret" | ql user check 张三 --password-stdin)"
out=$(ql import-mdb "$legacy\\legacy.mdb")
expect "a second import is refused" "already holds 3 rows" "$out"
expect "the refused import changed nothing" "^3$" "$(shell "$password" "SELECT count(*) FROM UcAccount;" "$work/legacy/accounts.db")"
# The reader started by hand, without the job, pipe and file its parent gives
# it, reads nothing.
same "the reader refuses to run without what its parent sets up" 4 \
  "$(wine_program x86_64 "$exe" --legacy-jet-reader 4 8 00 >/dev/null 2>&1 </dev/null && echo 0 || echo $?)"

# uninit: checks first, then removes what init set up, and only that.
mkdir "$work/third"
third=$(wine_path_of "$work/third")
q3() { wine_program x86_64 "$exe" --root "$third" "$@" 2>&1 | tr -d '\r' || true; }
status3() { wine_program x86_64 "$exe" --root "$third" "$@" >/dev/null 2>&1 </dev/null && echo 0 || echo $?; }
echo "$password" | q3 init --force --password-stdin --sub-key "$key-third" --value-name DbPath >/dev/null
locator_file="$WINEPREFIX/drive_c/windows/system32/zvUserdbInfo.uqf"
locator32_file="$WINEPREFIX/drive_c/windows/syswow64/zvUserdbInfo.uqf"
value_of() {  # value_of NAME [32|64]: the value in that registry view (default 64)
  wine_system x86_64 reg query "HKLM\\$key-third" /v "$1" /reg:"${2:-64}" 2>/dev/null | tr -d '\r' |
    sed -n 's/.*REG_SZ *//p'
}
left() {  # what of init's setup is there: database, settings, locator and value (for 64- and 32-bit clients)
  local what=""
  [ -e "$work/third/accounts.db" ] && what+="database "
  [ -e "$work/third/quenlor.conf" ] && what+="settings "
  [ -e "$locator_file" ] && what+="locator "
  [ -n "$(value_of DbPath)" ] && what+="value "
  [ -e "$locator32_file" ] && what+="locator32 "
  [ -n "$(value_of DbPath 32)" ] && what+="value32 "
  echo "${what% }"
}
all="database settings locator value locator32 value32"
same "init set the third folder up" "$all" "$(left)"
q3 rekey >/dev/null
same "rekey leaves its lock file beside the settings" "yes" "$([ -e "$work/third/quenlor.conf.lock" ] && echo yes)"
out=$(q3 uninit)
expect "uninit without --yes lists what it would remove" "would remove:" "$out"
expect "... the database" "the database .*third.accounts.db" "$out"
same "and fails" 1 "$(status3 uninit)"
same "and removes nothing" "$all" "$(left)"
mv "$work/third/accounts.db" "$work/third/kept.db"
shell "another key of this test" "CREATE TABLE t (x);" "$work/third/accounts.db" >/dev/null
out=$(q3 uninit --yes)
expect "uninit refuses a database the machine's password does not open" "does not open intact.*nothing was removed" "$out"
same "that refusal fails" 1 "$(status3 uninit --yes)"
same "and removes nothing" "$all" "$(left)"
mv "$work/third/kept.db" "$work/third/accounts.db"
wine_system x86_64 reg add "HKLM\\$key-third" /v Other /d kept /f >/dev/null 2>&1
echo "not init's" >"$work/third/notes.txt"
out=$(q3 uninit --yes)
expect "uninit --yes removes the database" "^removed the database .*accounts.db$" "$out"
same "and all that init set up" "" "$(left)"
same "it keeps another value of the key" "kept" "$(value_of Other)"
expect "it keeps the folder holding other files" "^kept the settings folder" "$out"
same "and those files" "notes.txt" "$(ls "$work/third")"
same "a second uninit finds nothing to do" "nothing that quenlor init sets up is on this machine" "$(q3 uninit --yes)"

for k in "$key" "$key-second" "$de_key" "$key-third" "$key-legacy"; do
  for view in 64 32; do wine_system x86_64 reg delete "HKLM\\$k" /f /reg:$view >/dev/null 2>&1 || true; done
done

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "cli_commands_test: all checks passed"
