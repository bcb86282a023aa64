/*
 * Checks a result set filled straight from in-memory rows, with no statement or database behind
 * it. The tests take a cursor through its life: opening on the first row, moving, reading fields
 * of the current row, and closing. Failures are compared by error code, so these tests pin down
 * the codes callers see. Fields and values are reached through the set, so each set is kept alive
 * while they are used.
 */
#include "quenlor/recordset.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "quenlor/error.hpp"
#include "tests/support/error_code.h"

namespace quenlor {
namespace {

// The second row's name is a null value, which is present and readable, unlike a field missing
// from a short row.
ResultData TwoRows() {
  ResultData d;
  d.columns = {u"xID", u"xName"};
  d.rows = {{Value::Integer(1), Value::Text(u"a")}, {Value::Integer(2), Value()}};
  return d;
}

using testing::ErrorCodeOf;

TEST(RecordsetTest, EmptySetIsBofAndEofAndCannotMove) {
  Recordset set;
  ResultData empty;
  empty.columns = {u"xID"};
  set.OpenWith(empty);
  EXPECT_TRUE(set.IsBOF());
  EXPECT_TRUE(set.IsEOF());
  EXPECT_EQ(set.RecordCount(), 0);
  // Columns exist without rows, so looking up a field works and only reading its value raises.
  EXPECT_EQ(set.Fields().Count(), 1);
  EXPECT_EQ(ErrorCodeOf([&] { set.MoveFirst(); }), kErrNoCurrentRecord);
  EXPECT_EQ(ErrorCodeOf([&] { set.MoveNext(); }), kErrNoCurrentRecord);
  EXPECT_EQ(ErrorCodeOf([&] { (void)set.Fields().Item(0).Value(); }), kErrNoCurrentRecord);
}

TEST(RecordsetTest, WalksRowsInOrderAndReportsThePlatformErrors) {
  Recordset set;
  set.put_CursorLocation(adUseClient);
  set.put_CursorType(adOpenDynamic);
  set.OpenWith(TwoRows());
  EXPECT_EQ(set.CursorType(), adOpenStatic);
  EXPECT_EQ(set.RecordCount(), 2);
  EXPECT_FALSE(set.IsBOF());
  EXPECT_EQ(set.Fields().Item(u"XNAME").Value(), Value::Text(u"a"));
  EXPECT_EQ(set.Fields().Item(0).Name(), u"xID");
  set.MoveNext();
  EXPECT_TRUE(set.Fields().Item(u"xname").Value().IsNull());
  // The position goes from 1 to 2, the row count: stepping just past the last row is allowed, and
  // only a further move raises. That failed move leaves the position alone, so MoveFirst can
  // recover.
  set.MoveNext();
  EXPECT_TRUE(set.IsEOF());
  EXPECT_EQ(ErrorCodeOf([&] { (void)set.Fields().Item(u"xID").Value(); }), kErrNoCurrentRecord);
  EXPECT_EQ(ErrorCodeOf([&] { set.MoveNext(); }), kErrNoCurrentRecord);
  set.MoveFirst();
  EXPECT_EQ(set.Fields().Item(u"xID").Value(), Value::Integer(1));

  EXPECT_EQ(ErrorCodeOf([&] { (void)set.Fields().Item(u"xMissing"); }), kErrItemNotFound);
  EXPECT_EQ(ErrorCodeOf([&] { (void)set.Fields().Item(2); }), kErrItemNotFound);
  EXPECT_EQ(ErrorCodeOf([&] { (void)set.Fields().Item(-1); }), kErrItemNotFound);

  set.Close();
  EXPECT_FALSE(set.IsOpen());
  // Close is in the list too: closing twice is an error, not a no-op.
  for (const auto& use : std::initializer_list<std::function<void()>>{
           [&] { (void)set.IsEOF(); }, [&] { set.MoveFirst(); }, [&] { (void)set.RecordCount(); },
           [&] { (void)set.Fields().Count(); }, [&] { set.Close(); }}) {
    EXPECT_EQ(ErrorCodeOf(use), kErrObjectClosed);
  }
}

// Values are made from compact rows on access; what a caller was handed
// stays valid while the set is open, wherever the cursor goes.
TEST(RecordsetTest, AValueReadStaysValidUntilTheSetCloses) {
  Recordset set;
  set.OpenWith(TwoRows());
  const Value& first_id = set.Fields().Item(u"xID").Value();
  const Value& first_name = set.Fields().Item(u"xName").Value();
  // Compares addresses, not contents: equal values in separate objects would break references
  // already handed out.
  EXPECT_EQ(&set.Fields().Item(0).Value(), &first_id) << "a second read made another value";
  set.MoveNext();
  // Row 1 is kept in its own allocated block while row 0 uses the inline slots, so both kinds of
  // storage are covered.
  const Value& second_id = set.Fields().Item(u"xID").Value();
  set.MoveNext();
  set.MoveFirst();
  EXPECT_EQ(first_id, Value::Integer(1));
  EXPECT_EQ(first_name, Value::Text(u"a"));
  EXPECT_EQ(second_id, Value::Integer(2));
  EXPECT_EQ(&set.Fields().Item(u"xName").Value(), &first_name);
  // A Field kept across moves reads the row that is current.
  const Field id = set.Fields().Item(u"xID");
  set.MoveNext();
  EXPECT_EQ(id.Value(), Value::Integer(2));
  set.Close();
  EXPECT_EQ(ErrorCodeOf([&] { (void)id.Value(); }), kErrObjectClosed);

  // A row shorter than the columns: the missing field is unknown.
  ResultData ragged;
  ragged.columns = {u"a", u"b"};
  ragged.rows = {{Value::Integer(5)}};
  Recordset short_set;
  short_set.OpenWith(std::move(ragged));
  EXPECT_EQ(short_set.Fields().Item(0).Value(), Value::Integer(5));
  // Item(1) passes because there are two columns; Value then finds one stored value in the row and
  // raises.
  EXPECT_EQ(ErrorCodeOf([&] { (void)short_set.Fields().Item(1).Value(); }), kErrItemNotFound);
}

}  // namespace
}  // namespace quenlor
