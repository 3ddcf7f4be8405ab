// Olt: the platform's network file copy library: its set-up and the types of
// a copy request. A copy request names a source and a destination (each by
// its datastore-path text, "[datastore] relative/path"), what the
// destination is made as (a raw file or a disk description) and the options
// of the copy.
//
// What the destination is made as forms a small class family; a consumer
// tells the kinds apart with dynamic_cast:
//   RawFileSpec              a plain file, copied byte for byte
//   VirtualDiskSpec          a disk: the common part (adapter type, profile)
//     FlatDiskSpec           a flat disk with an allocation type
//       KvolFlatDiskSpec     a flat disk of the host's own volumes
//     SparseDiskSpec         a sparse disk; with parents, one link of a
//                            chain copied onto a parent already at the
//                            destination
//       KvolSparseDiskSpec   a sparse link of the host's own volumes
//       ZESparseDiskSpec     a space-efficient sparse disk or link
//       NativeChildDiskSpec  a link whose parent is a native snapshot
//
// Contract the system relies on:
//  - Olt_Init sets the library up once per process; copies made before it
//    are refused by whoever runs them. A second call with the same
//    arguments succeeds and changes nothing; one with other arguments fails
//    and leaves the first set-up.
//  - The types are plain values: they own what they hold, take no lock and
//    may be used from any thread, one thread at a time per object. Copies are
//    independent (the file and disk descriptions of a CopySpec are shared
//    read-only).
//  - Optional fields left unset mean "not given": the consumer applies its
//    own default and never reads an unset value. A consumer that cannot do
//    what a set field asks refuses the copy with an error rather than copy
//    otherwise.
//  - Nothing here checks that a path names a disk; consumers parse and
//    validate the texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Sets the library up. The meaning of the four values and of the seven
// tunables (-1: the library's default) is the library's own. 0 on success;
// -1 when the library is set up already with other values, when tunables is
// null or when a tunable is below -1.
int32_t Olt_Init(int32_t v0, int32_t v1, int32_t v2, int32_t v3, const int32_t tunables[7]);
// Whether Olt_Init has succeeded in this process.
bool Olt_IsInitialized();

namespace Olt {

// What the destination of one entry is made as.
class FileSpec {
public:
   virtual ~FileSpec();
   // A short name of the kind ("rawFile", "kvolFlat", "kvolSparse",
   // "zeSparse", "nativeChild"), for logs and for requests to another host.
   virtual const char* KindName() const = 0;

protected:
   FileSpec() = default;
   FileSpec(const FileSpec&) = default;
   FileSpec& operator=(const FileSpec&) = default;
};

class RawFileSpec : public FileSpec {
public:
   RawFileSpec() = default;
   ~RawFileSpec() override;
   const char* KindName() const override;

   // A label the copier writes into its log with the file; empty: none.
   std::string text;
   // The destination keeps the source's modification time.
   bool preserveTimes = false;
   // The destination is made read-only.
   bool readOnly = false;
};

class VirtualDiskSpec : public FileSpec {
public:
   enum AdapterType {
      ADAPTERTYPE_UNSPECIFIED = 0,
      ADAPTERTYPE_IDE = 1,
      ADAPTERTYPE_BUSLOGIC = 2,
      ADAPTERTYPE_PARALLELSCSI = 3,
      ADAPTERTYPE_PVSCSI = 4,
   };

   ~VirtualDiskSpec() override;

   AdapterType adapterType = ADAPTERTYPE_UNSPECIFIED;
   // Storage-object text for a destination on object storage (for example a
   // storage profile); unset or empty on other storage.
   std::optional<std::string> objectText;

protected:
   VirtualDiskSpec() = default;
   VirtualDiskSpec(const VirtualDiskSpec&) = default;
   VirtualDiskSpec& operator=(const VirtualDiskSpec&) = default;
};

class FlatDiskSpec : public VirtualDiskSpec {
public:
   enum AllocateType {
      ALLOCATETYPE_THIN = 0,
      ALLOCATETYPE_PREALLOCTHICK = 1,
      ALLOCATETYPE_PREZEROEDTHICK = 2,
   };

