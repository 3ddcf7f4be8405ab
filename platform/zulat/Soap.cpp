#include "platform/zulat/Soap.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

#include <pugixml.hpp>

#include "platform/kernix/StringUtil.h"
#include "platform/zulat/Array.h"
#include "platform/zulat/DynamicData.h"
#include "platform/zulat/Fault.h"
#include "platform/zulat/MethodFault.h"
#include "platform/zulat/MoRef.h"
#include "platform/zulat/Remote.h"
#include "platform/zulat/ServedPropertyCollector.h"

namespace Zulat {
namespace Soap {

const char* const kNamespace = "urn:tav";

namespace {

constexpr int kMaxDepth = 64;
const char* const kEnvNs = "http://schemas.xmlsoap.org/soap/envelope/";
const char* const kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";
const char* const kXsdNs = "http://www.w3.org/2001/XMLSchema";

[[noreturn]] void Bad(const std::string& path, const std::string& why)
{
   Kernix::Ref<Fault::InvalidArgument> f(new Fault::InvalidArgument(path));
   f->SetMessage(why);
   throw Fault::InvalidArgument::Exception(f.get());
}

std::string_view LocalName(const char* qname)
{
   std::string_view n(qname);
   size_t c = n.find(':');
   return c == std::string_view::npos ? n : n.substr(c + 1);
}

pugi::xml_node Child(pugi::xml_node n, std::string_view local)
{
   for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element && LocalName(c.name()) == local)
         return c;
   }
   return {};
}

pugi::xml_attribute Attr(pugi::xml_node n, std::string_view local)
{
   for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
      if (LocalName(a.name()) == local)
         return a;
   }
   return {};
}

// ---- text -------------------------------------------------------------------
// XML 1.0 cannot carry most control characters (not even as character
// references) and folds CR, and an answer is UTF-8: a byte XML cannot carry
// as it stands (a control character, a byte of no valid UTF-8 sequence, or
// of a sequence that is no XML character) travels as the private-use
// character U+E000 + byte, so that every answer is well-formed and every
// string reads back as it was written.

bool Unsafe(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n'; }

// The private-use characters that stand for a byte: U+E000 + a control
// character, and U+E080 .. U+E0FF for the bytes of 0x80 and above.
bool IsEscape(uint32_t cp)
{
   return (cp >= 0xE000 && cp < 0xE020 && Unsafe(static_cast<unsigned char>(cp - 0xE000))) ||
          (cp >= 0xE080 && cp <= 0xE0FF);
}

// The length of the UTF-8 sequence of an XML character at s[i], or 0 when
// the byte there must travel escaped.
size_t XmlCharLength(const std::string& s, size_t i)
{
   const auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
   const unsigned c = at(i);
   if (c < 0x80)
      return Unsafe(static_cast<unsigned char>(c)) ? 0 : 1;
   size_t n = 0;
   uint32_t cp = 0;
   if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
   } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
   } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
   } else {
      return 0;
   }
   for (size_t k = 1; k < n; ++k) {
      const unsigned cc = at(i + k);
      if ((cc & 0xC0) != 0x80)
         return 0;
      cp = (cp << 6) | (cc & 0x3F);
   }
   const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
   if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
      return 0;
   // A private-use character that reads as an escape is itself escaped,
   // byte by byte, so that it reads back as it was.
   if (IsEscape(cp))
      return 0;
   return n;
}

void PutText(pugi::xml_node el, const std::string& s)
{
   size_t plainLength = 0;
   while (plainLength < s.size()) {
      const size_t n = XmlCharLength(s, plainLength);
      if (n == 0)
         break;
      plainLength += n;
   }
   if (plainLength == s.size()) {
      el.text().set(s.data(), s.size());
      return;
   }
   std::string out(s, 0, plainLength);
   out.reserve(s.size() + 8);
   for (size_t i = plainLength; i < s.size();) {
      const size_t n = XmlCharLength(s, i);
      if (n > 0) {
         out.append(s, i, n);
         i += n;
         continue;
      }
      const uint32_t cp = 0xE000 + static_cast<unsigned char>(s[i]);
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
      ++i;
   }
   el.text().set(out.data(), out.size());
}

