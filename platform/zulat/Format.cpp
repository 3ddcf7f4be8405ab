#include "platform/zulat/Format.h"

#include "platform/zulat/Array.h"
#include "platform/zulat/DynamicData.h"
#include "platform/zulat/MethodFault.h"
#include "platform/zulat/MoRef.h"

namespace Zulat {

namespace {
void Quote(std::string& out, const std::string& s)
{
   out += '"';
   for (char c : s) {
      unsigned char u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
         out += '\\';
         out += c;
      } else if (u < 0x20 || u == 0x7F) {
         // Client text ends up in logs: keep control characters visible.
         static const char* hex = "0123456789abcdef";
         out += "\\x";
         out += hex[u >> 4];
         out += hex[u & 15];
      } else {
         out += c;
      }
   }
   out += '"';
}

struct Formatter {
   int options;
   std::string out;

   void NewLine(int depth)
   {
      if (options & FORMAT_ONE_LINE) {
         out += ' ';
      } else {
         out += '\n';
         out.append(static_cast<size_t>(depth) * 3, ' ');
      }
   }

   void Value(const Any* v, int depth)
   {
      if (v == nullptr) {
         out += "<unset>";
      } else if (auto* d = dynamic_cast<const DynamicData*>(v)) {
         const DataObjectType* t = d->_GetDataType();
         out += '(';
         out += t != nullptr ? t->GetName() : "?";
         out += ") {";
         bool first = true;
         if (t != nullptr) {
            for (const Property* p : t->GetAllProperties()) {
               Kernix::Ref<Any> pv = p->GetValue(d);
               if (!pv)
                  continue;
               if (!first)
                  out += ',';
               first = false;
               NewLine(depth + 1);
               out += p->GetName();
               out += " = ";
               Value(pv.get(), depth + 1);
            }
         }
         if (!first)
            NewLine(depth);
         out += '}';
      } else if (auto* a = dynamic_cast<const ArrayBase*>(v)) {
         out += '[';
         for (size_t i = 0; i < a->GetLength(); ++i) {
            if (i != 0)
               out += ',';
            NewLine(depth + 1);
            Value(a->GetItem(i).get(), depth + 1);
         }
         if (a->GetLength() != 0)
            NewLine(depth);
         out += ']';
      } else if (auto* s = dynamic_cast<const Primitive<std::string>*>(v)) {
         Quote(out, s->value);
      } else if (auto* l = dynamic_cast<const Primitive<long>*>(v)) {
         out += std::to_string(l->value);
      } else if (auto* i = dynamic_cast<const Primitive<int>*>(v)) {
         out += std::to_string(i->value);
      } else if (auto* b = dynamic_cast<const Primitive<bool>*>(v)) {
         out += b->value ? "true" : "false";
      } else if (auto* t = dynamic_cast<const Primitive<DateTime>*>(v)) {
         out += ToXsd(t->value);
      } else if (auto* bin = dynamic_cast<const Primitive<Binary>*>(v)) {
         out += "<binary " + std::to_string(bin->value.size()) + " bytes>";
      } else if (auto* e = dynamic_cast<const EnumValue*>(v)) {
         const EnumType* et = e->GetEnumType();
         if (et != nullptr && e->GetOrdinal() >= 0 && e->GetOrdinal() < et->GetCount())
            out += et->GetTag(e->GetOrdinal());
         else
            out += "<enum " + std::to_string(e->GetOrdinal()) + ">";
      } else if (auto* m = dynamic_cast<const MoRef*>(v)) {
         out += "'" + m->GetTypeName() + ":" + m->GetId() + "'";
      } else {
         Type* t = v->_GetType();
         out += "<" + std::string(t != nullptr ? t->GetName() : "value") + ">";
      }
   }
};
} // namespace

std::string FormatObject(const Any* value, int options)
{
   Formatter f{options, {}};
   f.Value(value, 0);
   return f.out;
}

} // namespace Zulat
