#!/usr/bin/env python3
"""Reads the commands and options of quenlor(1) from its Markdown source, and
writes the bash completion script from them.

    completion.py docs/man/quenlor.1.md BASH_OUTPUT [ZSH_OUTPUT]

The manual is the one source: every `## path` heading under `# COMMANDS` is
a command (`## user add` is `add` under `user`), and every definition term
that starts with `**--option**` under it is one of its options; an option
followed by `*VALUE*` in its term takes a value (`*DIR*` a directory, `*FILE*`,
`*PATH*` or `*LIBRARY*` a file, anything else a word not completed). Options
under `# OPTIONS` are accepted by every command. A command whose synopsis
(the first line after its heading) names `*FILE*` or `*LIBRARY*` completes
file names as arguments; one whose synopsis names an existing account
(`[*NAME*]`, or `user check *NAME*`) completes the names of the accounts,
for root only (who can read them), through `quenlor user list --all`.
The zsh completion is made from the same tables. tests/man_pages_test.py
holds the manual to the command's own --help with the same reader.
"""

import re
import sys

FILE_WORDS = {"FILE", "PATH", "LIBRARY"}


class Manual:
    def __init__(self, text):
        self.commands = {"": {"options": {}, "files": False, "names": False}}  # path -> what it accepts
        self.global_options = {}  # option -> kind of value (None: takes none)
        section, path, first_line = None, None, False
        lines = text.splitlines()
        for i, line in enumerate(lines):
            if line.startswith("# "):
                section, path = line[2:].strip(), None
                continue
            if section == "COMMANDS" and line.startswith("## "):
                path = " ".join(line[3:].split())
                self.commands[path] = {"options": {}, "files": False, "names": False}
                first_line = True
                continue
            if first_line and line.strip():
                first_line = False
                self.commands[path]["files"] = bool(
                    re.search(r"\*(%s)\*" % "|".join(FILE_WORDS), line))
                self.commands[path]["names"] = bool(
                    re.search(r"\[\*NAME\*\]", line) or path == "user check")
                continue
            is_term = (line.startswith("**-") and i + 1 < len(lines) and lines[i + 1].startswith(":"))
            if not is_term:
                continue
            kind = self._value_kind(line)
            options = re.findall(r"\*\*(-[-\w]+)\*\*", line)
            target = (self.global_options if section == "OPTIONS" else
                      self.commands[path]["options"] if section == "COMMANDS" and path else None)
            if target is not None:
                for option in options:
                    target[option] = kind

    @staticmethod
    def _value_kind(term):
        value = re.search(r"(?<!\*)\*([A-Z][A-Z0-9_]*)\*(?!\*)", term)
        if not value:
            return None
        word = value.group(1)
        return "dir" if word == "DIR" else "file" if word in FILE_WORDS else "word"

    def children(self, path):
        depth = len(path.split()) + 1 if path else 1
        return [p.split()[-1] for p in self.commands
                if p and len(p.split()) == depth and (not path or p.startswith(path + " "))]


def bash_words(words):
    return " ".join(words)


def key(path):
    """The completion's key of a command path (bash refuses an empty key)."""
    return ("quenlor " + path).strip()


def completion_script(manual):
    out = ["# bash completion for quenlor, generated from the source of quenlor(1).",
           "declare -gA _quenlor_children=(", ]
    for path in manual.commands:
        out.append('  ["%s"]="%s"' % (key(path), bash_words(manual.children(path))))
    out.append(")")
    out.append("declare -gA _quenlor_options=(")
    for path, what in manual.commands.items():
        out.append('  ["%s"]="%s"' % (key(path), bash_words(what["options"])))
    out.append(")")
    out.append("declare -gA _quenlor_values=(")  # "path|option" -> dir, file or word
    for path, what in manual.commands.items():
        for option, kind in what["options"].items():
            if kind:
                out.append('  ["%s|%s"]=%s' % (key(path), option, kind))
    for option, kind in manual.global_options.items():
        if kind:
            out.append('  ["*|%s"]=%s' % (option, kind))
    out.append(")")
    out.append("declare -gA _quenlor_files=(")
    for path, what in manual.commands.items():
        if what["files"]:
            out.append('  ["%s"]=1' % key(path))
    out.append(")")
    out.append("declare -gA _quenlor_names=(")
    for path, what in manual.commands.items():
        if what["names"]:
            out.append('  ["%s"]=1' % key(path))
    out.append(")")
    out.append('_quenlor_global_options="%s"' % bash_words(manual.global_options))
    out.append(r'''
# The value kind of option $2 at command path $1, or nothing.
_quenlor_value_kind() {
  local kind=${_quenlor_values["$1|$2"]:-${_quenlor_values["*|$2"]:-}}
  printf '%s' "$kind"
}

# The account names of the machine root ($1, or the default), one a line;
# only root can read them.
_quenlor_account_names() {
  ((EUID == 0)) || return 0
  local -a root=()
  [[ -n $1 ]] && root=(--root "$1")
  quenlor "${root[@]}" user list --all 2>/dev/null | tail -n +2 | cut -f2
}

_quenlor() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=""
  local path=quenlor word i kind root=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == -* ]]; then
      [[ $word == --root ]] && root=${COMP_WORDS[i + 1]}
      [[ -n $(_quenlor_value_kind "$path" "$word") ]] && ((i++))
    elif [[ -n ${_quenlor_children["$path $word"]+set} ]]; then
      path="$path $word"
    fi
  done
  COMPREPLY=()
  kind=$(_quenlor_value_kind "$path" "$prev")
  if [[ $prev == -* && -n $kind ]]; then
    case $kind in
      dir) mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
      file) mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
    esac
    return
  fi
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "${_quenlor_options["$path"]} $_quenlor_global_options" -- "$cur")
  elif [[ -n ${_quenlor_children["$path"]} ]]; then
    mapfile -t COMPREPLY < <(compgen -W "${_quenlor_children["$path"]}" -- "$cur")
  elif [[ -n ${_quenlor_files["$path"]:-} ]]; then
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  elif [[ -n ${_quenlor_names["$path"]:-} ]]; then
    local IFS=$'\n'
    mapfile -t COMPREPLY < <(compgen -W "$(_quenlor_account_names "$root")" -- "$cur")
  fi
}
complete -F _quenlor quenlor''')
    return "\n".join(out) + "\n"


