' The result set of GetUsers as a VBScript client uses it, member by member:
' run by scripts/test-windows-com under cscript on a database with the
' accounts alice (5), bob (0), carol (7) and dave (3), in that order; its
' output must equal recordset_members.expected line for line.
Option Explicit
Dim users, rs, f, line, mark, rows, text, parts, i, cols, copy, p

' The names from the current row to the end.
Function Walk(r)
  Dim out
  out = ""
  Do While Not r.EOF
    out = out & r("xName") & " "
    r.MoveNext
  Loop
  Walk = Trim(out)
End Function

Set users = CreateObject("Quenlor.Users")
Set rs = users.GetUsers()
WScript.Echo "TypeName: " & TypeName(rs)
If rs.State = 1 Then WScript.Echo "State: open"
WScript.Echo "RecordCount: " & rs.RecordCount
line = ""
For Each f In rs.Fields
  line = line & f.Name & "(" & f.Type & "," & f.DefinedSize & "," & f.Attributes & ") "
Next
WScript.Echo "For Each: " & Trim(line)
rs.MoveLast
WScript.Echo "MoveLast: " & rs("xName") & " at " & rs.AbsolutePosition
rs.MovePrevious
WScript.Echo "MovePrevious: " & rs("xName").Value
rs.Move -2
WScript.Echo "Move -2: " & rs.Fields("xName").Value & " at " & rs.AbsolutePosition
rs.MovePrevious
WScript.Echo "BOF: " & rs.BOF & " at " & rs.AbsolutePosition
rs.Move 2, 1
WScript.Echo "Move 2 from the first: " & rs("xName")
rs.PageSize = 3
WScript.Echo "PageSize " & rs.PageSize & ": PageCount " & rs.PageCount & ", AbsolutePage " & rs.AbsolutePage
rs.AbsolutePage = 2
WScript.Echo "AbsolutePage 2: " & rs("xName")
mark = rs.Bookmark
rs.MoveFirst
rs.Bookmark = mark
WScript.Echo "Bookmark: " & rs("xName")
rs.AbsolutePosition = 2
WScript.Echo "AbsolutePosition 2: " & rs("xName")
rs.Filter = "xRight > 3 OR xName = 'bob'"
WScript.Echo "Filter " & rs.Filter & ": " & rs.RecordCount & ", " & Walk(rs)
rs.Filter = 0
WScript.Echo "Filter " & rs.Filter & ": " & rs.RecordCount & ", " & Walk(rs)
rs.Sort = "xRight DESC"
WScript.Echo "Sort " & rs.Sort & ": " & Walk(rs)
rs.MoveFirst
rs.Find "xName = 'dave'"
Set f = rs("xName")
WScript.Echo "Find: " & f & ", Type " & f.Type & ", ActualSize " & f.ActualSize & ", OriginalValue " & f.OriginalValue
rs.Find "xRight < 6", 1
WScript.Echo "Find, skipping one: " & rs("xName")
rs.Find "xName LIKE 'c*'", 0, -1
WScript.Echo "Find backwards: " & rs("xName")
rs.Sort = ""
rs.MoveFirst
rows = rs.GetRows(2, , "xName")
WScript.Echo "GetRows: " & UBound(rows, 1) & " " & UBound(rows, 2) & " " & rows(0, 0) & " " & rows(0, 1) & ", then " & rs("xName")
rows = rs.GetRows(, , Array("xID", "xRight"))
WScript.Echo "GetRows of two fields: " & UBound(rows, 1) & " " & UBound(rows, 2) & " " & rows(0, 1) & " " & rows(1, 1) & ", EOF " & rs.EOF
rs.MoveFirst
text = rs.GetString(2, 2, "|", ";", "-")
parts = Split(text, ";")
line = ""
For i = 0 To UBound(parts) - 1
  cols = Split(parts(i), "|")
  line = line & cols(0) & " " & cols(1) & " " & cols(3) & " " & UBound(cols) & "; "
Next
WScript.Echo "GetString: " & UBound(parts) & " rows: " & Trim(line) & " then " & rs("xName")
WScript.Echo "Supports bookmarks, moving back: " & rs.Supports(&H2000 Or &H200) & "; adding: " & rs.Supports(&H1000400)
WScript.Echo "Cursor: " & rs.CursorLocation & " " & rs.CursorType & " " & rs.LockType & " " & rs.EditMode
rs.MoveFirst
WScript.Echo "Collect: " & rs.Collect("xName") & " " & rs.Collect(3)
WScript.Echo "Status: " & rs.Status & ", CacheSize " & rs.CacheSize & ", MaxRecords " & rs.MaxRecords & ", MarshalOptions " & rs.MarshalOptions & ", Source '" & rs.Source & "'"
WScript.Echo "ActiveConnection: " & (rs.ActiveConnection Is Nothing)
rs.CacheSize = 20
WScript.Echo "CacheSize 20: " & rs.CacheSize
Set copy = rs.Clone()
copy.MoveLast
WScript.Echo "Clone: " & copy.RecordCount & " rows, at " & copy("xName") & "; the set at " & rs("xName")
WScript.Echo "CompareBookmarks: " & rs.CompareBookmarks(rs.Bookmark, copy.Bookmark) & " " & rs.CompareBookmarks(copy.Bookmark, rs.Bookmark) & " " & rs.CompareBookmarks(rs.Bookmark, rs.Bookmark)
WScript.Echo "NextRecordset: " & (rs.NextRecordset Is Nothing)
WScript.Echo "Properties: " & rs.Properties.Count & " " & rs("xName").Properties.Count
i = 0
For Each p In rs.Properties
  i = i + 1
Next
WScript.Echo "For Each property: " & i
Set f = rs("xName")
WScript.Echo "Precision, NumericScale: " & f.Precision & " " & f.NumericScale & ", of xID " & rs("xID").Precision & " " & rs("xID").NumericScale
WScript.Echo "GetChunk: " & rs("xName").GetChunk(3) & "|" & rs("xName").GetChunk(3) & "|" & IsNull(rs("xName").GetChunk(3))
WScript.Echo "DataFormat: " & (f.DataFormat Is Nothing) & ", Status " & f.Status

On Error Resume Next
rs.AddNew
WScript.Echo "AddNew: " & Err.Number
Err.Clear
rs.Update
WScript.Echo "Update: " & Err.Number
Err.Clear
rs.Delete
WScript.Echo "Delete: " & Err.Number
Err.Clear
rs.UpdateBatch
WScript.Echo "UpdateBatch: " & Err.Number
Err.Clear
rs.Requery
WScript.Echo "Requery: " & Err.Number
Err.Clear
rs.Save "copy.xml"
WScript.Echo "Save: " & Err.Number
Err.Clear
rs("xName").Value = "mallory"
WScript.Echo "Field write: " & Err.Number
Err.Clear
rs.Collect("xName") = "eve"
WScript.Echo "Collect write: " & Err.Number
Err.Clear
rs.MaxRecords = 1
WScript.Echo "MaxRecords while open: " & Err.Number
Err.Clear
rs.Seek "x"
WScript.Echo "Seek: " & Err.Number
Err.Clear
rs("xID").GetChunk 1
WScript.Echo "GetChunk of a number: " & Err.Number
Err.Clear
rs.MoveLast
rs.MoveNext
rs.MoveNext
WScript.Echo "MoveNext at EOF: " & Err.Number
Err.Clear
On Error GoTo 0

If rs.State = 1 Then rs.Close
WScript.Echo "State after Close: " & rs.State