std::string TextOf(pugi::xml_node el)
{
   std::string in = el.text().get();
   if (in.find('\xEE') == std::string::npos)
      return in;
   std::string out;
   out.reserve(in.size());
   for (size_t i = 0; i < in.size(); ++i) {
      unsigned char b1 = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0;
      unsigned char b2 = i + 2 < in.size() ? static_cast<unsigned char>(in[i + 2]) : 0;
      const uint32_t cp = 0xE000 | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
      if (static_cast<unsigned char>(in[i]) == 0xEE && (b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80 && IsEscape(cp)) {
         out += static_cast<char>(cp - 0xE000);
         i += 2;
      } else {
         out += in[i];
      }
   }
   return out;
}

// ---- writing ----------------------------------------------------------------

void WriteValue(pugi::xml_node parent, const char* name, const Any* v);

void WriteMembers(pugi::xml_node el, const DynamicData* d)
{
   for (const Property* p : d->_GetDataType()->GetAllProperties()) {
      Kernix::Ref<Any> pv = p->GetValue(d);
      if (!pv)
         continue;
      if (p->IsArray()) {
         auto* a = static_cast<const ArrayBase*>(pv.get());
         for (size_t i = 0; i < a->GetLength(); ++i)
            WriteValue(el, p->GetName(), a->GetItem(i).get());
      } else {
         WriteValue(el, p->GetName(), pv.get());
      }
   }
}

void WriteValue(pugi::xml_node parent, const char* name, const Any* v)
{
   pugi::xml_node el = parent.append_child(name);
   if (v == nullptr) {
      el.append_attribute("xsi:nil") = "true";
      return;
   }
   if (auto* d = dynamic_cast<const DynamicData*>(v)) {
      el.append_attribute("xsi:type") = d->_GetDataType()->GetWsdlName();
      WriteMembers(el, d);
   } else if (auto* a = dynamic_cast<const ArrayBase*>(v)) {
      el.append_attribute("xsi:type") = a->_GetType()->GetWsdlName();
      for (size_t i = 0; i < a->GetLength(); ++i)
         WriteValue(el, "item", a->GetItem(i).get());
   } else if (auto* m = dynamic_cast<const MoRef*>(v)) {
      el.append_attribute("xsi:type") = "ManagedObjectReference";
      el.append_attribute("type") = m->GetTypeName().c_str();
      if (!m->GetServerGuid().empty())
         el.append_attribute("serverGuid") = m->GetServerGuid().c_str();
      PutText(el, m->GetId());
   } else if (auto* e = dynamic_cast<const EnumValue*>(v)) {
      el.append_attribute("xsi:type") = e->GetEnumType()->GetWsdlName();
      el.text() = e->GetEnumType()->GetTag(e->GetOrdinal());
   } else if (auto* s = dynamic_cast<const Primitive<std::string>*>(v)) {
      el.append_attribute("xsi:type") = "xsd:string";
      PutText(el, s->value);
   } else if (auto* l = dynamic_cast<const Primitive<long>*>(v)) {
      el.append_attribute("xsi:type") = "xsd:long";
      el.text() = std::to_string(l->value).c_str();
   } else if (auto* i = dynamic_cast<const Primitive<int>*>(v)) {
      el.append_attribute("xsi:type") = "xsd:int";
      el.text() = std::to_string(i->value).c_str();
   } else if (auto* b = dynamic_cast<const Primitive<bool>*>(v)) {
      el.append_attribute("xsi:type") = "xsd:boolean";
      el.text() = b->value ? "true" : "false";
   } else if (auto* t = dynamic_cast<const Primitive<DateTime>*>(v)) {
      el.append_attribute("xsi:type") = "xsd:dateTime";
      el.text() = ToXsd(t->value).c_str();
   } else if (auto* bin = dynamic_cast<const Primitive<Binary>*>(v)) {
      el.append_attribute("xsi:type") = "xsd:base64Binary";
      el.text() = Kernix::StringUtil::Base64Encode(bin->value.data(), bin->value.size()).c_str();
   } else {
      throw Kernix::InvalidArgumentException(std::string("Cannot write a value of class ") + typeid(*v).name());
   }
}

pugi::xml_node NewEnvelope(pugi::xml_document& doc)
{
   pugi::xml_node decl = doc.prepend_child(pugi::node_declaration);
   decl.append_attribute("version") = "1.0";
   decl.append_attribute("encoding") = "UTF-8";
   pugi::xml_node env = doc.append_child("soapenv:Envelope");
   env.append_attribute("xmlns:soapenv") = kEnvNs;
   env.append_attribute("xmlns:xsd") = kXsdNs;
   env.append_attribute("xmlns:xsi") = kXsiNs;
   return env.append_child("soapenv:Body");
}

std::string ToText(const pugi::xml_document& doc)
{
   std::ostringstream out;
   doc.save(out, "", pugi::format_raw);
   return out.str();
}

// ---- reading ----------------------------------------------------------------

// The xsi:type of an element (any prefix), not the "type" attribute of a
// managed-object reference.
const Type* TypeOfElement(pugi::xml_node el, const std::string& path)
{
   pugi::xml_attribute t;
   for (pugi::xml_attribute a = el.first_attribute(); a; a = a.next_attribute()) {
      std::string_view n(a.name());
      if (n.size() > 5 && n.substr(n.size() - 5) == ":type") {
         t = a;
         break;
      }
   }
   if (!t)
      return nullptr;
   std::string_view name = LocalName(t.value());
   if (name == "string")
      return GetNoType<std::string>();
   if (name == "long")
      return GetNoType<long>();
   if (name == "int")
      return GetNoType<int>();
   if (name == "boolean")
      return GetNoType<bool>();
   if (name == "dateTime")
      return GetNoType<DateTime>();
   if (name == "base64Binary")
      return GetNoType<Binary>();
   if (name == "ManagedObjectReference")
      return GetNoType<MoRef>();
   const Type* found = FindTypeByWsdlName(name);
   if (found == nullptr)
      found = FindTypeByName(name);
   if (found == nullptr)
      Bad(path, "Unknown type \"" + std::string(name.substr(0, 128)) + "\"");
   return found;
}

bool IsNil(pugi::xml_node el)
{
   pugi::xml_attribute n = Attr(el, "nil");
   return n && (std::strcmp(n.value(), "true") == 0 || std::strcmp(n.value(), "1") == 0);
}

long ParseLong(const char* s, const std::string& path, long lo, long hi)
{
   errno = 0;
   char* end = nullptr;
   while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r')
      ++s;
   long v = std::strtol(s, &end, 10);
   while (end && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r'))
      ++end;
   if (end == s || *end != '\0' || errno == ERANGE || v < lo || v > hi)
      Bad(path, "Not a valid number: \"" + std::string(s).substr(0, 64) + "\"");
   return v;
}

bool IsManaged(const Type* t) { return t->GetKind() == KIND_MANAGED || t->GetKind() == KIND_MOREF; }

Kernix::Ref<Any> ReadValue(pugi::xml_node el, const Type* declared, const std::string& path, int depth);

// Whether a value of type actual may stand where declared is expected.
bool Fits(const Type* actual, const Type* declared)
{
   if (declared == nullptr || declared->GetInfo() == &gAnyTypeInfo)
      return true;
   if (actual == declared)
      return true;
   if (IsManaged(actual) && IsManaged(declared))
      return true;
   if (declared->GetInfo() == &gMethodNameTypeInfo && actual->GetInfo() == &gStringTypeInfo)
      return true;
   auto* ad = dynamic_cast<const DataObjectType*>(actual);
   auto* dd = dynamic_cast<const DataObjectType*>(declared);
   if (ad != nullptr && dd != nullptr)
      return ad->IsA(dd);
   auto* aa = dynamic_cast<const ArrayType*>(actual);
   auto* da = dynamic_cast<const ArrayType*>(declared);
   if (aa != nullptr && da != nullptr)
      return Fits(aa->GetItemType(), da->GetItemType());
   return false;
}

Kernix::Ref<Any> ReadPrimitive(pugi::xml_node el, const Type* t, const std::string& path)
{
   const TypeInfo* i = t->GetInfo();
   const char* text = el.text().get();
   if (i == &gStringTypeInfo || i == &gMethodNameTypeInfo)
      return Kernix::Ref<Any>(new Primitive<std::string>(TextOf(el)));
   if (i == &gLongTypeInfo)
      return Kernix::Ref<Any>(new Primitive<long>(ParseLong(text, path, LONG_MIN, LONG_MAX)));
   if (i == &gIntTypeInfo)
      return Kernix::Ref<Any>(new Primitive<int>(static_cast<int>(ParseLong(text, path, INT_MIN, INT_MAX))));
   if (i == &gBoolTypeInfo) {
      std::string_view s(text);
      if (s == "true" || s == "1")
         return Kernix::Ref<Any>(Primitive<bool>::Factory::sTrue);
      if (s == "false" || s == "0")
         return Kernix::Ref<Any>(Primitive<bool>::Factory::sFalse);
      Bad(path, "Not a boolean: \"" + std::string(s.substr(0, 64)) + "\"");
   }
   if (i == &gDateTimeTypeInfo) {
      try {
         return Kernix::Ref<Any>(new Primitive<DateTime>(DateTimeFromXsd(text)));
      } catch (const Kernix::InvalidArgumentException& e) {
         Bad(path, e.what());
      }
   }
   if (i == &gBinaryTypeInfo) {
      try {
         return Kernix::Ref<Any>(new Primitive<Binary>(Kernix::StringUtil::Base64DecodeBytes(text)));
      } catch (const Kernix::InvalidArgumentException& e) {
         Bad(path, e.what());
      }
   }
   Bad(path, std::string("Values of type ") + t->GetName() + " cannot be read");
}

void ReadMembers(pugi::xml_node el, DynamicData* obj, const std::string& path, int depth)
{
   const DataObjectType* t = obj->_GetDataType();
   std::vector<const Property*> seen;
   for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element)
         continue;
      std::string_view name = LocalName(c.name());
      std::string cpath = path + "." + std::string(name.substr(0, 128));
      const Property* p = t->GetProperty(name);
      if (p == nullptr)
         Bad(cpath,
             std::string("Type ") + t->GetName() + " has no member \"" + std::string(name.substr(0, 128)) + "\"");
      Kernix::Ref<Any> v = ReadValue(c, p->GetType(), cpath, depth + 1);
      try {
         if (p->IsArray()) {
            Kernix::Ref<Any> arr = p->GetValue(obj);
            if (!arr) {
               arr = Kernix::Ref<Any>(p->GetType()->GetArrayType()->CreateInstance());
               p->SetValue(obj, arr.get());
            }
            if (v)
               static_cast<ArrayBase*>(arr.get())->AppendItem(v.get());
         } else {
            for (const Property* s : seen) {
               if (s == p)
                  Bad(cpath, "Member given twice");
            }
            seen.push_back(p);
            if (v)
               p->SetValue(obj, v.get());
         }
      } catch (const Kernix::TypeMismatchException& e) {
         Bad(cpath, e.what());
      }
   }
}

