"""The manual and the bash completion against the command itself.

Usage: man_pages_test.py QUENLOR_BINARY COMPLETION_SCRIPT
Walks `quenlor --help` and every subcommand's --help, and holds quenlor(1)'s
source to them in both directions: every command and option the program has
is documented, and the manual documents none it lacks. Then drives the
generated completion scripts in bash and zsh (the zsh one beside the bash
one, as the build writes it), account names included for root.
"""

import os
import re
import shutil
import subprocess
import tempfile
import sys
import unittest

QUENLOR, COMPLETION = sys.argv[1], sys.argv[2]
ZSH_COMPLETION = os.path.join(os.path.dirname(COMPLETION), "_quenlor")
MAN_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "man")
sys.path.insert(0, MAN_DIR)

from completion import Manual  # noqa: E402

HELP_OPTIONS = {"-h", "--help"}


def help_of(path):
    """(subcommands, options) that `quenlor PATH --help` lists."""
    done = subprocess.run([QUENLOR, *path.split(), "--help"], capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError("quenlor %s --help failed: %s" % (path, done.stderr))
    subcommands, options, section = [], set(), None
    for line in done.stdout.splitlines():
        if re.match(r"^\S.*:$", line):
            section = line[:-1]
        elif section == "Subcommands" and re.match(r"^  \S", line):
            subcommands.append(line.split()[0])
        elif section not in ("Subcommands", "Positionals") and re.match(r"^  -", line):  # any option group
            options.update(re.findall(r"(?:^|,)(--?[\w-]+)", line.split()[0]))
    return subcommands, options


class ManualMatchesCommand(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(MAN_DIR, "quenlor.1.md"), encoding="utf-8") as f:
            cls.manual = Manual(f.read())
        cls.program = {}  # path -> (subcommands, options)
        pending = [""]
        while pending:
            path = pending.pop()
            cls.program[path] = help_of(path)
            pending += [(path + " " + s).strip() for s in cls.program[path][0]]

    def test_every_command_has_a_section_and_no_section_is_stale(self):
        self.assertEqual(sorted(p for p in self.manual.commands if p),
                         sorted(p for p in self.program if p))

    def test_every_option_is_documented_where_it_belongs(self):
        global_options = set(self.manual.global_options)
        self.assertEqual(self.program[""][1] - HELP_OPTIONS, global_options - HELP_OPTIONS)
        for path, (_, options) in self.program.items():
            if not path:
                continue
            with self.subTest(command=path):
                # A command's help also lists the options it inherits.
                self.assertEqual(options - HELP_OPTIONS - global_options,
                                 set(self.manual.commands[path]["options"]))


def complete(*words):
    """COMPREPLY for the command line `quenlor WORDS...` (the last word is the one completed)."""
    script = ('source "$1"; shift; COMP_WORDS=(quenlor "$@"); COMP_CWORD=$#; _quenlor; '
              'printf "%s\\n" "${COMPREPLY[@]}"')
    env = dict(os.environ, PATH=os.path.dirname(os.path.abspath(QUENLOR)) + os.pathsep + os.environ["PATH"])
    done = subprocess.run(["bash", "-c", script, "bash", COMPLETION, *words], capture_output=True, text=True,
                          check=True, env=env)
    return sorted(w for w in done.stdout.splitlines() if w)


class Completion(unittest.TestCase):
    def test_completes_commands_options_and_values(self):
        here = os.path.dirname(os.path.abspath(__file__))
        cases = [
            (("us",), ["user"]),
            (("user", ""), ["add", "check", "del", "export", "import", "list", "lock", "passwd", "unlock", "update"]),
            (("--root", "/tmp", "user", "up"), ["update"]),      # an option's value is skipped
            (("user", "add", "--r"), ["--right", "--root"]),      # own and global options
            (("user", "list", "--"), ["--all", "--help", "--json", "--root", "--version"]),
            (("doctor", "--json", "-"), ["--help", "--json", "--root", "--version", "-h"]),
            (("user", "add", "--right", ""), []),                # a number: nothing to offer
            (("--root", here + "/suppor"), [here + "/support"]),  # a directory
            (("reg", "import", here + "/com_python_client_t"), [here + "/com_python_client_test.py"]),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(complete(*words), expected)


def complete_zsh(*words):
    """What the zsh completion offers for `quenlor WORDS...`, with zsh's own
    compadd and _files stood in for (zsh filters by the typed prefix itself)."""
    script = ('compadd() { [[ $1 == -- ]] && shift; print -l -- "$@"; }; _files() { print -- "FILES $*"; }; '
              'words=(quenlor "${@:2}"); CURRENT=$#words; source "$1"')
    done = subprocess.run(["zsh", "-c", script, "zsh", ZSH_COMPLETION, *words], capture_output=True, text=True,
                          check=True)
    return sorted(w for w in done.stdout.splitlines() if w)


@unittest.skipUnless(shutil.which("zsh"), "zsh is not installed")
class ZshCompletion(unittest.TestCase):
    def test_offers_what_the_bash_completion_offers(self):
        cases = [
            (("user", ""), ["add", "check", "del", "export", "import", "list", "lock", "passwd", "unlock", "update"]),
            (("--root", "/tmp", "user", "list", "--"), ["--all", "--help", "--json", "--root", "--version", "-h"]),
            (("--root", ""), ["FILES -/"]),
            (("reg", "import", ""), ["FILES "]),
            (("user", "add", "--right", ""), []),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(complete_zsh(*words), expected)


class AccountNames(unittest.TestCase):
    """Commands that name an existing account complete the names, for root."""

    @unittest.skipUnless(os.geteuid() == 0, "only root can read the accounts")
    def test_completes_account_names_for_root(self):
        with tempfile.TemporaryDirectory() as place:
            root = os.path.join(place, "root")
            subprocess.run([QUENLOR, "--root", root, "init"], check=True, capture_output=True)
            for name in ("alice", "albert", "bob"):
                subprocess.run([QUENLOR, "--root", root, "user", "add", name, "--right", "1", "--password-stdin"],
                               input="pw-of-%s\n" % name, text=True, check=True, capture_output=True)
            subprocess.run([QUENLOR, "--root", root, "user", "lock", "bob"], check=True, capture_output=True)
            cases = [
                (("user", "del", "al"), ["albert", "alice"]),
                (("user", "unlock", "b"), ["bob"]),          # locked accounts too
                (("user", "check", ""), ["albert", "alice", "bob"]),
                (("user", "add", "al"), []),                  # a new name: nothing to offer
            ]
            for words, expected in cases:
                with self.subTest(words=words):
                    self.assertEqual(complete("--root", root, *words), expected)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
