/*
 * Reads "name = value" text into a dictionary, answers typed lookups and writes single lines back.
 * Loading splits the text into lines, checks the name, decodes a quoted value and stores the entry
 * under its lower-case name; the getters go through Find, which folds the same way.
 * GlosLL_MarshalLine writes the escapes that ParseQuoted reads, so the two must change together.
 * RemBuf is the growing text buffer it appends to.
 */
#include "platform/helpers/Glosa.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct Glosa_Dict {
   struct Entry {
      std::string name;
      std::string value;
      bool quoted;
      int line;
   };
   // Kept in the order of first appearance. The index holds positions, not pointers, because
   // growing the vector moves the entries.
   std::vector<Entry> entries;
   std::unordered_map<std::string, size_t> index; // folded name -> entry
};

namespace {

// Folds ASCII letters only, whatever the locale; other bytes stay as they are.
std::string Fold(std::string_view s)
{
   std::string out(s);
   for (char& c : out)
      if (c >= 'A' && c <= 'Z')
         c = static_cast<char>(c - 'A' + 'a');
   return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool ValidName(std::string_view n)
{
   if (n.empty())
      return false;
   // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
   // fail the first test.
   for (unsigned char c : n)
      if (c <= 0x20 || c == 0x7f || c == '=' || c == '"' || c == '#')
         return false;
   return true;
}

std::string_view Trim(std::string_view s)
{
   while (!s.empty() && IsBlank(s.front()))
      s.remove_prefix(1);
   while (!s.empty() && IsBlank(s.back()))
      s.remove_suffix(1);
   return s;
}

int HexDigit(char c)
{
   if (c >= '0' && c <= '9')
      return c - '0';
   if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
   if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
   return -1;
}

// Parses the quoted value starting after the opening quote. Returns false on
// a bad escape, a missing closing quote or anything but a comment after it.
bool ParseQuoted(std::string_view s, std::string& out)
{
   size_t i = 0;
   while (i < s.size()) {
      char c = s[i++];
      if (c == '"') {
         // Blanks and a comment may follow the closing quote: "a" # note is accepted, "a" b is
         // not.
         std::string_view rest = Trim(s.substr(i));
         return rest.empty() || rest.front() == '#';
      }
      if (c != '\\') {
         out.push_back(c);
         continue;
      }
      if (i >= s.size())
         return false;
      char e = s[i++];
      switch (e) {
         case '\\': out.push_back('\\'); break;
         case '"': out.push_back('"'); break;
         case 'n': out.push_back('\n'); break;
         case 'r': out.push_back('\r'); break;
         case 't': out.push_back('\t'); break;
         // Takes exactly two hex digits: \x41 gives 4 * 16 + 1 = 65, the letter A.
         case 'x': {
            if (i + 2 > s.size())
               return false;
            int h = HexDigit(s[i]), l = HexDigit(s[i + 1]);
            if (h < 0 || l < 0)
               return false;
            out.push_back(static_cast<char>(h * 16 + l));
            i += 2;
            break;
         }
         default: return false;
      }
   }
   // The text ended before a closing quote.
   return false;
}

const Glosa_Dict::Entry* Find(const Glosa_Dict* d, const char* name)
{
   if (!d || !name)
      return nullptr;
   auto it = d->index.find(Fold(name));
   return it == d->index.end() ? nullptr : &d->entries[it->second];
}

// Folds a alone, so b must already be in lower case.
bool EqualsIgnoringCase(std::string_view a, const char* b)
{
   size_t n = std::strlen(b);
   if (a.size() != n)
      return false;
   for (size_t i = 0; i < n; ++i)
      if (Fold(std::string_view(&a[i], 1))[0] != b[i])
         return false;
   return true;
}

} // namespace

extern "C" {

// Overwrites the fields without freeing, so it is for a buffer that owns nothing. Appending zero
// bytes allocates the first block and makes data an empty string; if that allocation fails, data
// stays null.
void RemBuf_Init(RemBuf* b)
{
   b->data = nullptr;
   b->len = 0;
   b->cap = 0;
   RemBuf_Append(b, "", 0);
}

void RemBuf_Destroy(RemBuf* b)
{
   std::free(b->data);
   b->data = nullptr;
   b->len = b->cap = 0;
}

// Keeps the text zero-terminated, with the terminator outside len but inside cap. On failure the
// buffer is unchanged, since realloc leaves the old block valid.
int RemBuf_Append(RemBuf* b, const char* p, size_t n)
{
   if (b->len + n + 1 > b->cap) {
      // Doubling keeps repeated appends cheap. A first append of 200 bytes needs 201, so the
      // capacity goes 64, 128, 256.
      size_t cap = std::max<size_t>(64, b->cap * 2);
      while (cap < b->len + n + 1)
         cap *= 2;
      char* nd = static_cast<char*>(std::realloc(b->data, cap));
      if (!nd)
         return 0;
      b->data = nd;
      b->cap = cap;
   }
   // With n of 0 the source is not touched, so p may be null then.
   if (n)
      std::memcpy(b->data + b->len, p, n);
   b->len += n;
   b->data[b->len] = '\0';
   return 1;
}

Glosa_Dict* Glosa_Create(void) { return new (std::nothrow) Glosa_Dict(); }

void Glosa_Free(Glosa_Dict* d) { delete d; }

// A bad line is skipped and the rest still loads, so a result of 0 can come with a partly filled
// dictionary. When memory runs out, loading stops and the entries stored so far remain.
int Glosa_LoadFromBuffer(Glosa_Dict* d, const char* text, int replace)
{
   if (!d || !text)
      return 0;
   bool ok = true;
   std::string_view all(text);
   int lineNo = 0;
   try {
      while (!all.empty()) {
         size_t nl = all.find('\n');
         // On a last line without a newline nl is npos, and substr takes all that is left.
         std::string_view line = all.substr(0, nl);
         all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
         ++lineNo;
         // Removed before trimming, because IsBlank does not count a carriage return.
         if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
         line = Trim(line);
         if (line.empty() || line.front() == '#')
            continue;
         // The first '=' splits the line, so a = b=c gives the value b=c.
         size_t eq = line.find('=');
         if (eq == std::string_view::npos) {
            ok = false;
            continue;
         }
         std::string_view name = Trim(line.substr(0, eq));
         std::string_view raw = Trim(line.substr(eq + 1));
         if (!ValidName(name)) {
            ok = false;
            continue;
         }
         std::string value;
         bool quoted = !raw.empty() && raw.front() == '"';
         if (quoted) {
            if (!ParseQuoted(raw.substr(1), value)) {
               ok = false;
               continue;
            }
         } else {
            // An unquoted value is taken literally: no escapes, and a '#' stays part of it, so a =
            // b # c gives "b # c".
            value.assign(raw);
         }
         std::string key = Fold(name);
         auto it = d->index.find(key);
         if (it != d->index.end()) {
            // Without replace the first value wins, even over a repeat in the same text. With it
            // the last one wins, but the entry keeps its place and the spelling of its name.
            if (replace) {
               auto& e = d->entries[it->second];
               e.value = std::move(value);
               e.quoted = quoted;
               e.line = lineNo;
            }
            continue;
         }
         d->entries.push_back({std::string(name), std::move(value), quoted, lineNo});
         d->index.emplace(std::move(key), d->entries.size() - 1);
      }
   } catch (const std::bad_alloc&) {
      return 0;
   }
   return ok ? 1 : 0;
}

int Glosa_IsDefined(const Glosa_Dict* d, const char* name) { return Find(d, name) != nullptr; }

size_t Glosa_Count(const Glosa_Dict* d) { return d ? d->entries.size() : 0; }

// A non-zero result from fn stops the walk and is returned. The strings passed to fn belong to the
// dictionary, and fn must not load into it, since added entries can move the ones being walked.
int Glosa_Iterate(const Glosa_Dict* d, Glosa_IterateFn fn, void* ctx, int inOrder)
{
   if (!d || !fn)
      return 0;
   std::vector<const Glosa_Dict::Entry*> order;
   order.reserve(d->entries.size());
   for (const auto& e : d->entries)
      order.push_back(&e);
   // Sorts pointers, so the stored order is left alone.
   if (!inOrder)
      std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return Fold(a->name) < Fold(b->name); });
   for (const auto* e : order) {
      int r = fn(e->name.c_str(), e->value.c_str(), e->quoted ? 1 : 0, e->line, ctx);
      if (r)
         return r;
   }
   return 0;
}

