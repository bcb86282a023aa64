"""The late-bound Python client against a real machine root and database.

Usage: com_python_client_test.py QUENLOR_BINARY LIBQUENLOR_COM
Makes a machine root in a temporary directory with `quenlor init`,
registers the component with `quenlor regsvr`, and drives Quenlor.Users
through clients/python/quenlor_dispatch.py.
"""

import gc
import os
import subprocess
import sys
import tempfile
import unittest

QUENLOR = sys.argv[1]
os.environ["QUENLOR_COM_LIBRARY"] = sys.argv[2]
ROOT = tempfile.mkdtemp(prefix="quenlor-py-")
os.environ["QUENLOR_ROOT"] = ROOT
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients", "python"))

from quenlor_dispatch import Dispatch, DispatchError, Int16Array, free_unused_libraries  # noqa: E402

SUBSCRIPT = 0x800A0009 - 2**32
NO_CURRENT_RECORD = 0x800A0BCD - 2**32
ITEM_NOT_FOUND = 0x800A0CC1 - 2**32
BAD_PARAM_COUNT = 0x8002000E - 2**32
TYPE_MISMATCH = 0x80020005 - 2**32
OVERFLOW = 0x8002000A - 2**32


def quenlor(*args):
    done = subprocess.run([QUENLOR, *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("quenlor %s: %s%s" % (" ".join(args), done.stdout, done.stderr))
    return done.stdout


class PythonClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        quenlor("init")
        quenlor("regsvr")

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
        rs.Close()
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
        with self.assertRaises(AttributeError):
            users.GetRegValue
        with self.assertRaises(AttributeError):
            users.NoSuchMember

        # With every reference gone the library may be unloaded, and a new
        # object loads it again.
        del users, a
        gc.collect()
        free_unused_libraries()
        self.assertEqual(Dispatch("Quenlor.Users").UnUserCode("again"), "again")


if __name__ == "__main__":
    try:
        unittest.main(argv=[sys.argv[0]], verbosity=2)
    finally:
        subprocess.run(["rm", "-rf", ROOT])
