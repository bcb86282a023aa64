"""Late-bound access to Quenlor from Python, with nothing but the standard library.

    from quenlor_dispatch import Dispatch
    users = Dispatch("Quenlor.Users")
    right = users.CheckUser("alice", "secret")      # -999 on failure
    rs = users.GetUsers()                            # None when no database
    while not rs.EOF:
        print(rs.Fields.Item("xName").Value, rs("xRight").Value)
        rs.MoveNext()

Objects are created by ProgID through libquenlor_com.so, which reads the
registry of the machine root in $QUENLOR_ROOT. The runtime library is loaded
on first use, not at import: from $QUENLOR_COM_LIBRARY when that is set (and
then from nowhere else), else from beside this file, else from the system's
library path (the libquenlor1 package); when it cannot be found, that first
use raises OSError saying how to point at it.

Attribute access calls GetIDsOfNames and Invoke: members that the object's
type description calls methods come back as callables, other names are read
as properties (and fall back to a method call when the object says they are
not properties). Arguments convert from str, int, float, bool and None;
results convert back, and objects come back wrapped again. A failed call
raises DispatchError with the HRESULT, a readable message for the common
ones, and, for run-time errors, the source, description and scode; an unknown
member raises UnknownMemberError, which is both a DispatchError and an
AttributeError (so hasattr() and getattr() with a default work). References
are released when a wrapper is garbage-collected.

Objects belong to the thread that created them; use each one on that thread.
"""

import ctypes
import os
from ctypes import (POINTER, Structure, Union, byref, c_char_p, c_double, c_int16, c_int32, c_int64,
                    c_uint8, c_uint16, c_uint32, c_void_p)

__all__ = ["Dispatch", "DispatchError", "UnknownMemberError", "Int16Array", "free_unused_libraries"]

# Result codes worth naming, as the signed 32-bit values calls return.
def _hresult(value):
    return value - 2**32 if value >= 2**31 else value


S_OK = 0
E_POINTER = _hresult(0x80004003)
E_FAIL = _hresult(0x80004005)
E_NOINTERFACE = _hresult(0x80004002)
E_UNEXPECTED = _hresult(0x8000FFFF)
E_OUTOFMEMORY = _hresult(0x8007000E)
E_INVALIDARG = _hresult(0x80070057)
CLASS_E_CLASSNOTAVAILABLE = _hresult(0x80040111)
REGDB_E_CLASSNOTREG = _hresult(0x80040154)
RPC_E_WRONG_THREAD = _hresult(0x8001010E)
DISP_E_MEMBERNOTFOUND = _hresult(0x80020003)
DISP_E_TYPEMISMATCH = _hresult(0x80020005)
DISP_E_UNKNOWNNAME = _hresult(0x80020006)
DISP_E_NONAMEDARGS = _hresult(0x80020007)
DISP_E_EXCEPTION = _hresult(0x80020009)
DISP_E_OVERFLOW = _hresult(0x8002000A)
DISP_E_BADPARAMCOUNT = _hresult(0x8002000E)
DISP_E_PARAMNOTOPTIONAL = _hresult(0x8002000F)

# What a failed call says, for the codes a script meets.
_MESSAGES = {
    REGDB_E_CLASSNOTREG: "class not registered: run `quenlor regsvr`",
    CLASS_E_CLASSNOTAVAILABLE: "the registered library does not provide this class",
    E_NOINTERFACE: "the object does not support this interface",
    E_OUTOFMEMORY: "out of memory",
    E_INVALIDARG: "invalid argument",
    E_POINTER: "invalid pointer",
    E_UNEXPECTED: "unexpected failure",
    E_FAIL: "unspecified failure",
    RPC_E_WRONG_THREAD: "the object belongs to another thread",
    DISP_E_UNKNOWNNAME: "unknown member",
    DISP_E_MEMBERNOTFOUND: "no such member for this kind of call",
    DISP_E_TYPEMISMATCH: "an argument has the wrong type",
    DISP_E_OVERFLOW: "an argument is out of range",
    DISP_E_BADPARAMCOUNT: "wrong number of arguments",
    DISP_E_PARAMNOTOPTIONAL: "a required argument is missing",
    DISP_E_NONAMEDARGS: "named arguments are not supported",
}

VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R8, VT_BSTR, VT_DISPATCH, VT_ERROR, VT_BOOL = 0, 1, 2, 3, 5, 8, 9, 10, 11
VT_VARIANT, VT_UNKNOWN, VT_I8, VT_ARRAY, VT_BYREF = 12, 13, 20, 0x2000, 0x4000

DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT = 1, 2, 4
DISPID_PROPERTYPUT = -3  # the named argument that carries a written value
INVOKE_FUNC = 1


class GUID(Structure):
    _fields_ = [("Data1", c_uint32), ("Data2", c_uint16), ("Data3", c_uint16), ("Data4", c_uint8 * 8)]


class _VariantValue(Union):
    _fields_ = [("llVal", c_int64), ("lVal", c_int32), ("iVal", c_int16), ("dblVal", c_double),
                ("boolVal", c_int16), ("scode", c_int32), ("ptr", c_void_p), ("pair", c_void_p * 2)]


class VARIANT(Structure):
    _fields_ = [("vt", c_uint16), ("wReserved1", c_uint16), ("wReserved2", c_uint16),
                ("wReserved3", c_uint16), ("u", _VariantValue)]


class DISPPARAMS(Structure):
    _fields_ = [("rgvarg", POINTER(VARIANT)), ("rgdispidNamedArgs", POINTER(c_int32)),
                ("cArgs", c_uint32), ("cNamedArgs", c_uint32)]


class EXCEPINFO(Structure):
    _fields_ = [("wCode", c_uint16), ("wReserved", c_uint16), ("bstrSource", c_void_p),
                ("bstrDescription", c_void_p), ("bstrHelpFile", c_void_p), ("dwHelpContext", c_uint32),
                ("pvReserved", c_void_p), ("pfnDeferredFillIn", c_void_p), ("scode", c_int32)]


class SAFEARRAYBOUND(Structure):
    _fields_ = [("cElements", c_uint32), ("lLbound", c_int32)]


class SAFEARRAY(Structure):
    _fields_ = [("cDims", c_uint16), ("fFeatures", c_uint16), ("cbElements", c_uint32),
                ("cLocks", c_uint32), ("pvData", c_void_p), ("rgsabound", SAFEARRAYBOUND * 1)]


assert ctypes.sizeof(VARIANT) == 24 or ctypes.sizeof(c_void_p) != 8


_rt = None  # the runtime library, loaded by _runtime() on first use


def _load_runtime():
    # A library named in the environment is the only one tried: falling back
    # to another would hide a mistyped path.
    if os.environ.get("QUENLOR_COM_LIBRARY"):
        candidates = [os.environ["QUENLOR_COM_LIBRARY"]]
    else:
        here = os.path.dirname(os.path.abspath(__file__))
        candidates = [os.path.join(here, "libquenlor_com.so"), "libquenlor_com.so.1"]
    errors = []
    for path in candidates:
        if os.sep in path and not os.path.exists(path):
            errors.append(path + ": no such file")
            continue
        try:
            return ctypes.CDLL(path)
        except OSError as e:
            errors.append(str(e))
    raise OSError("the Quenlor runtime libquenlor_com.so.1 could not be loaded; install the libquenlor1 "
                  "package, or set QUENLOR_COM_LIBRARY to the library's path (" + "; ".join(errors) + ")")


def _declare(rt):
    rt.SysAllocStringLen.restype = c_void_p
    rt.SysAllocStringLen.argtypes = [c_char_p, c_uint32]
    rt.SysFreeString.argtypes = [c_void_p]
    rt.SysStringLen.restype = c_uint32
    rt.SysStringLen.argtypes = [c_void_p]
    rt.VariantInit.argtypes = [POINTER(VARIANT)]
    rt.VariantClear.argtypes = [POINTER(VARIANT)]
    rt.VariantClear.restype = c_int32
    rt.QuenlorCreateInstanceByProgID.argtypes = [c_char_p, POINTER(GUID), POINTER(c_void_p)]
    rt.QuenlorCreateInstanceByProgID.restype = c_int32
    rt.QuenlorFreeUnusedLibraries.argtypes = []
    rt.QuenlorFreeUnusedLibraries.restype = None
    rt.QuenlorClearExcepInfo.argtypes = [POINTER(EXCEPINFO)]
    rt.SafeArrayCreateVector.restype = POINTER(SAFEARRAY)
    rt.SafeArrayCreateVector.argtypes = [c_uint16, c_int32, c_uint32]
    rt.SafeArrayDestroy.argtypes = [POINTER(SAFEARRAY)]
    rt.SafeArrayDestroy.restype = c_int32
    rt.IID_IDispatch = GUID.in_dll(rt, "IID_IDispatch")
    rt.GUID_NULL = GUID.in_dll(rt, "GUID_NULL")


def _runtime():
    """The runtime library, loaded and declared on first use."""
    global _rt
    if _rt is None:
        rt = _load_runtime()
        _declare(rt)
        _rt = rt
    return _rt