char* Glos_GetString(const Glosa_Dict* d, const char* dflt, const char* name)
{
   const auto* e = Find(d, name);
   const char* src = e ? e->value.c_str() : dflt;
   // The result is a copy made with strdup even when it is the default, so the caller frees it in
   // both cases. It is null when the name is missing and dflt is null.
   return src ? strdup(src) : nullptr;
}

int64_t Glos_GetInt64(const Glosa_Dict* d, int64_t dflt, const char* name)
{
   const auto* e = Find(d, name);
   if (!e || e->value.empty())
      return dflt;
   const char* s = e->value.c_str();
   char* end = nullptr;
   errno = 0;
   long long v = std::strtoll(s, &end, 0);
   // The whole value must be a number in range: "0x20" gives 32, while "12 MB" and a number too
   // big for 64 bits give the default.
   if (errno != 0 || end == s || *end != '\0')
      return dflt;
   // strtoll with base 0 reads a leading 0 as octal; decimal is what writers mean.
   if (s[0] == '0' && s[1] != '\0' && s[1] != 'x' && s[1] != 'X') {
      errno = 0;
      v = std::strtoll(s, &end, 10);
      if (errno != 0 || *end != '\0')
         return dflt;
   }
   return v;
}

int Glos_GetBool(const Glosa_Dict* d, int dflt, const char* name)
{
   const auto* e = Find(d, name);
   if (!e)
      return dflt;
   std::string_view v = e->value;
   for (const char* t : {"1", "true", "yes", "on"})
      if (EqualsIgnoringCase(v, t))
         return 1;
   for (const char* f : {"0", "false", "no", "off"})
      if (EqualsIgnoringCase(v, f))
         return 0;
   // A value that is none of these words, an empty one included, counts as not set.
   return dflt;
}

// The line is built in full before it is appended, so a failure leaves out as it was. A null value
// is written as an empty one.
int GlosLL_MarshalLine(RemBuf* out, const char* name, const char* value)
{
   if (!out || !name || !ValidName(name))
      return 0;
   std::string line;
   try {
      line.append(name).append(" = \"");
      for (const char* p = value ? value : ""; *p; ++p) {
         unsigned char c = static_cast<unsigned char>(*p);
         switch (c) {
            case '\\': line += "\\\\"; break;
            case '"': line += "\\\""; break;
            case '\n': line += "\\n"; break;
            case '\r': line += "\\r"; break;
            case '\t': line += "\\t"; break;
            default:
               // Other control bytes become two hex digits: 0x1b is split into 1 and 11 and
               // written \x1b. Bytes from 0x80 up are copied unchanged.
               if (c < 0x20 || c == 0x7f) {
                  static const char kHex[] = "0123456789abcdef";
                  line += "\\x";
                  line += kHex[c >> 4];
                  line += kHex[c & 15];
               } else {
                  line += static_cast<char>(c);
               }
         }
      }
      line += "\"\n";
   } catch (const std::bad_alloc&) {
      return 0;
   }
   return RemBuf_Append(out, line.data(), line.size());
}

} // extern "C"
