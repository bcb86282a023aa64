' The road of a login through Quenlor.Users, as a script client meets it:
'   cscript //nologo login_road.vbs registered
'     the class is registered and the database holds the active account
'     "alice" (password "alice pass 1", right 5), made by scripts/test-windows,
'     and no account named "carol"; the road creates, changes and deletes
'     "carol" and leaves the database as it found it
'   cscript //nologo login_road.vbs add
'     adds the account "dave" (password "dave pass 1", right 6), for the
'     other side to find
'   cscript //nologo login_road.vbs unregistered
'     creating the class must fail
'   cscript //nologo login_road.vbs created
'     creating the class by its ProgID must succeed (nothing more is asked
'     of it: no database is needed)
' Test data only; no secret of a real machine.
'
' The script host may end silently, with exit code 0, on a script error, so
' every call runs under On Error Resume Next (in every procedure: it does not
' reach into called ones) and is followed by a check of Err; the last line says how many checks failed ("login road: N failed"),
' and the exit code is that number.
Option Explicit
On Error Resume Next

Dim failures
failures = 0

Sub Check(what, ok)
  If ok Then
    WScript.Echo "ok: " & what
  Else
    WScript.Echo "FAILED: " & what
    failures = failures + 1
  End If
End Sub

' True when the last call raised no error; otherwise counts a failure.
Function Called(what)
  If Err.Number <> 0 Then
    WScript.Echo "FAILED: " & what & ": error &H" & Hex(Err.Number) & " " & Err.Description
    failures = failures + 1
    Err.Clear
    Called = False
  Else
    Called = True
  End If
End Function

' The names of a result set's rows and the id of the row named `wanted`
' (0 when none): walks it with BOF, EOF, MoveNext and Fields(...).Value.
Function Names(rs, wanted, ByRef id)
  On Error Resume Next  ' (each procedure needs its own)
  Dim list, n
  list = ""
  id = 0
  Do While Not rs.EOF
    If Not Called("EOF") Then Exit Do
    n = rs.Fields("xName").Value
    If Not Called("Fields(""xName"").Value") Then Exit Do
    If n = wanted Then id = rs.Fields("xID").Value
    list = list & n & ","
    rs.MoveNext
    If Not Called("MoveNext") Then Exit Do
  Loop
  Names = list
End Function

Sub Road(name, password, right)
  On Error Resume Next
  Dim users, rs, r, id, listed, a(9)
  Set users = CreateObject("Quenlor.Users")
  If Not Called("CreateObject(""Quenlor.Users"")") Then Exit Sub

  r = users.CheckUser(name, password)
  If Called("CheckUser right") Then Check "CheckUser with the right password gives the right " & right & " (" & r & ")", r = CLng(right)
  r = users.CheckUser(name, password & "x")
  If Called("CheckUser wrong") Then Check "CheckUser with a wrong password gives -999 (" & r & ")", r = -999

  Set rs = users.GetUsers()
  If Called("GetUsers") Then
    Check "GetUsers gives a result set", Not (rs Is Nothing)
    Check "a result set with rows starts on its first row (BOF and EOF false)", (Not rs.BOF) And (Not rs.EOF)
    listed = Names(rs, "", id)
    Check "GetUsers lists " & name & " (" & listed & ")", InStr("," & listed, "," & name & ",") > 0
    Check "EOF is true after the last row", rs.EOF
    r = rs.Fields("xName").Value
    Check "reading a field at EOF fails with no current record, 3021 (" & Err.Number & ")", Err.Number = 3021
    Err.Clear
  End If

  r = users.AddUser("carol", "carol pass 1", 3)
  If Called("AddUser") Then Check "AddUser gives 0 (" & r & ")", r = 0
  r = users.CheckUser("carol", "carol pass 1")
  If Called("CheckUser carol") Then Check "the added account logs in with its right (" & r & ")", r = 3

  Set rs = users.GetUsers()
  If Called("GetUsers after AddUser") Then listed = Names(rs, "carol", id)
  Check "GetUsers lists the added account (" & listed & ")", id > 0

  r = users.UpdateUser(id, "carol", "carol pass 2", 4)
  If Called("UpdateUser") Then Check "UpdateUser gives 0 (" & r & ")", r = 0
  r = users.CheckUser("carol", "carol pass 2")
  If Called("CheckUser after UpdateUser") Then Check "the changed account logs in with its new password and right (" & r & ")", r = 4
  r = users.CheckUser("carol", "carol pass 1")
  If Called("CheckUser old password") Then Check "the old password no longer logs in (" & r & ")", r = -999

  r = users.DelUser(id)
  If Called("DelUser") Then Check "DelUser gives 0 (" & r & ")", r = 0
  r = users.CheckUser("carol", "carol pass 2")
  If Called("CheckUser after DelUser") Then Check "the deleted account no longer logs in (" & r & ")", r = -999

  r = users.UnUserCode(users.CharToDBCS("pass word"))
  If Called("CharToDBCS and UnUserCode") Then Check "UnUserCode undoes CharToDBCS (" & r & ")", r = "pass word"

  ' A script's array holds Variants, not 16-bit integers: the component
  ' writes nothing into it and says so with a type mismatch (13).
  users.CharToDBCSExt "abc", a
  Check "CharToDBCSExt refuses a script array with a type mismatch (error &H" & Hex(Err.Number) & ")", Err.Number = 13
  Err.Clear
  Check "the script array is left as it was", IsEmpty(a(0))
End Sub

Dim mode
mode = WScript.Arguments(0)
If mode = "registered" Then
  Road "alice", "alice pass 1", 5
ElseIf mode = "add" Then
  Dim adder, added
  Set adder = CreateObject("Quenlor.Users")
  If Called("CreateObject(""Quenlor.Users"")") Then
    added = adder.AddUser("dave", "dave pass 1", 6)
    If Called("AddUser dave") Then Check "AddUser dave gives 0 (" & added & ")", added = 0
  End If
ElseIf mode = "created" Then
  Dim made
  Set made = CreateObject("Quenlor.Users")
  If Called("CreateObject(""Quenlor.Users"")") Then Check "CreateObject gives an object", IsObject(made)
  Set made = Nothing
ElseIf mode = "unregistered" Then
  Dim gone
  Set gone = CreateObject("Quenlor.Users")
  Check "CreateObject(""Quenlor.Users"") fails once unregistered (error &H" & Hex(Err.Number) & ")", Err.Number <> 0
  Err.Clear
Else
  Check "a known mode (" & mode & ")", False
End If
WScript.Echo "login road: " & failures & " failed"
WScript.Quit failures