Kernix::Ref<Any> ReadValue(pugi::xml_node el, const Type* declared, const std::string& path, int depth)
{
   if (depth > kMaxDepth)
      Bad(path, "Value nested too deeply");
   if (IsNil(el))
      return nullptr;
   const Type* t = TypeOfElement(el, path);
   if (t == nullptr) {
      if (declared == nullptr || declared->GetInfo() == &gAnyTypeInfo)
         Bad(path, "A value of any type needs xsi:type");
      t = declared;
   }
   if (!Fits(t, declared)) {
      Bad(path, std::string("A value of type ") + t->GetName() + " cannot stand for " + declared->GetName());
   }
   if (IsManaged(t)) {
      pugi::xml_attribute type = el.attribute("type");
      std::string tn =
         type ? type.value() : (declared != nullptr && declared->GetKind() == KIND_MANAGED ? declared->GetName() : "");
      std::string id = TextOf(el);
      if (id.empty())
         Bad(path, "A managed-object reference needs an id");
      pugi::xml_attribute guid = Attr(el, "serverGuid");
      return Kernix::Ref<Any>(new MoRef(tn, id, guid ? guid.value() : ""));
   }
   if (auto* d = dynamic_cast<const DataObjectType*>(t)) {
      Kernix::Ref<Any> obj(d->CreateInstance());
      if (!obj)
         Bad(path, std::string("Type ") + d->GetName() + " cannot be created");
      ReadMembers(el, static_cast<DynamicData*>(obj.get()), path, depth);
      return obj;
   }
   if (auto* e = dynamic_cast<const EnumType*>(t)) {
      try {
         return Kernix::Ref<Any>(e->GetFuncs().createBox(e->GetValue(el.text().get())));
      } catch (const Kernix::InvalidArgumentException& ex) {
         Bad(path, ex.what());
      }
   }
   if (auto* a = dynamic_cast<const ArrayType*>(t)) {
      Kernix::Ref<Any> arr(a->CreateInstance());
      if (!arr)
         Bad(path, std::string("Arrays of ") + a->GetItemType()->GetName() + " cannot be created");
      for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling()) {
         if (c.type() != pugi::node_element)
            continue;
         Kernix::Ref<Any> v = ReadValue(c, a->GetItemType(), path + "[]", depth + 1);
         try {
            static_cast<ArrayBase*>(arr.get())->AppendItem(v.get());
         } catch (const Kernix::TypeMismatchException& ex) {
            Bad(path, ex.what());
         }
      }
      return arr;
   }
   return ReadPrimitive(el, t, path);
}

