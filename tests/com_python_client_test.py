"""The late-bound Python client against a real machine root and database.

Usage: com_python_client_test.py QUENLOR_BINARY LIBQUENLOR_COM PROJECT_VERSION
Makes a machine root in a temporary directory with `quenlor init`,
registers the component with `quenlor regsvr`, and drives Quenlor.Users
through clients/python/quenlor_dispatch.py; then installs clients/python
with pip, offline, uses the installed module, and checks that the package
carries the version of the build (pyproject.toml states it by hand).
"""

import gc
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

QUENLOR = sys.argv[1]
os.environ["QUENLOR_COM_LIBRARY"] = sys.argv[2]
PROJECT_VERSION = sys.argv[3]
ROOT = tempfile.mkdtemp(prefix="quenlor-py-")
os.environ["QUENLOR_ROOT"] = ROOT
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients", "python"))

from quenlor_dispatch import (Dispatch, DispatchError, Int16Array, UnknownMemberError,  # noqa: E402
                              free_unused_libraries)

CLIENT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients", "python")
# Debian's interpreter, whose pip, setuptools and wheel are Debian packages.
DEBIAN_PYTHON = "/usr/bin/python3"

SUBSCRIPT = 0x800A0009 - 2**32
NO_CURRENT_RECORD = 0x800A0BCD - 2**32
NOT_SUPPORTED = -2146825037  # 0x800A0CB3, 3251
ITEM_NOT_FOUND = 0x800A0CC1 - 2**32
BAD_PARAM_COUNT = 0x8002000E - 2**32
TYPE_MISMATCH = 0x80020005 - 2**32
OVERFLOW = 0x8002000A - 2**32
UNKNOWN_NAME = 0x80020006 - 2**32
CLASS_NOT_REGISTERED = 0x80040154 - 2**32


def quenlor(*args, input=None):
    done = subprocess.run([QUENLOR, *args], capture_output=True, text=True, input=input)
    if done.returncode != 0:
        raise RuntimeError("quenlor %s: %s%s" % (" ".join(args), done.stdout, done.stderr))
    return done.stdout


def setUpModule():
    quenlor("init")
    quenlor("regsvr")


class PythonClient(unittest.TestCase):

    def test_accounts_through_late_binding(self):
        users = Dispatch("Quenlor.Users")
        self.assertEqual(users.AddUser("alice", "pw", 5), 0)
        self.assertEqual(users.adduser("bob", "pw2", 7.0), 0)  # names ignore case; floats coerce
        self.assertEqual(users.CheckUser("alice", "pw"), 5)
        self.assertEqual(users.CheckUser("alice", "wrong"), -999)
        self.assertEqual(users.CharToDBCS("\u4e2d\u6587"), "\u4e2d\u6587")
        self.assertEqual(users.UnUserCode(""), "")

        rs = users.GetUsers()
        self.assertEqual(rs.RecordCount, 2)
        names, ids = [], {}
        while not rs.EOF:
            name = rs.Fields.Item("xName").Value
            self.assertEqual(rs("xName"), name)          # the default members
            self.assertEqual(str(rs("XNAME")), name)
            self.assertEqual(rs.Fields.Item(0).Name, "xID")
            ids[name] = int(rs("xID"))
            names.append(name)
            rs.MoveNext()
        self.assertEqual(names, ["alice", "bob"])
        with self.assertRaises(DispatchError) as e:
            rs("xName").Value
        self.assertEqual(e.exception.scode, NO_CURRENT_RECORD)
        with self.assertRaises(DispatchError) as e:
            rs.Fields.Item("xNope")
        self.assertEqual(e.exception.scode, ITEM_NOT_FOUND)
        # The script members: writing a property, moving back, arrays of rows.
        rs.Filter = "xRight > 5"
        self.assertEqual((rs.RecordCount, str(rs("xName"))), (1, "bob"))
        rs.Filter = 0
        rs.Sort = "xName DESC"
        rs.MoveLast()
        self.assertEqual((str(rs("xName")), rs.AbsolutePosition), ("alice", 2))
        rs.MovePrevious()
        self.assertEqual(rs.GetRows(-1, 0, "xName"), [["bob", "alice"]])
        self.assertTrue(rs.EOF)
        # A set without a connection, and a clone with a cursor of its own.
        rs.MoveFirst()
        self.assertEqual(rs.Collect("xName"), "bob")
        copy = rs.Clone()
        self.assertEqual((copy.RecordCount, copy.Collect(1)), (2, "alice"))
        self.assertEqual(rs.CompareBookmarks(rs.Bookmark, copy.Bookmark), 0)  # bob sorts first
        self.assertIsNone(rs.NextRecordset())
        self.assertIsNone(rs.ActiveConnection)
        self.assertEqual((rs.Properties.Count, rs.CacheSize, rs.Source), (0, 1, ""))
        del copy
        with self.assertRaises(DispatchError) as e:
            rs.AddNew()
        self.assertEqual(e.exception.scode, NOT_SUPPORTED)
        rs.Close()
        self.assertEqual(rs.State, 0)
        del rs

        self.assertEqual(users.UpdateUser(ids["bob"], "bob", "pw3", 9), 0)
        self.assertEqual(users.CheckUser("bob", "pw3"), 9)
        self.assertEqual(users.DelUser(ids["bob"]), 0)
        self.assertEqual(users.CheckUser("bob", "pw3"), -999)

    def test_arrays_errors_and_release(self):
        users = Dispatch("Quenlor.Users")
        a = Int16Array(16, lower_bound=1)
        self.assertIsNone(users.CharToDBCSExt("hi", a))
        v = a.values()
        k = v[3] & 0xFFFF
        self.assertEqual(v[0], 2)
        self.assertEqual([chr((~x & 0xFFFF) ^ k) for x in v[1:3]], ["h", "i"])

        with self.assertRaises(DispatchError) as e:
            users.CharToDBCSExt("too long", Int16Array(3))
        self.assertEqual(e.exception.scode, SUBSCRIPT)
        self.assertEqual(e.exception.source, "Quenlor.Users")
        self.assertEqual(e.exception.description, "Subscript out of range")
        with self.assertRaises(DispatchError) as e:
            users.CheckUser("only one")
        self.assertEqual(e.exception.hresult, BAD_PARAM_COUNT)
        with self.assertRaises(DispatchError) as e:
            users.DelUser("seven")
        self.assertEqual(e.exception.hresult, TYPE_MISMATCH)
        with self.assertRaises(DispatchError) as e:
            users.DelUser(2**40)
        self.assertEqual(e.exception.hresult, OVERFLOW)
        # Unknown names: the documented error, which Python's attribute
        # protocol also understands.
        for name in ("GetRegValue", "NoSuchMember"):
            with self.assertRaises(UnknownMemberError) as e:
                getattr(users, name)
            self.assertIsInstance(e.exception, DispatchError)
            self.assertEqual(e.exception.hresult, UNKNOWN_NAME)
            self.assertIn(name, str(e.exception))
            self.assertFalse(hasattr(users, name))
        with self.assertRaises(DispatchError) as e:
            Dispatch("Quenlor.NoSuchClass")
        self.assertEqual(e.exception.hresult, CLASS_NOT_REGISTERED)
        self.assertIn("class not registered: run `quenlor regsvr`", str(e.exception))
        self.assertIn("wrong number of arguments", str(DispatchError("CheckUser", BAD_PARAM_COUNT)))

        filled = Int16Array(4)
        users.CharToDBCSExt("a", filled)
        self.assertEqual(len(filled), 4)
        self.assertEqual(list(filled), filled.values())
        self.assertEqual(sum(1 for _ in filled), 4)

        # With every reference gone the library may be unloaded, and a new
        # object loads it again.
        del users, a
        gc.collect()
        free_unused_libraries()
        self.assertEqual(Dispatch("Quenlor.Users").UnUserCode("again"), "again")


