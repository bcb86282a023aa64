// The result set of GetUsers as a JScript client uses it: run by
// scripts/test-windows-com under cscript on the database of
// recordset_members.vbs; its output must equal recordset_members_js.expected.
var users = new ActiveXObject("Quenlor.Users");
var rs = users.GetUsers();
function echo(s) { WScript.Echo(s); }
function walk(r) {
  var out = [];
  for (; !r.EOF; r.MoveNext()) out.push(r("xName").Value);
  return out.join(" ");
}
echo("State: " + rs.State + ", RecordCount: " + rs.RecordCount);
var names = [];
for (var e = new Enumerator(rs.Fields); !e.atEnd(); e.moveNext()) {
  var f = e.item();
  names.push(f.Name + ":" + f.Type);
}
echo("Enumerator: " + names.join(" "));
rs.MoveLast();
echo("MoveLast: " + rs("xName").Value + " at " + rs.AbsolutePosition);
rs.MovePrevious();
rs.Move(-1);
echo("MovePrevious, Move -1: " + rs.Fields("xName").Value);
rs.Filter = "xName <> 'bob' AND xRight >= 3";
echo("Filter: " + rs.RecordCount + ", " + walk(rs));
rs.Filter = 0;
rs.Sort = "xName DESC";
echo("Sort: " + walk(rs));
rs.MoveFirst();
rs.Find("xRight = 0");
echo("Find: " + rs("xName").Value + ", ActualSize " + rs("xName").ActualSize);
rs.Sort = "";
rs.MoveFirst();
var rows = new VBArray(rs.GetRows(-1, 1, "xName"));
echo("GetRows: " + rows.dimensions() + " dimensions, " + rows.ubound(2) + ", " + rows.getItem(0, 3));
rs.MoveFirst();
echo("PageSize " + rs.PageSize + ", PageCount " + rs.PageCount + ", AbsolutePage " + rs.AbsolutePage);
echo("Bookmark, Supports: " + (typeof rs.Bookmark) + " " + rs.Supports(0x2000) + " " + rs.Supports(0x1008000));
echo("Collect: " + rs.Collect("xName") + " " + rs.Collect(0));
var copy = rs.Clone();
copy.MoveLast();
echo("Clone: " + copy.RecordCount + ", " + copy("xName").Value + "; CompareBookmarks " +
     rs.CompareBookmarks(rs.Bookmark, copy.Bookmark));
echo("NextRecordset: " + (rs.NextRecordset() === null) + ", ActiveConnection: " +
     (rs.ActiveConnection === null));
echo("Properties: " + rs.Properties.Count + ", Status " + rs.Status + ", Source '" + rs.Source + "'");
var chunked = rs("xName");
echo("GetChunk: " + chunked.GetChunk(2) + " " + chunked.GetChunk(10) + " " +
     (chunked.GetChunk(1) === null) + ", Precision " + chunked.Precision);
try {
  rs.AddNew();
  echo("AddNew: no error");
} catch (err) {
  echo("AddNew: " + (err.number & 0xFFFF));
}
try {
  rs.Update();
} catch (err) {
  echo("Update: " + (err.number & 0xFFFF));
}
rs.Close();
echo("State after Close: " + rs.State);