void Parse(pugi::xml_document& doc, std::string_view text)
{
   // Text made only of blanks is a value too (an id of one space).
   pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(),
                                              pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
   if (!r) {
      Bad("", std::string("Malformed XML: ") + r.description() + " at offset " + std::to_string(r.offset));
   }
}

pugi::xml_node Body(pugi::xml_document& doc)
{
   pugi::xml_node env = doc.document_element();
   if (!env || LocalName(env.name()) != "Envelope")
      Bad("", "Not a SOAP envelope");
   pugi::xml_node body = Child(env, "Body");
   if (!body)
      Bad("", "SOAP envelope without a Body");
   return body;
}

pugi::xml_node FirstElement(pugi::xml_node n)
{
   for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element)
         return c;
   }
   return {};
}

// The value an argument element list stands for.
Kernix::Ref<Any> ReadArgument(const std::vector<pugi::xml_node>& els, const PropertyInfo& param,
                              const std::string& path)
{
   const Type* item = FindType(param.type);
   if (item == nullptr)
      Bad(path, "Parameter type is not registered");
   bool isArray = (param.flags & PROP_ARRAY) != 0;
   if (!isArray) {
      if (els.size() > 1)
         Bad(path, "Argument given twice");
      return ReadValue(els[0], item, path, 0);
   }
   Kernix::Ref<Any> arr(item->GetArrayType()->CreateInstance());
   for (pugi::xml_node e : els) {
      Kernix::Ref<Any> v = ReadValue(e, item, path, 0);
      if (!v)
         continue;
      try {
         static_cast<ArrayBase*>(arr.get())->AppendItem(v.get());
      } catch (const Kernix::TypeMismatchException& ex) {
         Bad(path, ex.what());
      }
   }
   return arr;
}