   ~FlatDiskSpec() override;

   AllocateType allocateType = ALLOCATETYPE_THIN;

protected:
   FlatDiskSpec() = default;
   FlatDiskSpec(const FlatDiskSpec&) = default;
   FlatDiskSpec& operator=(const FlatDiskSpec&) = default;
};

class KvolFlatDiskSpec : public FlatDiskSpec {
public:
   KvolFlatDiskSpec() = default;
   ~KvolFlatDiskSpec() override;
   const char* KindName() const override;
};

class SparseDiskSpec : public VirtualDiskSpec {
public:
   ~SparseDiskSpec() override;

   // Datastore-path texts of the source link's parent (for a copier that
   // reads the link alone) and of the disk the copied link is attached to.
   // Both empty: the whole disk is copied as one sparse disk.
   std::string srcParentPath;
   std::string dstParentPath;
   // Mark the destination's parent as not deletable once the link is
   // copied onto it.
   std::optional<bool> retainParent;

protected:
   SparseDiskSpec() = default;
   SparseDiskSpec(const SparseDiskSpec&) = default;
   SparseDiskSpec& operator=(const SparseDiskSpec&) = default;
};

class KvolSparseDiskSpec : public SparseDiskSpec {
public:
   KvolSparseDiskSpec() = default;
   ~KvolSparseDiskSpec() override;
   const char* KindName() const override;
};

class ZESparseDiskSpec : public SparseDiskSpec {
public:
   ZESparseDiskSpec() = default;
   ~ZESparseDiskSpec() override;
   const char* KindName() const override;

   // Grain size in 512-byte sectors; unset: the source's.
   std::optional<uint32_t> grainSize;
};

class NativeChildDiskSpec : public SparseDiskSpec {
public:
   NativeChildDiskSpec() = default;
   ~NativeChildDiskSpec() override;
   const char* KindName() const override;
};

struct CopySpec {
   enum OperationType {
      OPERATIONTYPE_COPY = 0,
   };

   // The ticket a destination host gave for a copy into one of its
   // datastores, and the certificate thumbprint its server presents. The
   // ticket is a credential: never logged.
   struct TicketAuthData {
      std::string ticket;
      std::string sslThumbprint;
   };

   // Where a copy to another host connects.
   struct CnxSpec {
      std::string host;
      int32_t port = 0;
      TicketAuthData auth;
   };

   // One end of a copy, by its datastore-path text; a destination on another
   // host than the source carries the connection to it.
   struct Location {
      std::string datastorePath;
      std::optional<CnxSpec> cnx;
   };

   // Seven settings, all given by every copy the system makes.
   struct CopyOptions {
      // Replace a destination that already holds a file or disk.
      bool overwrite = false;
      // A failure of this entry ends a copy of several.
      bool failFast = false;
      // Share unchanged data with the source where the storage can.
      bool linkedClone = false;
      // Keep the source's disk identity (content ids, disk id) in the copy.
      bool preserveIdentity = false;
      // Leave zeroing of unwritten destination blocks to the destination
      // host; unset: the destination host's default.
      std::optional<bool> deferredZero;
      // Make the destination independent of its virtual machine's snapshots.
      bool independent = false;
      // Report progress (and take the answer that stops the copy).
      bool reportProgress = false;
   };

   Location source;
   Location destination;
   OperationType operationType = OPERATIONTYPE_COPY;
   // Exactly one is set: a raw file, or (for a disk copy) the disk.
   std::shared_ptr<const RawFileSpec> fileSpec;
   std::shared_ptr<const VirtualDiskSpec> diskSpec;
   CopyOptions options;
};

// The nested types, by their short names.
using TicketAuthData = CopySpec::TicketAuthData;
using CnxSpec = CopySpec::CnxSpec;
using CopyOptions = CopySpec::CopyOptions;

} // namespace Olt
