#include "server/image/TavDict.h"

#include <strings.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/helpers/Sovo32.h"
#include "platform/kernix/SystemFactory.h"

namespace TavServer {

namespace {

Kernix::Ref<Kernix::System::Mutex> g_dictLock;
std::once_flag g_dictLockOnce;

Kernix::System::Mutex& DictLock()
{
   // Tools and tests that never run start-up still get the one lock.
   TavDict::InitLock();
   return *g_dictLock;
}

class DictLockGuard {
public:
   DictLockGuard()
      : _m(DictLock())
   {
      _m.Lock();
   }
   ~DictLockGuard() { _m.Unlock(); }
   DictLockGuard(const DictLockGuard&) = delete;
   DictLockGuard& operator=(const DictLockGuard&) = delete;

private:
   Kernix::System::Mutex& _m;
};

// A value as an error shows it: damaged files can hold anything, at any
// length.
std::string Shown(const std::string& value)
{
   constexpr size_t kMax = 64;
   return value.size() <= kMax ? value : value.substr(0, kMax) + "...";
}

uint32_t AddEntry(uint32_t crc, const char* name, const char* value)
{
   crc = Sovo32_Compute(crc, name, std::strlen(name) + 1);
   return Sovo32_Compute(crc, value, std::strlen(value) + 1);
}

// The first line of text that the library does not take as an entry, for
// the error that refuses it: found again line by line, only on failure.
std::string MalformedLine(const char* text)
{
   const std::string all(text);
   int number = 0;
   for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\n', at);
      end = end == std::string::npos ? all.size() : end;
      const std::string line = all.substr(at, end - at);
      ++number;
      Glosa_Dict* one = Glosa_Create();
      const bool ok = one == nullptr || Glosa_LoadFromBuffer(one, line.c_str(), 1) != 0;
      Glosa_Free(one);
      if (!ok) {
         return "Line " + std::to_string(number) + " is not an entry: '" + Shown(line) + "'";
      }
      at = end + 1;
   }
   return "A line is not an entry";
}

struct LoadedEntry {
   std::string name;
   int line;
};

int CollectEntry(const char* name, const char*, uint8_t, int line, void* ctx)
{
   static_cast<std::vector<LoadedEntry>*>(ctx)->push_back({name, line});
   return 0;
}

std::vector<LoadedEntry> EntriesOf(const Glosa_Dict* d)
{
   std::vector<LoadedEntry> out;
   Glosa_Iterate(d, CollectEntry, &out, 1);
   return out;
}

} // namespace

void TavDict::InitLock()
{
   std::call_once(g_dictLockOnce, [] { g_dictLock = Kernix::System::GetSystemFactory()->CreateMutex(); });
}

TavDict::TavDict(Glosa_Dict* dict, Reading reading)
   : _dict(dict),
     _reading(reading)
{}

TavDict::~TavDict() { Glosa_Free(_dict); }

TavError TavDict::Create(const char* text, Kernix::Ref<TavDict>& out, Reading reading)
{
   DictLockGuard guard;
   Glosa_Dict* d = Glosa_Create();
   if (d == nullptr) {
      return TavError::New().Comment("Out of memory creating a dictionary.");
   }
   out = Kernix::Ref<TavDict>(new TavDict(d, reading));
   if (text == nullptr) {
      return TavError::NONE;
   }
   return out->LoadFromBuffer(text);
}

TavError TavDict::LoadFromBuffer(const char* text)
{
   if (!Glosa_LoadFromBuffer(_dict, text, 1)) {
      return TavError::New().Comment(MalformedLine(text)).Comment("Error parsing recovery file.");
   }
   return _reading == Reading::kStrict ? FindRepeatedKey(text) : TavError::NONE;
}