void WriteArgument(pugi::xml_node op, const PropertyInfo& param, const Any* v)
{
   if (v == nullptr)
      return;
   if ((param.flags & PROP_ARRAY) != 0) {
      if (auto* a = dynamic_cast<const ArrayBase*>(v)) {
         for (size_t i = 0; i < a->GetLength(); ++i)
            WriteValue(op, param.name, a->GetItem(i).get());
         return;
      }
   }
   WriteValue(op, param.name, v);
}

Kernix::Ref<MoRef> ReadThis(pugi::xml_node op)
{
   pugi::xml_node self = Child(op, "_this");
   if (!self)
      Bad("_this", "Request without _this");
   pugi::xml_attribute type = self.attribute("type");
   std::string id = TextOf(self);
   if (!type || id.empty())
      Bad("_this", "_this needs a type and an id");
   return Kernix::Ref<MoRef>(new MoRef(type.value(), id, Attr(self, "serverGuid").value()));
}

const ManagedObjectType* MoTypeOf(const MoRef& ref)
{
   auto* t = dynamic_cast<const ManagedObjectType*>(FindTypeByName(ref.GetTypeName()));
   if (t == nullptr)
      t = dynamic_cast<const ManagedObjectType*>(FindTypeByWsdlName(ref.GetTypeName()));
   return t;
}

} // namespace

// ---- whole values ---------------------------------------------------------------

} // namespace Soap

