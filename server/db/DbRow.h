// Result rows of the database layer.
//
// A query result is a DbRowSet: rows of text cells (DbValue) that share one
// name-to-index map (DbFieldSet). Rows, values and keys are plain values
// owned by one thread at a time; the field set is shared by the rows of one
// result through its reference count and never changes once built.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct DbValue {
   bool isNull = true;
   std::string text;

   DbValue() = default;
   // A null pointer gives a null value with empty text.
   explicit DbValue(const char* s)
      : isNull(s == nullptr),
        text(s ? s : "")
   {}
   static DbValue FromText(const std::string& s)
   {
      DbValue v;
      v.isNull = false;
      v.text = s;
      return v;
   }
   static const DbValue& Null();

   const std::string& AsString() const { return text; }
   // C atoll / atoi rules: the leading number, 0 when there is none.
   int64_t AsInt64() const;
   int32_t AsInt32() const;
   bool AsBool() const { return text == "1"; }
   // Copies the text with its terminator when it is 1 to 63 characters long;
   // a null value, an empty text or a longer text gives an empty identifier.
   void CopyToId(char (&id)[64]) const;
};

// A nullable 64-bit row key. Null keys render as NULL in statements.
struct DbKey {
   bool isNull = true;
   int64_t value = -1;

   DbKey() = default;
   explicit DbKey(int64_t v)
      : isNull(false),
        value(v)
   {}
   explicit DbKey(const DbValue& v);

   bool Valid() const { return !isNull; }
   std::string ToSql() const;
   // -1, 0, 1; a null key sorts before every value.
   static int Compare(const DbKey& a, const DbKey& b);
   bool operator==(const DbKey& o) const { return Compare(*this, o) == 0; }
   bool operator!=(const DbKey& o) const { return !(*this == o); }
};

class DbFieldSet {
public:
   // Builds the map from the result's column names in order; a repeated name
   // keeps its first index.
   explicit DbFieldSet(const std::vector<std::string>& names);

   // The index of a column, or -1 when the result has no such column.
   int IndexOf(const std::string& name) const;
   size_t Size() const { return _count; }

private:
   std::map<std::string, int> _index;
   size_t _count;
};

struct DbRow {
   std::shared_ptr<const DbFieldSet> fields;
   std::vector<DbValue> values;

   // The cell of a column. Asking for a column the result does not have is a
   // caller error: it yields the shared null value.
   const DbValue& Get(const std::string& column) const;
   bool Has(const std::string& column) const;
};

struct DbRowSet {
   std::shared_ptr<const DbFieldSet> fields; // null until the first row
   std::vector<DbRow> rows;

   void Clear()
   {
      fields.reset();
      rows.clear();
   }
};