_HRESULT = c_int32
_QueryInterface = ctypes.CFUNCTYPE(_HRESULT, c_void_p, POINTER(GUID), POINTER(c_void_p))
_AddRef = ctypes.CFUNCTYPE(c_uint32, c_void_p)
_Release = ctypes.CFUNCTYPE(c_uint32, c_void_p)
_GetTypeInfoCount = ctypes.CFUNCTYPE(_HRESULT, c_void_p, POINTER(c_uint32))
_GetTypeInfo = ctypes.CFUNCTYPE(_HRESULT, c_void_p, c_uint32, c_uint32, POINTER(c_void_p))
_GetIDsOfNames = ctypes.CFUNCTYPE(_HRESULT, c_void_p, POINTER(GUID), POINTER(c_void_p), c_uint32, c_uint32,
                                  POINTER(c_int32))
_Invoke = ctypes.CFUNCTYPE(_HRESULT, c_void_p, c_int32, POINTER(GUID), c_uint32, c_uint16, POINTER(DISPPARAMS),
                           POINTER(VARIANT), POINTER(EXCEPINFO), POINTER(c_uint32))
# The type description's GetMember and FindMember slots.
_GetMember = ctypes.CFUNCTYPE(_HRESULT, c_void_p, c_uint32, c_void_p, POINTER(c_int32), POINTER(c_uint32),
                              POINTER(c_uint16), POINTER(c_uint32))
_FindMember = ctypes.CFUNCTYPE(_HRESULT, c_void_p, c_char_p, POINTER(c_uint32))


def _slot(obj, index, prototype):
    table = ctypes.cast(obj, POINTER(c_void_p))[0]
    return prototype(ctypes.cast(table, POINTER(c_void_p))[index])


def _hex(hr):
    return "0x%08X" % (hr & 0xFFFFFFFF)


def _utf16z(text):
    return (text + "\0").encode("utf-16-le", "surrogatepass")