std::string SerializeObjectToSoap(const Any* obj, const Version*)
{
   pugi::xml_document doc;
   pugi::xml_node root = doc.append_child("obj");
   root.append_attribute("xmlns") = Soap::kNamespace;
   root.append_attribute("xmlns:xsd") = Soap::kXsdNs;
   root.append_attribute("xmlns:xsi") = Soap::kXsiNs;
   if (obj == nullptr) {
      root.append_attribute("xsi:nil") = "true";
   } else {
      pugi::xml_document tmp;
      Soap::WriteValue(tmp, "obj", obj);
      pugi::xml_node v = tmp.first_child();
      for (pugi::xml_attribute a = v.first_attribute(); a; a = a.next_attribute())
         root.append_attribute(a.name()) = a.value();
      for (pugi::xml_node c = v.first_child(); c; c = c.next_sibling())
         root.append_copy(c);
   }
   return Soap::ToText(doc);
}

void DeserializeSoapToObject(std::string_view text, Kernix::Ref<Any>& out, const Version*, const Type* expected, int)
{
   pugi::xml_document doc;
   Soap::Parse(doc, text);
   pugi::xml_node root = doc.document_element();
   if (!root)
      Soap::Bad("", "Empty document");
   Kernix::Ref<Any> v = Soap::ReadValue(root, nullptr, "", 0);
   if (expected != nullptr && v && !Soap::Fits(v->_GetType(), expected)) {
      const auto& want = *expected;
      const auto& got = *v;
      Kernix::ThrowTypeMismatchException(typeid(want), typeid(got));
   }
   out = v;
}

namespace Soap {


std::string SerializeRequest(const MoRef& self, const ManagedMethod* method, const ArgVector& args,
                             const RequestContext* context)
{
   pugi::xml_document doc;
   pugi::xml_node body = NewEnvelope(doc);
   if (context != nullptr) {
      auto items = context->GetItems();
      pugi::xml_node header;
      for (const auto& [key, value] : items) {
         if (!RequestContext::IsSendableKey(key))
            continue;
         if (!header)
            header = body.parent().insert_child_before("soapenv:Header", body);
         pugi::xml_node el = header.append_child(key.c_str());
         el.append_attribute("xmlns") = kNamespace;
         PutText(el, value);
      }
   }
   pugi::xml_node op = body.append_child(method->IsProperty() ? "RetrieveProperty" : method->GetWsdlName());
   op.append_attribute("xmlns") = kNamespace;
   pugi::xml_node th = op.append_child("_this");
   th.append_attribute("type") = self.GetTypeName().c_str();
   PutText(th, self.GetId());
   if (method->IsProperty()) {
      PutText(op.append_child("name"), method->GetName());
   } else {
      const PropertyInfo* params = method->GetMethodInfo()->params;
      for (size_t i = 0; i < method->GetParamCount(); ++i)
         WriteArgument(op, params[i], i < args.size() ? args[i].get() : nullptr);
   }
   return ToText(doc);
}

Request ParseRequest(std::string_view text)
{
   pugi::xml_document doc;
   Parse(doc, text);
   pugi::xml_node op = FirstElement(Body(doc));
   if (!op)
      Bad("", "SOAP body without an operation");
   Request req;
   if (pugi::xml_node header = Child(doc.document_element(), "Header")) {
      for (pugi::xml_node c = header.first_child(); c; c = c.next_sibling()) {
         if (c.type() != pugi::node_element || FirstElement(c))
            continue;
         if (!req.context)
            req.context = new RequestContext();
         req.context->Set(std::string(LocalName(c.name())), TextOf(c));
      }
   }
   req.self = ReadThis(op);
   const ManagedObjectType* type = MoTypeOf(*req.self);
   if (type == nullptr) {
      throw Fault::ManagedObjectNotFound::Exception(new Fault::ManagedObjectNotFound(req.self.get()));
   }
   std::string_view opName = LocalName(op.name());
   if (opName == "RetrieveProperty") {
      std::string name = TextOf(Child(op, "name"));
      const ManagedMethod* m = type->FindMethod(name);
      if (m == nullptr || !m->IsProperty())
         Bad("name", "Type " + std::string(type->GetName()) + " has no property \"" + name.substr(0, 128) + "\"");
      req.method = m;
      return req;
   }
   req.method = type->FindMethodByWsdlName(opName);
   if (req.method == nullptr)
      req.method = type->FindMethod(opName);
   if (req.method == nullptr || req.method->IsProperty()) {
      Bad("",
          "Type " + std::string(type->GetName()) + " has no operation \"" + std::string(opName.substr(0, 128)) + "\"");
   }
   const PropertyInfo* params = req.method->GetMethodInfo()->params;
   size_t n = req.method->GetParamCount();
   std::vector<std::vector<pugi::xml_node>> given(n);
   for (pugi::xml_node c = op.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element)
         continue;
      std::string_view name = LocalName(c.name());
      if (name == "_this")
         continue;
      size_t k = 0;
      while (k < n && name != params[k].name)
         ++k;
      if (k == n)
         Bad(std::string(name.substr(0, 128)),
             "Operation " + std::string(opName) + " has no parameter \"" + std::string(name.substr(0, 128)) + "\"");
      given[k].push_back(c);
   }
   req.args.resize(n);
   for (size_t k = 0; k < n; ++k) {
      if (!given[k].empty())
         req.args[k] = ReadArgument(given[k], params[k], params[k].name);
   }
   return req;
}

