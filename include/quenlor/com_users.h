/* The `_Users` interface of the Quenlor.Users component, for C99 and C++
 * clients: its GUIDs, dispatch identifiers and function table, the run-time
 * error codes of the component and its result sets, and the dispatch
 * identifiers of those result sets. Built on the runtime of
 * <quenlor/com_runtime.h>, which it includes; the GUIDs are exported by
 * libquenlor_com.so.
 *
 * Threading and ownership follow <quenlor/com_runtime.h>: a Users object
 * belongs to the thread that created it.
 */
#ifndef QUENLOR_COM_USERS_H_
#define QUENLOR_COM_USERS_H_

#include "com_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Run-time errors of the component and its result sets: error number N is
 * reported as 0x800A0000 | N. */
#define QUENLOR_E_OVERFLOW ((HRESULT)0x800A0006)        /* 6 "Overflow" */
#define QUENLOR_E_SUBSCRIPT ((HRESULT)0x800A0009)       /* 9 "Subscript out of range" */
#define QUENLOR_E_NOCURRENTRECORD ((HRESULT)0x800A0BCD) /* 3021 no current record */
#define QUENLOR_E_ITEMNOTFOUND ((HRESULT)0x800A0CC1)    /* 3265 no such field */
#define QUENLOR_E_OBJECTCLOSED ((HRESULT)0x800A0E78)    /* 3704 result set closed */
#define QUENLOR_E_INVALIDARGUMENT ((HRESULT)0x800A0BB9) /* 3001 argument out of range */
#define QUENLOR_E_NOTSUPPORTED ((HRESULT)0x800A0CB3)    /* 3251 operation not supported */
#define QUENLOR_E_OBJECTOPEN ((HRESULT)0x800A0E79)      /* 3705 not allowed while the set is open */

/* ---- GUIDs of the library, the class and its interface ------------------ */

QUENLOR_COM_API extern const GUID LIBID_Quenlor;    /* {6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F01} */
QUENLOR_COM_API extern const CLSID CLSID_Users;     /* {6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F02} */
QUENLOR_COM_API extern const IID IID__Users;        /* {6B0E3A52-1C4D-4F7A-9E21-3D5C8A7B1F03} */

/* ---- _Users: the component's dual interface ------------------------------ */

/* Dispatch identifiers of the eight operations. */
#define DISPID_Users_UnUserCode ((DISPID)0x60030001)
#define DISPID_Users_CharToDBCS ((DISPID)0x60030002)
#define DISPID_Users_CharToDBCSExt ((DISPID)0x60030003)
#define DISPID_Users_CheckUser ((DISPID)0x60030006)
#define DISPID_Users_GetUsers ((DISPID)0x60030007)
#define DISPID_Users_DelUser ((DISPID)0x60030008)
#define DISPID_Users_UpdateUser ((DISPID)0x60030009)
#define DISPID_Users_AddUser ((DISPID)0x6003000A)

/* The failure value of CheckUser, DelUser, UpdateUser and AddUser. */
#define QUENLOR_FAILURE ((int32_t)-999)