// The library keeps one entry per name (any case): loaded once keeping the
// first value and once the last, a repeated name is the entry whose line
// differs.
TavError TavDict::FindRepeatedKey(const char* text) const
{
   Glosa_Dict* first = Glosa_Create();
   if (first == nullptr) {
      return TavError::New().Comment("Out of memory creating a dictionary.");
   }
   Glosa_LoadFromBuffer(first, text, 0);
   const std::vector<LoadedEntry> early = EntriesOf(first), late = EntriesOf(_dict);
   Glosa_Free(first);
   for (size_t i = 0; i < early.size() && i < late.size(); ++i) {
      if (early[i].line != late[i].line) {
         return TavError::New()
            .Comment("Key '%1' is given twice (lines %2 and %3).", late[i].name, early[i].line, late[i].line)
            .Comment("Error parsing recovery file.");
      }
   }
   return TavError::NONE;
}

TavError TavDict::SetString(const std::string& key, const std::string& value)
{
   RemBuf buf;
   RemBuf_Init(&buf);
   if (!GlosLL_MarshalLine(&buf, key.c_str(), value.c_str())) {
      RemBuf_Destroy(&buf);
      return TavError::New().Comment("Cannot write the entry '%1' of a recovery file.", key);
   }
   std::string line(buf.data, buf.len);
   if (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.pop_back();
   }
   RemBuf_Destroy(&buf);
   _lines.push_back(std::move(line));
   _writtenChecksum = AddEntry(_writtenChecksum, key.c_str(), value.c_str());
   return TavError::NONE;
}

TavError TavDict::SetInt64(const std::string& key, int64_t value) { return SetString(key, std::to_string(value)); }

TavError TavDict::SetPath(const std::string& key, const std::string& datastore, const std::string& relpath)
{
   TavError err = SetString(key + kDatastoreSuffix, datastore);
   if (err) {
      return err;
   }
   return SetString(key + kRelPathSuffix, relpath);
}

void TavDict::AddComment(const std::string& text)
{
   _lines.emplace_back();
   _lines.push_back("# " + text);
}

TavError TavDict::ToString(std::string& out) const
{
   out.clear();
   for (const std::string& line : _lines) {
      out += line;
      out += '\n';
   }
   if (_lines.empty()) {
      out += '\n';
   }
   return TavError::NONE;
}

TavError TavDict::ForEachLine(const std::function<TavError(const char*)>& fn) const
{
   for (const std::string& line : _lines) {
      TavError err = fn(line.c_str());
      if (!err) {
         err = fn("\n");
      }
      if (err) {
         return err;
      }
   }
   return TavError::NONE;
}

bool TavDict::IsDefined(const std::string& key) const
{
   return Glosa_IsDefined(_dict, key.c_str()) || (Glosa_IsDefined(_dict, (key + kDatastoreSuffix).c_str()) &&
                                                  Glosa_IsDefined(_dict, (key + kRelPathSuffix).c_str()));
}

TavError TavDict::GetString(const std::string& key, std::string& out) const
{
   DictLockGuard guard;
   char* text = Glos_GetString(_dict, nullptr, key.c_str());
   if (text == nullptr) {
      return TavError::New().Comment("Expecting string for key '%1'.", key);
   }
   out = text;
   free(text);
   return TavError::NONE;
}

TavError TavDict::GetGroupId(const std::string& key, Tav_UUID& out) const
{
   std::string text;
   TavError err = GetString(key, text);
   if (!err) {
      err = StringToGroupID(text, out);
   }
   return err.Comment("Looking for groupID string");
}

TavError TavDict::GetDiskId(const std::string& key, Tav_DiskUUID& out) const
{
   std::string text;
   TavError err = GetString(key, text);
   if (!err) {
      err = StringToDiskID(text, out);
   }
   return err.Comment("Looking for diskID string");
}

TavError TavDict::GetInt64(const std::string& key, int64_t& out) const
{
   DictLockGuard guard;
   if (_reading == Reading::kLenient) {
      if (!IsDefined(key)) {
         return TavError::New().Comment("Expecting key '%1' to exist", key);
      }
      out = Glos_GetInt64(_dict, 0, key.c_str());
      return TavError::NONE;
   }
   char* text = Glos_GetString(_dict, nullptr, key.c_str());
   if (text == nullptr) {
      return TavError::New().Comment("Expecting key '%1' to exist", key);
   }
   const std::string value(text);
   free(text);
   int64_t v = 0;
   const char* end = value.data() + value.size();
   auto [at, ec] = std::from_chars(value.data(), end, v);
   if (value.empty() || ec != std::errc() || at != end) {
      return TavError::New().Comment("Value '%1' at '%2' is not a 64-bit decimal integer.", Shown(value), key);
   }
   out = v;
   return TavError::NONE;
}