std::string SerializeResponse(const ManagedMethod* method, const Any* result)
{
   pugi::xml_document doc;
   pugi::xml_node body = NewEnvelope(doc);
   std::string name = std::string(method->IsProperty() ? "RetrieveProperty" : method->GetWsdlName()) + "Response";
   pugi::xml_node resp = body.append_child(name.c_str());
   resp.append_attribute("xmlns") = kNamespace;
   if (result != nullptr) {
      const PropertyInfo* ri = method->GetResultInfo();
      bool isArray = !method->IsTask() && ri != nullptr && (ri->flags & PROP_ARRAY) != 0;
      auto* a = dynamic_cast<const ArrayBase*>(result);
      if (isArray && a != nullptr) {
         for (size_t i = 0; i < a->GetLength(); ++i)
            WriteValue(resp, "returnval", a->GetItem(i).get());
      } else {
         WriteValue(resp, "returnval", result);
      }
   }
   return ToText(doc);
}

std::string SerializeFault(const MethodFault* fault)
{
   pugi::xml_document doc;
   pugi::xml_node body = NewEnvelope(doc);
   pugi::xml_node f = body.append_child("soapenv:Fault");
   bool client = dynamic_cast<const Fault::InvalidArgument*>(fault) != nullptr;
   f.append_child("faultcode").text() = client ? "soapenv:Client" : "soapenv:Server";
   std::string msg = fault->GetMessage();
   if (msg.empty())
      msg = std::string("Fault cause: ") + fault->_GetDataType()->GetName();
   PutText(f.append_child("faultstring"), msg);
   pugi::xml_node detail = f.append_child("detail");
   std::string el = std::string(fault->_GetDataType()->GetWsdlName()) + "Fault";
   WriteValue(detail, el.c_str(), fault);
   detail.first_child().append_attribute("xmlns") = kNamespace;
   return ToText(doc);
}

void ParseResponse(std::string_view text, const ManagedMethod* method, Kernix::Ref<Any>& result)
{
   pugi::xml_document doc;
   Parse(doc, text);
   pugi::xml_node first = FirstElement(Body(doc));
   if (!first)
      Bad("", "SOAP body without a response");
   if (LocalName(first.name()) == "Fault") {
      pugi::xml_node value = FirstElement(Child(first, "detail"));
      Kernix::Ref<Any> f;
      if (value)
         f = ReadValue(value, GetDoType<MethodFault>(), "fault", 0);
      auto* mf = dynamic_cast<MethodFault*>(f.get());
      if (mf == nullptr) {
         Kernix::Ref<Fault::SystemError> se(new Fault::SystemError(TextOf(Child(first, "faultstring"))));
         throw Fault::SystemError::Exception(se.get());
      }
      if (!mf->msg.IsSet()) {
         std::string s = TextOf(Child(first, "faultstring"));
         if (!s.empty())
            mf->SetMessage(s);
      }
      mf->ThrowInternal();
   }
   std::vector<pugi::xml_node> vals;
   for (pugi::xml_node c = first.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element && LocalName(c.name()) == "returnval")
         vals.push_back(c);
   }
   result = nullptr;
   const PropertyInfo* ri = method->GetResultInfo();
   if (method->IsTask()) {
      if (vals.size() != 1)
         Bad("returnval", "A task method answers one task reference");
      result = ReadValue(vals[0], GetNoType<MoRef>(), "returnval", 0);
      return;
   }
   if (ri == nullptr || ri->type == nullptr || vals.empty())
      return;
   const Type* item = FindType(ri->type);
   if ((ri->flags & PROP_ARRAY) != 0) {
      PropertyInfo p = *ri;
      result = ReadArgument(vals, p, "returnval");
      return;
   }
   if (vals.size() > 1)
      Bad("returnval", "More than one value for a single result");
   result = ReadValue(vals[0], item, "returnval", 0);
}