typedef struct _Users _Users;
typedef struct _UsersVtbl {
  HRESULT (QUENLOR_STDCALL *QueryInterface)(_Users* This, const IID* iid, void** out);                      /* 0 */
  ULONG (QUENLOR_STDCALL *AddRef)(_Users* This);                                                         /* 1 */
  ULONG (QUENLOR_STDCALL *Release)(_Users* This);                                                        /* 2 */
  HRESULT (QUENLOR_STDCALL *GetTypeInfoCount)(_Users* This, uint32_t* count);                               /* 3 */
  HRESULT (QUENLOR_STDCALL *GetTypeInfo)(_Users* This, uint32_t index, LCID lcid, IQuenlorTypeInfo** info); /* 4 */
  HRESULT (QUENLOR_STDCALL *GetIDsOfNames)
  (_Users* This, const IID* iid, OLECHAR** names, uint32_t count, LCID lcid, DISPID* ids); /* 5 */
  HRESULT (QUENLOR_STDCALL *Invoke)
  (_Users* This, DISPID dispid, const IID* iid, LCID lcid, uint16_t flags, DISPPARAMS* params,
   VARIANT* result, EXCEPINFO* excepinfo, uint32_t* argerr); /* 6 */
  /* 7: the stored password form back to the password (unchanged). */
  HRESULT (QUENLOR_STDCALL *UnUserCode)(_Users* This, BSTR vChar, BSTR* result);
  /* 8: the password to its stored form (unchanged). */
  HRESULT (QUENLOR_STDCALL *CharToDBCS)(_Users* This, BSTR vChar, BSTR* result);
  /* 9: scrambles vChar into the existing elements of the 16-bit array *vA;
   * QUENLOR_E_SUBSCRIPT or QUENLOR_E_OVERFLOW on failure (elements written
   * before the failure keep their values). */
  HRESULT (QUENLOR_STDCALL *CharToDBCSExt)(_Users* This, BSTR vChar, SAFEARRAY** vA);
  /* 10: the rights number of the active account, or QUENLOR_FAILURE. */
  HRESULT (QUENLOR_STDCALL *CheckUser)(_Users* This, BSTR vName, BSTR vPassword, int32_t* result);
  /* 11: the active accounts (xIsUsed = 1) as a result set (IDispatch), or
   * null. Its fields are every column of UcAccount: xID, xName, xStr1 (the
   * stored password hash), xRight (the rights number), xRight1 (the rights
   * label) and xIsUsed; quenlor/users.hpp and quenlor(1) describe each. */
  HRESULT (QUENLOR_STDCALL *GetUsers)(_Users* This, IDispatch** result);
  /* 12: deletes account vID: 0 or QUENLOR_FAILURE. */
  HRESULT (QUENLOR_STDCALL *DelUser)(_Users* This, int32_t vID, int32_t* result);
  /* 13: changes account vID: 0 or QUENLOR_FAILURE. */
  HRESULT (QUENLOR_STDCALL *UpdateUser)
  (_Users* This, int32_t vID, BSTR vName, BSTR vPassword, int32_t vRight, int32_t* result);
  /* 14: adds an account: 0 or QUENLOR_FAILURE. */
  HRESULT (QUENLOR_STDCALL *AddUser)(_Users* This, BSTR vName, BSTR vPassword, int32_t vRight, int32_t* result);
} _UsersVtbl;
struct _Users {
  const _UsersVtbl* lpVtbl; /* the function table */
};

/* Result-set dispatch identifiers (objects handed out by GetUsers). Members
 * that change rows answer QUENLOR_E_NOTSUPPORTED. */