def _alloc_bstr(text):
    data = text.encode("utf-16-le", "surrogatepass")
    b = _runtime().SysAllocStringLen(data, len(data) // 2)
    if not b:
        raise MemoryError("SysAllocStringLen")
    return b


def _read_bstr(b):
    if not b:
        return ""
    n = _runtime().SysStringLen(b)
    return ctypes.string_at(b, n * 2).decode("utf-16-le", "surrogatepass")


class DispatchError(Exception):
    """A failed call: hresult, and for run-time errors source, description and scode."""

    def __init__(self, what, hresult, source=None, description=None, scode=None):
        self.hresult = hresult
        self.source = source
        self.description = description
        self.scode = scode
        text = "%s failed: " % what
        if hresult in _MESSAGES:
            text += "%s (%s)" % (_MESSAGES[hresult], _hex(hresult))
        else:
            text += _hex(hresult)
        if description is not None:
            text += " (%s: %s, %s)" % (source, description, _hex(scode or 0))
        super().__init__(text)


class UnknownMemberError(DispatchError, AttributeError):
    """A name the object does not have (DISP_E_UNKNOWNNAME from GetIDsOfNames)."""


class Int16Array:
    """A one-dimensional array of 16-bit integers to pass by reference."""

    def __init__(self, count, lower_bound=0):
        self._array = _runtime().SafeArrayCreateVector(VT_I2, lower_bound, count)
        if not self._array:
            raise MemoryError("SafeArrayCreateVector")
        self._slot = ctypes.cast(self._array, c_void_p)  # the SAFEARRAY* the callee sees
        self.count = count
        self.lower_bound = lower_bound

    def values(self):
        data = ctypes.cast(self._array.contents.pvData, POINTER(c_int16))
        return [data[i] for i in range(self.count)]

    def __len__(self):
        return self.count

    def __iter__(self):
        """The elements from the lower bound up, as they are now."""
        return iter(self.values())

    def __del__(self):
        if getattr(self, "_array", None):
            _runtime().SafeArrayDestroy(self._array)
            self._array = None


def _to_variant(value, v, keep):
    """Fills VARIANT v from a Python value; `keep` holds what must outlive the call."""
    if value is None:
        v.vt = VT_NULL
    elif isinstance(value, bool):
        v.vt = VT_BOOL
        v.u.boolVal = -1 if value else 0
    elif isinstance(value, int):
        if -2**31 <= value < 2**31:
            v.vt = VT_I4
            v.u.lVal = value
        elif -2**63 <= value < 2**63:
            v.vt = VT_I8  # the callee reports DISP_E_OVERFLOW where 32 bits are wanted
            v.u.llVal = value
        else:
            raise OverflowError("integer too large to pass: %d" % value)
    elif isinstance(value, float):
        v.vt = VT_R8
        v.u.dblVal = value
    elif isinstance(value, str):
        v.vt = VT_BSTR
        v.u.ptr = _alloc_bstr(value)
    elif isinstance(value, Int16Array):
        v.vt = VT_BYREF | VT_ARRAY | VT_I2
        v.u.ptr = ctypes.addressof(value._slot)
        keep.append(value)
    elif isinstance(value, Dispatch):
        v.vt = VT_DISPATCH
        v.u.ptr = value._ptr  # an in parameter: not AddRef'd
        keep.append(value)
    else:
        raise TypeError("cannot pass %r" % type(value).__name__)


def _from_variant(v):
    vt = v.vt
    if vt in (VT_EMPTY, VT_NULL):
        return None
    if vt == VT_I2:
        return v.u.iVal
    if vt == VT_I4:
        return v.u.lVal
    if vt == VT_I8:
        return v.u.llVal
    if vt == VT_R8:
        return v.u.dblVal
    if vt == VT_BOOL:
        return v.u.boolVal != 0
    if vt == VT_BSTR:
        return _read_bstr(v.u.ptr)
    if vt == VT_ERROR:
        return None
    if vt in (VT_DISPATCH, VT_UNKNOWN):
        if not v.u.ptr:
            return None
        _slot(v.u.ptr, 1, _AddRef)(v.u.ptr)  # ours now; the VARIANT's is released on clear
        return Dispatch(v.u.ptr)
    if vt == VT_ARRAY | VT_I2:
        a = ctypes.cast(v.u.ptr, POINTER(SAFEARRAY)).contents
        data = ctypes.cast(a.pvData, POINTER(c_int16))
        return [data[i] for i in range(a.rgsabound[0].cElements)]
    if vt == VT_ARRAY | VT_VARIANT:
        # One or two dimensions (GetRows gives array(field, row)): a list,
        # or a list per first index; the first dimension varies fastest.
        a = ctypes.cast(v.u.ptr, POINTER(SAFEARRAY)).contents
        bounds = ctypes.cast(ctypes.addressof(a.rgsabound), POINTER(SAFEARRAYBOUND))
        data = ctypes.cast(a.pvData, POINTER(VARIANT))
        if a.cDims == 1:
            return [_from_variant(data[i]) for i in range(bounds[0].cElements)]
        if a.cDims == 2:
            n0, n1 = bounds[0].cElements, bounds[1].cElements
            return [[_from_variant(data[j * n0 + i]) for j in range(n1)] for i in range(n0)]
    raise TypeError("cannot convert a VARIANT of type %d" % vt)


class _Method:
    def __init__(self, owner, dispid, name):
        self._owner, self._dispid, self._name = owner, dispid, name

    def __call__(self, *args):
        return self._owner._invoke(self._dispid, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args, self._name)

    def __repr__(self):
        return "<method %s>" % self._name


class Dispatch:
    """A late-bound object: Dispatch("Quenlor.Users"), or a wrapped result."""

    def __init__(self, progid_or_pointer):
        object.__setattr__(self, "_ptr", None)
        object.__setattr__(self, "_ids", {})
        object.__setattr__(self, "_kinds", None)
        if isinstance(progid_or_pointer, str):
            out = c_void_p()
            rt = _runtime()
            hr = rt.QuenlorCreateInstanceByProgID(progid_or_pointer.encode("utf-8"), byref(rt.IID_IDispatch),
                                                   byref(out))
            if hr < 0:
                raise DispatchError("creating %s" % progid_or_pointer, hr)
            object.__setattr__(self, "_ptr", out.value)
        else:
            object.__setattr__(self, "_ptr", progid_or_pointer)  # adopts one reference

    def __del__(self):
        info = getattr(self, "_kinds", None)
        if info:
            object.__setattr__(self, "_kinds", None)
            _slot(info, 2, _Release)(info)
        ptr = getattr(self, "_ptr", None)
        if ptr:
            object.__setattr__(self, "_ptr", None)
            _slot(ptr, 2, _Release)(ptr)

    # ---- names and kinds ----------------------------------------------------

    def _id_of(self, name):
        key = name.lower()
        if key not in self._ids:
            buf = ctypes.create_string_buffer(_utf16z(name))
            names = (c_void_p * 1)(ctypes.addressof(buf))
            dispid = c_int32(-1)
            hr = _slot(self._ptr, 5, _GetIDsOfNames)(self._ptr, byref(_runtime().GUID_NULL), names, 1, 0,
                                                     byref(dispid))
            if hr == DISP_E_UNKNOWNNAME:
                raise UnknownMemberError(name, hr)
            if hr < 0:
                raise DispatchError(name, hr)
            self._ids[key] = dispid.value
        return self._ids[key]

    def _kind_of(self, name):
        """QUENLOR_INVOKE_* of a member from the type description, or None."""
        if self._kinds is None:
            info = c_void_p()
            count = c_uint32(0)
            kinds = {}
            if (_slot(self._ptr, 3, _GetTypeInfoCount)(self._ptr, byref(count)) >= 0 and count.value > 0 and
                    _slot(self._ptr, 4, _GetTypeInfo)(self._ptr, 0, 0, byref(info)) >= 0 and info.value):
                kinds = info.value  # the type description, asked per name below
            object.__setattr__(self, "_kinds", kinds)
        if not self._kinds:
            return None
        info = self._kinds
        index = c_uint32(0)
        buf = ctypes.create_string_buffer(_utf16z(name))
        if _slot(info, 9, _FindMember)(info, ctypes.cast(buf, c_char_p), byref(index)) < 0:
            return None
        invkind = c_uint32(0)
        if _slot(info, 7, _GetMember)(info, index.value, None, None, byref(invkind), None, None) < 0:
            return None
        return invkind.value

    # ---- calls ----------------------------------------------------------------

    def _invoke(self, dispid, flags, args, what="member", put=False):
        rt = _runtime()
        keep = []
        count = len(args)
        slots = (VARIANT * max(count, 1))()
        for i in range(count):
            rt.VariantInit(byref(slots[i]))
        try:
            for i, value in enumerate(args):
                _to_variant(value, slots[count - 1 - i], keep)  # last argument first
            named = c_int32(DISPID_PROPERTYPUT)  # a write's value is named so
            params = DISPPARAMS(ctypes.cast(slots, POINTER(VARIANT)) if count else None,
                                ctypes.pointer(named) if put else None, count, 1 if put else 0)
            result = VARIANT()
            rt.VariantInit(byref(result))
            ex = EXCEPINFO()
            argerr = c_uint32(0xFFFFFFFF)
            hr = _slot(self._ptr, 6, _Invoke)(self._ptr, dispid, byref(rt.GUID_NULL), 0, flags, byref(params),
                                              byref(result), byref(ex), byref(argerr))
            if hr < 0:
                if hr == DISP_E_EXCEPTION:
                    error = DispatchError(what, hr, _read_bstr(ex.bstrSource), _read_bstr(ex.bstrDescription),
                                          ex.scode)
                    rt.QuenlorClearExcepInfo(byref(ex))
                    raise error
                raise DispatchError(what, hr)
            try:
                return _from_variant(result)
            finally:
                rt.VariantClear(byref(result))
        finally:
            for i in range(count):
                if not slots[i].vt & VT_BYREF and slots[i].vt != VT_DISPATCH:
                    rt.VariantClear(byref(slots[i]))

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        dispid = self._id_of(name)
        kind = self._kind_of(name)
        if kind == INVOKE_FUNC:
            return _Method(self, dispid, name)
        try:
            return self._invoke(dispid, DISPATCH_PROPERTYGET, (), name)
        except DispatchError as e:
            if kind is None and e.hresult in (DISP_E_MEMBERNOTFOUND, DISP_E_BADPARAMCOUNT):
                return _Method(self, dispid, name)
            raise

    def __setattr__(self, name, value):
        """A property write: rs.Filter = "xRight > 3"."""
        if name.startswith("_"):
            raise AttributeError("properties of %s cannot start with _" % type(self).__name__)
        self._invoke(self._id_of(name), DISPATCH_PROPERTYPUT, (value,), name, put=True)

    def __call__(self, *args):
        """The default member: rs("xName") is rs.Fields.Item("xName")."""
        return self._invoke(0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args, "default member")

    # A Field used as a value gives its Value (the default member).
    def _value(self):
        return self._invoke(0, DISPATCH_PROPERTYGET, (), "default value")

    def __eq__(self, other):
        if isinstance(other, Dispatch):
            return self._ptr == other._ptr
        return self._value() == other

    __hash__ = object.__hash__

    def __str__(self):
        return str(self._value())

    def __int__(self):
        return int(self._value())

    def __float__(self):
        return float(self._value())


def free_unused_libraries():
    """Unloads component libraries that have no live objects left."""
    _runtime().QuenlorFreeUnusedLibraries()
