// A file or directory on a datastore of the host: the datastore's name and a
// path relative to the datastore's root.
//
// Text forms parsed: "[ds] rel/path", "[] <root>ds/rel/path" and
// "<root>ds/rel/path", where <root> is the volumes root (the host layout's
// volumes folder, "/kvol/volumes/" on a real host, by default; SetVolumesRoot
// moves it).
//
// Invalid input never throws: it leaves an error message in the path, and
// callers test GetError() before using the accessors. A datastore must not be
// empty, contain "/" or NUL, or be "." or ".."; no component of the relative
// path may be "." or "..", nor contain NUL, so a valid path never leaves its
// datastore; no name (the datastore's or a component's) may pass 255 bytes
// and the whole path 4095, so a valid path is one the host can make. The
// accessors assert on an invalid path.
//
// Thread safety: a Path is a plain value, not shared between threads without
// outside synchronisation (IsOnNFSDatastore writes the path it is asked on).
// The process-wide NFS cache is guarded by its own lock.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "platform/kernix/Object.h"

class TavError;

namespace Tav::Replica {
class Location;
class HostFilePathLocation;
} // namespace Tav::Replica

class Path {
public:
   static const std::string dirSep;

   // Invalid: "Invalid (never initialized) path".
   Path();
   Path(const std::string& datastore, const std::string& relpath, std::optional<bool> isNfs = std::nullopt);
   // Keeps Path("ds", "rel") from reading as a text with an NFS flag.
   Path(const std::string& datastore, const char* relpath, std::optional<bool> isNfs = std::nullopt)
      : Path(datastore, std::string(relpath), isNfs)
   {}
   // The bracket or absolute form; text that does not parse gives
   // "Invalid datastore.  Cannot be empty.".
   explicit Path(const std::string& text, std::optional<bool> isNfs = std::nullopt);

   // NONE for a valid path, else a generic error with the reason.
   TavError GetError() const;
   bool IsValid() const { return _errMsg.empty(); }
   const std::string& ErrorMessage() const { return _errMsg; }

   // REQUIRES (all below): a valid path.
   std::string Datastore() const;
   std::string RelPath() const;
   std::string FullPath() const;
   // "[] " + FullPath().
   std::string BracketPath() const;
   // The last component of the relative path ("" for the root).
   std::string Basename() const;
   // The parent on the same datastore (the root is its own parent).
   Path Dirname() const;
   // The child `component` (normalised and checked like any relative path).
   Path Join(const std::string& component) const;

   // NONE when the base name ends in ".zimg" and has something before it.
   TavError IsValidDiskPath() const;
   // Asks the file library once per datastore per process; the answer is
   // kept in this path and in the process-wide cache.
   TavError IsOnNFSDatastore(bool& isNfs) const;

   // NONE when name can stand for a datastore (a name or id a caller sends,
   // before any path is made of it); otherwise InvalidArgument with the
   // reason a path on it would give ("Invalid datastore ...").
   static TavError ValidateDatastoreName(const std::string& name);

   // Splits a bracket or absolute text. On failure the outputs are untouched.
   static TavError ParseBracketDsPath(const std::string& text, std::string& datastore, std::string& relpath);
   // Everything before the last "." that has something after it.
   static TavError StripExtension(const std::string& name, std::string& out);

   // Two valid paths are equal by full path; two invalid paths are equal.
   bool operator==(const Path& other) const;
   bool operator!=(const Path& other) const { return !(*this == other); }

   // REQUIRES: a valid path.
   Kernix::Ref<Tav::Replica::HostFilePathLocation> ToLocation() const;
   // Invalid "Invalid datastore.  Cannot be empty." for no location or any
   // other kind of location.
   static Path FromLocation(const Tav::Replica::Location* location);

   // The volumes root, ending with "/". REQUIRES for SetVolumesRoot: called
   // during start-up (or a test's set-up) before other threads use paths.
   static std::string VolumesRoot();
   static void SetVolumesRoot(const std::string& root);
   // The names of the folders under the volumes root (the datastores this
   // host has mounted); empty when the root cannot be read.
   static std::set<std::string> MountedDatastores();

private:
   void ValidatePath();

   std::string _datastore;
   std::string _relpath;
   std::string _fullpath;
   std::string _errMsg;
   mutable std::optional<bool> _isNfs;
};