#define DISPID_Recordset_Fields DISPID_VALUE     /* property: the Fields collection (default) */
#define DISPID_Recordset_BOF ((DISPID)1)         /* property: before the first row */
#define DISPID_Recordset_EOF ((DISPID)2)         /* property: after the last row */
#define DISPID_Recordset_RecordCount ((DISPID)3) /* property: number of rows (of the filter) */
#define DISPID_Recordset_MoveFirst ((DISPID)4)   /* method */
#define DISPID_Recordset_MoveNext ((DISPID)5)    /* method */
#define DISPID_Recordset_Close ((DISPID)6)       /* method */
#define DISPID_Recordset_State ((DISPID)7)       /* property: 1 open, 0 closed */
#define DISPID_Recordset_MoveLast ((DISPID)8)    /* method */
#define DISPID_Recordset_MovePrevious ((DISPID)9) /* method */
#define DISPID_Recordset_Move ((DISPID)10)        /* method (count[, start]) */
#define DISPID_Recordset_AbsolutePosition ((DISPID)11) /* property, writable: 1-based */
#define DISPID_Recordset_PageSize ((DISPID)12)    /* property, writable (10) */
#define DISPID_Recordset_PageCount ((DISPID)13)   /* property */
#define DISPID_Recordset_AbsolutePage ((DISPID)14) /* property, writable: 1-based */
#define DISPID_Recordset_Filter ((DISPID)15)      /* property, writable: criteria or 0 */
#define DISPID_Recordset_Find ((DISPID)16)        /* method (criterion[, skip, direction, start]) */
#define DISPID_Recordset_Sort ((DISPID)17)        /* property, writable: "field [ASC|DESC], ..." */
#define DISPID_Recordset_GetRows ((DISPID)18)     /* method ([rows, start, fields]): array(field, row) */
#define DISPID_Recordset_GetString ((DISPID)19)   /* method ([format, rows, column, row, null]) */
#define DISPID_Recordset_Bookmark ((DISPID)20)    /* property, writable */
#define DISPID_Recordset_Supports ((DISPID)21)    /* method (cursor options) */
#define DISPID_Recordset_CursorLocation ((DISPID)22) /* property */
#define DISPID_Recordset_CursorType ((DISPID)23)  /* property */
#define DISPID_Recordset_LockType ((DISPID)24)    /* property */
#define DISPID_Recordset_EditMode ((DISPID)25)    /* property: 0, no edit */
#define DISPID_Recordset_Collect ((DISPID)26)     /* property (name or ordinal): the field's value; not writable */
#define DISPID_Recordset_CacheSize ((DISPID)27)   /* property, writable: 1 or more (1) */
#define DISPID_Recordset_MaxRecords ((DISPID)28)  /* property: 0, no limit; writable only while closed */
#define DISPID_Recordset_Status ((DISPID)29)      /* property: 8 (unmodified) for the current row */
#define DISPID_Recordset_ActiveConnection ((DISPID)30) /* property: Nothing (no connection); only Nothing may be set */
#define DISPID_Recordset_Source ((DISPID)31)      /* property: "" (the statement is not shown) */
#define DISPID_Recordset_MarshalOptions ((DISPID)32) /* property, writable: 0 all rows, 1 changed ones (0) */
#define DISPID_Recordset_CompareBookmarks ((DISPID)33) /* method (bookmark, bookmark): 0 less, 1 equal, 2 greater, 4 not comparable */
#define DISPID_Recordset_Clone ((DISPID)34)       /* method ([lock type]): a set of its own over the same rows */
#define DISPID_Recordset_Properties ((DISPID)35)  /* property: an empty Properties collection */
#define DISPID_Recordset_AddNew ((DISPID)40)      /* methods not supported: */
#define DISPID_Recordset_Update ((DISPID)41)
#define DISPID_Recordset_Delete ((DISPID)42)
#define DISPID_Recordset_CancelUpdate ((DISPID)43)
#define DISPID_Recordset_UpdateBatch ((DISPID)44)
#define DISPID_Recordset_CancelBatch ((DISPID)45)
#define DISPID_Recordset_Requery ((DISPID)46)
#define DISPID_Recordset_Resync ((DISPID)47)
#define DISPID_Recordset_Save ((DISPID)48)
#define DISPID_Recordset_Open ((DISPID)49)
#define DISPID_Recordset_Seek ((DISPID)50)
#define DISPID_Recordset_NextRecordset ((DISPID)51) /* method: Nothing (there is one set) */
#define DISPID_Fields_Item DISPID_VALUE          /* Item(name or ordinal) (default) */
#define DISPID_Fields_Count ((DISPID)1)          /* property */
#define DISPID_Fields_Refresh ((DISPID)2)        /* method: nothing to do */
#define DISPID_Fields_Append ((DISPID)3)         /* method, not supported */
#define DISPID_Fields_Delete ((DISPID)4)         /* method, not supported */
#define DISPID_Fields_NewEnum ((DISPID)-4)       /* _NewEnum: an enumerator of Field objects */
#define DISPID_Field_Value DISPID_VALUE          /* property (default); writing is not supported */
#define DISPID_Field_Name ((DISPID)1)            /* property */
#define DISPID_Field_Type ((DISPID)2)            /* property: the data type number */
#define DISPID_Field_DefinedSize ((DISPID)3)     /* property */
#define DISPID_Field_ActualSize ((DISPID)4)      /* property: the value's length */
#define DISPID_Field_Attributes ((DISPID)5)      /* property */
#define DISPID_Field_OriginalValue ((DISPID)6)   /* property: the value */
#define DISPID_Field_UnderlyingValue ((DISPID)7) /* property: the value */
#define DISPID_Field_AppendChunk ((DISPID)8)     /* method, not supported */
#define DISPID_Field_Precision ((DISPID)9)       /* property: digits of a number, 255 otherwise */
#define DISPID_Field_NumericScale ((DISPID)10)   /* property: 0 for integers, 255 otherwise */
#define DISPID_Field_GetChunk ((DISPID)11)       /* method (size): the next part of a text or bytes */
#define DISPID_Field_DataFormat ((DISPID)12)     /* property: Nothing */
#define DISPID_Field_Properties ((DISPID)13)     /* property: an empty Properties collection */
#define DISPID_Field_Status ((DISPID)14)         /* property: 0 (field read as it is) */
#define DISPID_Properties_Item DISPID_VALUE      /* Item(name or ordinal) (default): none there */
#define DISPID_Properties_Count ((DISPID)1)      /* property: 0 */
#define DISPID_Properties_Refresh ((DISPID)2)    /* method: nothing to do */
#define DISPID_Properties_NewEnum ((DISPID)-4)   /* _NewEnum: an enumerator of nothing */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUENLOR_COM_USERS_H_ */