void HandleRequestAsync(std::string_view text, const Resolver& resolve, Session* session, const Answer& answer,
                        uint64_t connection)
{
   std::optional<SoapCall> call;
   // Only a request that names the collector's types is read twice.
   if (text.find("PropertyCollector") != std::string_view::npos ||
       text.find("PropertyFilter") != std::string_view::npos) {
      try {
         SoapCall c = ParseSoapCall(text);
         if (Core::IsCollectorCall(c))
            call = std::move(c);
      } catch (const std::exception&) {
         // Not readable as a collector call: answered as any other request.
      }
   }
   if (!call) {
      int status = 500;
      std::string out = HandleRequest(text, resolve, session, status);
      answer(std::move(out), status);
      return;
   }
   Kernix::Ref<MethodFault> refused;
   {
      Activation activation;
      activation.session = session;
      activation.method = Core::CollectorMethod(*call);
      ActivationScope scope(activation);
      if (activation.method == nullptr) {
         refused = new Fault::InvalidArgument("");
         refused->SetMessage("Type " + call->self->GetTypeName() + " has no operation \"" +
                             call->method.substr(0, 128) + "\"");
      } else if (Kernix::Ref<ActivationValidator> validator = GetAdapterServer()->GetValidator()) {
         if (!validator->Validate(activation, refused) && !refused)
            refused = new Fault::SecurityError();
      }
   }
   if (refused) {
      answer(SerializeFault(refused.get()), 500);
      return;
   }
   Core::ServeCollectorCall(*call, session, resolve, answer, connection);
}

std::string HandleRequest(std::string_view text, const Resolver& resolve, int& httpStatus)
{
   return HandleRequest(text, resolve, nullptr, httpStatus);
}

std::string HandleRequest(std::string_view text, const Resolver& resolve, Session* session, int& httpStatus)
{
   Kernix::Ref<MethodFault> fault;
   try {
      Request req = ParseRequest(text);
      Activation activation;
      activation.session = session;
      activation.method = req.method;
      activation.context = req.context.get();
      ActivationScope scope(activation);
      if (Kernix::Ref<ActivationValidator> validator = GetAdapterServer()->GetValidator()) {
         Kernix::Ref<MethodFault> refused;
         if (!validator->Validate(activation, refused)) {
            if (!refused)
               refused = new Fault::SecurityError();
            throw MethodFault::Exception(refused.get());
         }
      }
      Kernix::Ref<ManagedObject> obj = resolve ? resolve(*req.self) : Kernix::Ref<ManagedObject>();
      if (!obj)
         throw Fault::ManagedObjectNotFound::Exception(new Fault::ManagedObjectNotFound(req.self.get()));
      Kernix::Ref<Any> result;
      InvokeMethod(obj.get(), req.method, req.args, result);
      std::string out = SerializeResponse(req.method, result.get());
      httpStatus = 200;
      return out;
   } catch (const MethodFault::Exception& e) {
      fault = e.GetFault();
   } catch (const Kernix::TypeMismatchException& e) {
      Kernix::Ref<Fault::InvalidArgument> f(new Fault::InvalidArgument(""));
      f->SetMessage(e.what());
      fault = f.get();
   } catch (const std::exception& e) {
      fault = new Fault::SystemError(e.what());
   }
   httpStatus = 500;
   try {
      return SerializeFault(fault.get());
   } catch (const std::exception& e) {
      Kernix::Ref<Fault::SystemError> se(new Fault::SystemError(e.what()));
      return SerializeFault(se.get());
   }
}

void SoapStubAdapter::Invoke(const MoRef* self, const ManagedMethod* method, const ArgVector& args,
                             Kernix::Ref<Any>& result, RequestContext* context)
{
   std::string reply = _send(SerializeRequest(*self, method, args, context));
   ParseResponse(reply, method, result);
}

} // namespace Soap
} // namespace Zulat