def run_client(code, **env):
    """Runs Python code in a fresh Debian interpreter; returns (exit code, output)."""
    done = subprocess.run([DEBIAN_PYTHON, "-c", code], capture_output=True, text=True,
                          env={**os.environ, **env})
    return done.returncode, done.stdout + done.stderr


class InstalledClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="quenlor-pip-")
        source = os.path.join(cls.work, "source")  # pip builds in the tree: keep ours clean
        shutil.copytree(CLIENT_DIR, source, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
        cls.site = os.path.join(cls.work, "site")
        done = subprocess.run([DEBIAN_PYTHON, "-m", "pip", "install", "--no-build-isolation", "--no-deps",
                               "--no-index", "--quiet", "--target", cls.site, source],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError("pip install failed:\n" + done.stdout + done.stderr)
        cls.root = os.path.join(cls.work, "root")  # a machine root of its own
        quenlor("--root", cls.root, "init")
        quenlor("--root", cls.root, "regsvr")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_installed_module_logs_in(self):
        quenlor("--root", self.root, "user", "add", "carol", "--right", "4", "--password-stdin",
                input="pw-carol\n")
        code = ("import quenlor_dispatch as q; assert q.__file__.startswith(%r), q.__file__; "
                "print(q.Dispatch('Quenlor.Users').CheckUser('carol', 'pw-carol'))" % self.site)
        self.assertEqual(run_client(code, PYTHONPATH=self.site, QUENLOR_ROOT=self.root), (0, "4\n"))

    def test_installed_package_has_the_projects_version(self):
        code = "import importlib.metadata as m; print(m.version('quenlor-dispatch'))"
        self.assertEqual(run_client(code, PYTHONPATH=self.site), (0, PROJECT_VERSION + "\n"),
                         "clients/python/pyproject.toml must state the version in project()")

    def test_runtime_is_loaded_on_first_use_and_its_absence_explained(self):
        missing = os.path.join(self.work, "nowhere", "libquenlor_com.so.1")
        code = ("import quenlor_dispatch as q\n"
                "assert q._rt is None, 'loaded at import'\n"
                "try:\n    q.Dispatch('Quenlor.Users')\n"
                "except OSError as e:\n    print(e)\n")
        status, output = run_client(code, PYTHONPATH=self.site, QUENLOR_COM_LIBRARY=missing)
        self.assertEqual(status, 0, output)
        self.assertIn("set QUENLOR_COM_LIBRARY", output)
        self.assertIn(missing, output)


if __name__ == "__main__":
    try:
        unittest.main(argv=[sys.argv[0]], verbosity=2)
    finally:
        subprocess.run(["rm", "-rf", ROOT])