TavError TavDict::GetInt(const std::string& key, int32_t& out) const
{
   int64_t v = 0;
   TavError err = GetInt64(key, v);
   if (err) {
      return err;
   }
   int32_t low = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
   if (static_cast<int64_t>(low) != v) {
      return TavError::New().Comment("Value at '%1' (%2) doesn't fit in an integer?!", key, std::to_string(v));
   }
   out = low;
   return TavError::NONE;
}

TavError TavDict::GetUint(const std::string& key, uint32_t& out) const
{
   int64_t v = 0;
   TavError err = GetInt64(key, v);
   if (err) {
      return err;
   }
   uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(v));
   if (static_cast<int64_t>(low) != v) {
      return TavError::New().Comment("Value at '%1' (%2) doesn't fit in an integer?!", key, std::to_string(v));
   }
   out = low;
   return TavError::NONE;
}

TavError TavDict::GetBool(const std::string& key, bool& out) const
{
   DictLockGuard guard;
   const bool defined = _reading == Reading::kLenient ? IsDefined(key) : Glosa_IsDefined(_dict, key.c_str()) != 0;
   if (!defined) {
      return TavError::New().Comment("Expecting key '%1' to exist", key);
   }
   const int value = Glos_GetBool(_dict, 0, key.c_str());
   // The library answers with the default for a text it does not know.
   if (_reading == Reading::kStrict && value != Glos_GetBool(_dict, 1, key.c_str())) {
      char* text = Glos_GetString(_dict, "", key.c_str());
      std::string shown = Shown(text != nullptr ? text : "");
      free(text);
      return TavError::New().Comment("Value '%1' at '%2' is not a flag (0 or 1).", shown, key);
   }
   out = value != 0;
   return TavError::NONE;
}

TavError TavDict::GetPath(const std::string& key, Path& out) const
{
   std::string ds, rel;
   TavError err = GetString(key + kDatastoreSuffix, ds);
   if (!err) {
      err = GetString(key + kRelPathSuffix, rel);
   }
   if (err) {
      return err;
   }
   out = Path(ds, rel);
   if (!out.ErrorMessage().empty()) {
      return TavError::New().Comment(out.ErrorMessage());
   }
   return TavError::NONE;
}

uint32_t TavDict::LoadedChecksum(const std::vector<std::string>& skip) const
{
   struct Sum {
      const std::vector<std::string>& skip;
      uint32_t crc = 0;
   } sum{skip};
   DictLockGuard guard;
   Glosa_Iterate(
      _dict,
      [](const char* name, const char* value, uint8_t, int, void* ctx) {
         Sum& s = *static_cast<Sum*>(ctx);
         for (const std::string& k : s.skip) {
            if (strcasecmp(k.c_str(), name) == 0) {
               return 0;
            }
         }
         s.crc = AddEntry(s.crc, name, value);
         return 0;
      },
      &sum, 1);
   return sum.crc;
}

namespace {

using ForEachFn = std::function<int(const char*, const char*, uint8_t, int)>;

int ForEachAdapter(const char* name, const char* value, uint8_t quoted, int line, void* ctx)
{
   return (*static_cast<const ForEachFn*>(ctx))(name, value, quoted, line);
}

} // namespace

int TavDict::ForEach(const ForEachFn& fn) const
{
   return Glosa_Iterate(_dict, ForEachAdapter, const_cast<ForEachFn*>(&fn), 1);
}

int TavDict::Iterate(Glosa_IterateFn fn, void* ctx) const { return Glosa_Iterate(_dict, fn, ctx, 1); }

} // namespace TavServer
