#include "server/image/TavDict.h"

#include <cstdlib>
#include <mutex>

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

} // namespace

void TavDict::InitLock()
{
   std::call_once(g_dictLockOnce, [] { g_dictLock = Kernix::System::GetSystemFactory()->CreateMutex(); });
}

TavDict::TavDict(Glosa_Dict* dict)
   : _dict(dict)
{}

TavDict::~TavDict() { Glosa_Free(_dict); }

TavError TavDict::Create(const char* text, Kernix::Ref<TavDict>& out)
{
   DictLockGuard guard;
   Glosa_Dict* d = Glosa_Create();
   if (d == nullptr) {
      return TavError::New().Comment("Out of memory creating a dictionary.");
   }
   out = Kernix::Ref<TavDict>(new TavDict(d));
   if (text == nullptr) {
      return TavError::NONE;
   }
   return out->LoadFromBuffer(text);
}

TavError TavDict::LoadFromBuffer(const char* text)
{
   if (!Glosa_LoadFromBuffer(_dict, text, 1)) {
      return TavError::New().Comment("Error parsing recovery file.");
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
   if (!IsDefined(key)) {
      return TavError::New().Comment("Expecting key '%1' to exist", key);
   }
   out = Glos_GetInt64(_dict, 0, key.c_str());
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
   if (!IsDefined(key)) {
      return TavError::New().Comment("Expecting key '%1' to exist", key);
   }
   out = Glos_GetBool(_dict, 0, key.c_str()) != 0;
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
