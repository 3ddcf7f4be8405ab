#include "server/db/DbRow.h"

#include <cstdlib>
#include <cstring>

const DbValue& DbValue::Null()
{
   static const DbValue kNull;
   return kNull;
}

int64_t DbValue::AsInt64() const { return std::atoll(text.c_str()); }

int32_t DbValue::AsInt32() const { return std::atoi(text.c_str()); }

void DbValue::CopyToId(char (&id)[64]) const
{
   std::memset(id, 0, sizeof id);
   if (isNull || text.empty() || text.size() > 63)
      return;
   std::memcpy(id, text.c_str(), text.size() + 1);
}

DbKey::DbKey(const DbValue& v)
{
   if (v.isNull)
      return;
   isNull = false;
   value = v.AsInt64();
}

std::string DbKey::ToSql() const { return isNull ? std::string("NULL") : std::to_string(value); }

int DbKey::Compare(const DbKey& a, const DbKey& b)
{
   if (a.isNull || b.isNull) {
      if (a.isNull && b.isNull)
         return 0;
      return a.isNull ? -1 : 1;
   }
   if (a.value < b.value)
      return -1;
   return a.value > b.value ? 1 : 0;
}

DbFieldSet::DbFieldSet(const std::vector<std::string>& names)
   : _count(names.size())
{
   for (size_t i = 0; i < names.size(); ++i)
      _index.emplace(names[i], static_cast<int>(i));
}

int DbFieldSet::IndexOf(const std::string& name) const
{
   auto it = _index.find(name);
   return it == _index.end() ? -1 : it->second;
}

const DbValue& DbRow::Get(const std::string& column) const
{
   if (!fields)
      return DbValue::Null();
   int i = fields->IndexOf(column);
   if (i < 0 || static_cast<size_t>(i) >= values.size())
      return DbValue::Null();
   return values[i];
}

bool DbRow::Has(const std::string& column) const { return fields && fields->IndexOf(column) >= 0; }
