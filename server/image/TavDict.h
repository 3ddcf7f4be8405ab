// TavDict: the typed key = value dictionary of the server's recovery files
// (and of the machine configuration files it reads and rewrites), over the
// platform helper library's dictionary (platform/helpers/Glosa.h).
//
// A dictionary is used either as a writer or as a reader, never both:
//  - a writer is created empty and only appends lines (entry lines from the
//    library's marshaller, comments, path pairs); nothing it sets can be read
//    back through the Get operations of the same object;
//  - a reader is created from a text and only consults the library's
//    dictionary loaded from it.
// A path value under key K is stored as the two entries K.ds (datastore) and
// K.relpath (path relative to the datastore); IsDefined(K) holds for it.
//
// Threads: the library is not synchronised, so Create, GetString, GetInt64
// and GetBool (and the reads built on them) hold one process-wide lock while
// they call it. A writer's line list is not locked: one thread fills and
// reads out one writer. IsDefined on its own, ForEach and Iterate take no
// lock: the caller owns the reader.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/helpers/Glosa.h"
#include "platform/kernix/Object.h"
#include "shared/Path.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

namespace TavServer {

class TavDict : public Kernix::ObjectImpl {
public:
   // The two entries of a path value under key K: K + kDatastoreSuffix and
   // K + kRelPathSuffix.
   static constexpr char kDatastoreSuffix[] = ".ds";
   static constexpr char kRelPathSuffix[] = ".relpath";

   // Creates the process-wide dictionary lock. REQUIRES: called once during
   // start-up, before any dictionary is created. Later calls do nothing.
   static void InitLock();

   // Stores a new dictionary in out (dropping what out held). With a text,
   // loads it: a text that does not parse gives "Error parsing recovery
   // file." and out still holds the dictionary with whatever loaded.
   static TavError Create(const char* text, Kernix::Ref<TavDict>& out);

   TavDict(const TavDict&) = delete;
   TavDict& operator=(const TavDict&) = delete;

   // Writing. A value the marshaller refuses (an invalid key) is reported as
   // an error and adds no line.
   TavError SetString(const std::string& key, const std::string& value);
   TavError SetInt64(const std::string& key, int64_t value);
   TavError SetPath(const std::string& key, const std::string& datastore, const std::string& relpath);
   void AddComment(const std::string& text);
   using Kernix::ObjectImpl::ToString;
   // Every line followed by a line feed; a writer without lines gives "\n".
   TavError ToString(std::string& out) const;
   // Hands out each line and then "\n"; stops at the first failure.
   TavError ForEachLine(const std::function<TavError(const char*)>& fn) const;
   const std::vector<std::string>& Lines() const { return _lines; }

   // Reading. Each failure says which key; out is unchanged on failure
   // unless stated.
   bool IsDefined(const std::string& key) const;
   TavError GetString(const std::string& key, std::string& out) const;
   TavError GetGroupId(const std::string& key, Tav_UUID& out) const;
   TavError GetDiskId(const std::string& key, Tav_DiskUUID& out) const;
   // A key held only as a path pair reads as 0 (false) without an error.
   TavError GetInt64(const std::string& key, int64_t& out) const;
   TavError GetInt(const std::string& key, int32_t& out) const;
   TavError GetUint(const std::string& key, uint32_t& out) const;
   TavError GetBool(const std::string& key, bool& out) const;
   // An invalid path is an error whose comment is the path's message; out
   // then holds the invalid path.
   TavError GetPath(const std::string& key, Path& out) const;

   int ForEach(const std::function<int(const char* name, const char* value, uint8_t quoted, int line)>& fn) const;
   int Iterate(Glosa_IterateFn fn, void* ctx) const;

protected:
   ~TavDict() override;

private:
   explicit TavDict(Glosa_Dict* dict);
   TavError LoadFromBuffer(const char* text);

   Glosa_Dict* _dict;
   std::vector<std::string> _lines;
};

} // namespace TavServer
