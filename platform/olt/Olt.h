// Olt: the copy-request types of the platform's network file copy
// library. A copy request names a source disk and a destination disk
// (each by its datastore-path text, "[datastore] relative/path"), the form the
// destination takes (a disk description) and the options of the copy.
//
// Disk descriptions form a small class family; a consumer tells the kinds
// apart with dynamic_cast:
//   VirtualDiskSpec          the common part (adapter type, flags, object text)
//     FlatDiskSpec           a flat disk with an allocation type
//     SparseDiskSpec         a delta: a sparse link attached to a parent disk
//       NativeChildDiskSpec  a delta whose parent is a native snapshot
//     ZESparseDiskSpec       a space-efficient sparse disk, optional grain size
//
// Contract the system relies on:
//  - The types are plain values: they own what they hold, take no lock and
//    may be used from any thread, one thread at a time per object. Copies are
//    independent (the disk description of a CopySpec is shared read-only).
//  - Optional fields left unset mean "not given": the consumer applies its
//    own default and never reads an unset value.
//  - Nothing here checks that a path names a disk; consumers parse and
//    validate the texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Olt {

class VirtualDiskSpec {
public:
   enum AdapterType {
      ADAPTERTYPE_UNSPECIFIED = 0,
      ADAPTERTYPE_IDE = 1,
      ADAPTERTYPE_BUSLOGIC = 2,
      ADAPTERTYPE_PARALLELSCSI = 3,
      ADAPTERTYPE_PVSCSI = 4,
   };

   virtual ~VirtualDiskSpec();

   // A short name of the description's kind ("flat", "sparse",
   // "nativeChild", "zeSparse"), for logs.
   virtual const char* KindName() const = 0;

   AdapterType adapterType = ADAPTERTYPE_UNSPECIFIED;
   // The destination is made independent of snapshots of its virtual machine.
   bool independent = false;
   // Keep the source's disk identity (content ids, disk id) in the copy.
   std::optional<bool> preserveIdentity;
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
      ALLOCATETYPE_ZEROEDTHICK = 1,
      ALLOCATETYPE_PREZEROEDTHICK = 2,
   };

   FlatDiskSpec() = default;
   ~FlatDiskSpec() override;
   const char* KindName() const override;

   AllocateType allocateType = ALLOCATETYPE_THIN;
};

class SparseDiskSpec : public VirtualDiskSpec {
public:
   SparseDiskSpec() = default;
   ~SparseDiskSpec() override;
   const char* KindName() const override;

   // Datastore-path text of the disk the copied link is attached to.
   std::string parentPath;
   // Mark the parent as not deletable once the delta is copied onto it.
   std::optional<bool> retainParent;
};

class NativeChildDiskSpec : public SparseDiskSpec {
public:
   NativeChildDiskSpec() = default;
   ~NativeChildDiskSpec() override;
   const char* KindName() const override;
};

class ZESparseDiskSpec : public VirtualDiskSpec {
public:
   ZESparseDiskSpec() = default;
   ~ZESparseDiskSpec() override;
   const char* KindName() const override;

   // Grain size in 512-byte sectors; unset: the source's.
   std::optional<uint32_t> grainSize;
};

// The ticket a destination host gave for a copy into one of its datastores,
// and the certificate thumbprint its server presents. The ticket is a
// credential: never logged.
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

// One file of a copy, by its datastore-path text; a destination on another
// host than the source carries the connection to it.
struct FileSpec {
   std::string datastorePath;
   std::optional<CnxSpec> cnx;
};

struct CopyOptions {
   // Replace a destination that already holds a disk.
   bool overwrite = false;
   // Share unchanged data with the source where the storage can.
   std::optional<bool> linkedClone;
   // A failure of this file's copy ends a copy of several.
   bool failFast = false;
   // Leave zeroing of unwritten destination blocks to the destination host.
   std::optional<bool> deferredZero;
};

struct CopySpec {
   FileSpec source;
   FileSpec destination;
   // REQUIRES (for a disk copy): set.
   std::shared_ptr<const VirtualDiskSpec> diskSpec;
   CopyOptions options;
};

} // namespace Olt