def zsh_words(words):
    return "'%s'" % " ".join(words)


def zsh_script(manual):
    """The zsh completion: the same tables as the bash one, in zsh's terms."""
    out = ["#compdef quenlor", "# zsh completion for quenlor, generated from the source of quenlor(1).",
           "typeset -gA _quenlor_children _quenlor_options _quenlor_values _quenlor_files _quenlor_names",
           "_quenlor_children=("]
    for path in manual.commands:
        out.append("  %s %s" % (zsh_words([key(path)]), zsh_words(manual.children(path))))
    out.append(")")
    out.append("_quenlor_options=(")
    for path, what in manual.commands.items():
        out.append("  %s %s" % (zsh_words([key(path)]), zsh_words(what["options"])))
    out.append(")")
    out.append("_quenlor_values=(")  # "path|option" (any| for every path) -> dir, file or word
    for path, what in manual.commands.items():
        for option, kind in what["options"].items():
            if kind:
                out.append("  '%s|%s' %s" % (key(path), option, kind))
    for option, kind in manual.global_options.items():
        if kind:
            out.append("  'any|%s' %s" % (option, kind))
    out.append(")")
    for table, flag in (("_quenlor_files", "files"), ("_quenlor_names", "names")):
        out.append("%s=(" % table)
        for path, what in manual.commands.items():
            if what[flag]:
                out.append("  %s 1" % zsh_words([key(path)]))
        out.append(")")
    out.append("_quenlor_global_options=%s" % zsh_words(manual.global_options))
    out.append(r'''
_quenlor() {
  local cmdpath=quenlor word i kind root="" cur=${words[CURRENT]} prev=${words[CURRENT-1]}
  for ((i = 2; i < CURRENT; i++)); do
    word=${words[i]}
    if [[ $word == -* ]]; then
      [[ $word == --root ]] && root=${words[i+1]}
      kind=${_quenlor_values[$cmdpath|$word]:-${_quenlor_values[any|$word]}}
      [[ -n $kind ]] && ((i++))
    elif (( ${+_quenlor_children[$cmdpath $word]} )); then
      cmdpath="$cmdpath $word"
    fi
  done
  kind=${_quenlor_values[$cmdpath|$prev]:-${_quenlor_values[any|$prev]}}
  if [[ $prev == -* && -n $kind ]]; then
    case $kind in
      dir) _files -/ ;;
      file) _files ;;
    esac
    return
  fi
  if [[ $cur == -* ]]; then
    compadd -- ${=_quenlor_options[$cmdpath]} ${=_quenlor_global_options}
  elif [[ -n ${_quenlor_children[$cmdpath]} ]]; then
    compadd -- ${=_quenlor_children[$cmdpath]}
  elif [[ -n ${_quenlor_files[$cmdpath]} ]]; then
    _files
  elif [[ -n ${_quenlor_names[$cmdpath]} ]] && (( EUID == 0 )); then
    # Only root can read the accounts.
    local -a at=()
    [[ -n $root ]] && at=(--root "$root")
    compadd -- ${(f)"$(quenlor "${at[@]}" user list --all 2>/dev/null | tail -n +2 | cut -f2)"}
  fi
}
_quenlor "$@"''')
    return "\n".join(out) + "\n"


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        manual = Manual(f.read())
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(completion_script(manual))
    if len(sys.argv) > 3:
        with open(sys.argv[3], "w", encoding="utf-8") as f:
            f.write(zsh_script(manual))


if __name__ == "__main__":
    main()
