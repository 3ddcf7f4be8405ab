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
// A reader takes its text in one of two ways (Reading):
//  - lenient, the library's own forms, for files whose damage costs
//    nothing worse than a default: a key given twice keeps its last value,
//    an integer that does not parse reads as 0 and a flag as false;
//  - strict, for a file the server rebuilds state from: a key given twice
//    refuses the whole text, an integer is decimal and fits 64 bits, a flag
//    is one the library knows ("0"/"1", "true"/"false", ...), and a key held
//    only as a path pair is no number or flag. Every refusal names its key.
//
// Checksum: the CRC-32C of entries, each as its name, a zero byte, its value
// and a zero byte, in the order written (a writer: every entry set so far)
// or loaded (a reader: every entry but the keys left out).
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

   enum class Reading { kLenient, kStrict };

   // Creates the process-wide dictionary lock. REQUIRES: called once during
   // start-up, before any dictionary is created. Later calls do nothing.
   static void InitLock();

   // Stores a new dictionary in out (dropping what out held). With a text,
   // loads it: a text that does not parse gives "Error parsing recovery
   // file." and out still holds the dictionary with whatever loaded; a
   // strict text with a key given twice is refused the same way, naming the
   // key.
   static TavError Create(const char* text, Kernix::Ref<TavDict>& out, Reading reading = Reading::kLenient);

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
   // The checksum of every entry set so far.
   uint32_t WrittenChecksum() const { return _writtenChecksum; }

   // Reading. Each failure says which key; out is unchanged on failure
   // unless stated.
   bool IsDefined(const std::string& key) const;
   TavError GetString(const std::string& key, std::string& out) const;
   TavError GetGroupId(const std::string& key, Tav_UUID& out) const;
   TavError GetDiskId(const std::string& key, Tav_DiskUUID& out) const;
   // Lenient: a key held only as a path pair, or a value that does not
   // parse, reads as 0 (false) without an error. Strict: both are errors.
   TavError GetInt64(const std::string& key, int64_t& out) const;
   TavError GetInt(const std::string& key, int32_t& out) const;
   TavError GetUint(const std::string& key, uint32_t& out) const;
   TavError GetBool(const std::string& key, bool& out) const;
   // An invalid path is an error whose comment is the path's message; out
   // then holds the invalid path.
   TavError GetPath(const std::string& key, Path& out) const;

   // The checksum of the loaded entries, in file order, leaving out those
   // whose names (any case) are in skip.
   uint32_t LoadedChecksum(const std::vector<std::string>& skip) const;

   int ForEach(const std::function<int(const char* name, const char* value, uint8_t quoted, int line)>& fn) const;
   int Iterate(Glosa_IterateFn fn, void* ctx) const;

protected:
   ~TavDict() override;

private:
   TavDict(Glosa_Dict* dict, Reading reading);
   TavError LoadFromBuffer(const char* text);
   TavError FindRepeatedKey(const char* text) const;

   Glosa_Dict* _dict;
   const Reading _reading;
   std::vector<std::string> _lines;
   uint32_t _writtenChecksum = 0;
};

} // namespace TavServer
