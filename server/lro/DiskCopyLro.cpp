/*
 * Copies one disk, or one link of a disk chain, by turning a source and a destination into a
 * single Olt copy request and running it. Validate inspects the source type and the destination's
 * capabilities, picks the type to create and stores the request; DoWork passes that stored request
 * to the copier, so it depends on Validate having run first. Undo records the destination for
 * cleanup rather than deleting it directly. The storage layer reaches the same sequence through
 * the small adapter that InstallForStorage registers.
 */
#include "server/lro/DiskCopyLro.h"

#include <algorithm>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "server/core/RetryHelper.h"
#include "server/lro/DiskCopyOptions.h"
#include "server/lro/LroStorageServices.h"
#include "server/lro/PersistentCleanup.h"
#include "server/storage/DiskCopyInterface.h"
#include "server/storage/FileSystemDisk.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"
#include "types/TavReplica.h"

namespace TavServer {

using Kernix::Service::Logger;
using namespace LroStorageServices;

namespace {

Logger* Log() { return TavLogger::DiskCopyLog(); }

const char* TypeName(uint32_t t)
{
   static const char* const kNames[] = {"flat-prealloc-thick",
                                        "flat-prezeroed-thick",
                                        "flat-thin",
                                        "kvol-sparse",
                                        "ze-sparse",
                                        "pdx",
                                        "native",
                                        "unknown"};
   // The bound keeps a code outside the table from reading past it: 9 yields "unknown", as does
   // the last entry.
   return t < 8 ? kNames[t] : "unknown";
}

class LroDiskCopy : public DiskCopyInterface {
public:
   TavError CopyDisk(const Tav_UUID& groupId, const Tav_DiskUUID& diskId, const Path& source,
                     const Path& destination) override
   {
      // Neither parent path is set, so the request describes a stand-alone flat disk; a sparse
      // source comes out as a thin one.
      DiskCopyLro::Params p;
      p.groupId = groupId;
      p.diskId = diskId;
      p.srcPath = source;
      p.dstPath = destination;
      Kernix::Ref<DiskCopyLro> copy = DiskCopyLro::Create(p);
      // CheckValid has to come before the run because it leads to Validate, which fills
      // _copySpecs; without it DoWork would hand the copier an empty list.
      TavError err = copy->CheckValid();
      return err ? err : copy->RunInt();
   }
};

} // namespace

void DiskCopyLro::InstallForStorage()
{
   // Install receives a bare pointer, so the adapter has static storage and outlives this call.
   static LroDiskCopy impl;
   DiskCopyInterface::Install(&impl);
}

Kernix::Ref<DiskCopyLro> DiskCopyLro::Create(const Params& params)
{
   return Kernix::Ref<DiskCopyLro>(new DiskCopyLro(params));
}

DiskCopyLro::DiskCopyLro(const Params& params)
   : TavLro(true, LroTarget::Disk(params.diskId)),
     _p(params)
{}

// Native wins over everything else. Without the space-efficient capability, or with
// kCopyQarnSparse set, the link becomes kvol-sparse whatever its source type. With both sparse
// capabilities a kvol-sparse source keeps its type and other types become ze-sparse; with
// kCopyZeSparse alone even a kvol-sparse source becomes ze-sparse.
uint32_t DiskCopyLro::ChildCopyType(uint32_t t, uint32_t caps, bool native)
{
   if (native) {
      return kNative;
   }
   if ((caps & kCopyZeSparse) == 0 || (caps & kCopyQarnSparse) != 0) {
      return kKvolSparse;
   }
   if ((caps & kCopyKvolSparse) != 0) {
      return t == kKvolSparse ? kKvolSparse : kZeSparse;
   }
   return kZeSparse;
}

Olt::CopySpec::CopyOptions DiskCopyLro::CopyOptionsFor(bool deferredZero)
{
   Olt::CopySpec::CopyOptions o;
   // A copy replaces what an earlier, interrupted copy left at the
   // destination, a failure ends it, and it reports progress so that a
   // cancel stops it; the copy is a disk of its own, with an identity of
   // its own.
   o.overwrite = true;
   o.failFast = true;
   o.linkedClone = false;
   o.preserveIdentity = false;
   o.deferredZero = deferredZero;
   o.independent = false;
   o.reportProgress = true;
   return o;
}

// The presence of dstParentPath, not the type, decides between a flat disk and a child link. The
// type must fit that branch: a flat type with a destination parent panics, which is why Validate
// passes a child's type through ChildCopyType first.
Olt::CopySpec DiskCopyLro::BuildCopySpec(uint32_t t, const Params& p, bool deferredZero)
{
   Olt::CopySpec spec;
   spec.source.datastorePath = p.srcPath.BracketPath();
   spec.destination.datastorePath = p.dstPath.BracketPath();
   spec.operationType = Olt::CopySpec::OPERATIONTYPE_COPY;
   std::shared_ptr<Olt::VirtualDiskSpec> disk;
   if (!p.dstParentPath) {
      auto flat = std::make_shared<Olt::KvolFlatDiskSpec>();
      switch (t) {
         case kFlatPreallocThick: flat->allocateType = Olt::FlatDiskSpec::ALLOCATETYPE_PREALLOCTHICK; break;
         case kFlatPrezeroedThick: flat->allocateType = Olt::FlatDiskSpec::ALLOCATETYPE_PREZEROEDTHICK; break;
         // Without a destination parent there is no link to attach, so sparse and native sources
         // are written out as thin flat disks.
         case kFlatThin:
         case kKvolSparse:
         case kZeSparse:
         case kNative: flat->allocateType = Olt::FlatDiskSpec::ALLOCATETYPE_THIN; break;
         // Pass-through and unknown disks end here; Validate turns both away with an error before
         // it builds a request.
         default: Kernix::Panic("No flat copy of disk type %u", t);
      }
      disk = flat;
   } else {
      std::shared_ptr<Olt::SparseDiskSpec> sparse;
      switch (t) {
         case kKvolSparse: sparse = std::make_shared<Olt::KvolSparseDiskSpec>(); break;
         case kZeSparse: sparse = std::make_shared<Olt::ZESparseDiskSpec>(); break;
         case kNative: sparse = std::make_shared<Olt::NativeChildDiskSpec>(); break;
         default: Kernix::Panic("No child copy of disk type %u", t);
      }
      // The source parent may be absent even for a child link; its path in the request then keeps
      // its default, while the destination parent is always filled in.
      if (p.srcParentPath) {
         sparse->srcParentPath = p.srcParentPath->BracketPath();
      }
      sparse->dstParentPath = p.dstParentPath->BracketPath();
      disk = sparse;
   }
   disk->adapterType = Olt::VirtualDiskSpec::ADAPTERTYPE_PARALLELSCSI;
   if (p.storageProfile) {
      disk->objectText = *p.storageProfile;
   }
   spec.diskSpec = disk;
   spec.options = CopyOptionsFor(deferredZero);
   return spec;
}

// Renders the request for the log. The two casts let flat and sparse disks show their own fields,
// and a request with neither a disk nor a file simply lacks that part.
std::string DiskCopyLro::SpecText(const Olt::CopySpec& spec)
{
   auto onOff = [](bool on) { return on ? "on" : "off"; };
   std::string text =
      "{source=" + spec.source.datastorePath + ", destination=" + spec.destination.datastorePath + ", operation=copy";
   if (spec.diskSpec) {
      text += ", disk=" + std::string(spec.diskSpec->KindName());
      if (const auto* flat = dynamic_cast<const Olt::FlatDiskSpec*>(spec.diskSpec.get())) {
         text += ", allocate=" + std::to_string(static_cast<int>(flat->allocateType));
      }
      if (const auto* sparse = dynamic_cast<const Olt::SparseDiskSpec*>(spec.diskSpec.get())) {
         text += ", srcParent=" + sparse->srcParentPath + ", dstParent=" + sparse->dstParentPath;
      }
      if (spec.diskSpec->objectText) {
         text += ", profile=" + *spec.diskSpec->objectText;
      }
   } else if (spec.fileSpec) {
      text += ", file=" + std::string(spec.fileSpec->KindName());
   }
   const Olt::CopySpec::CopyOptions& o = spec.options;
   // The leading std::string is needed because two C strings cannot be joined with +. deferredZero
   // is optional, so it has a third state, "unset", besides on and off.
   text += std::string(", overwrite=") + onOff(o.overwrite) + ", failFast=" + onOff(o.failFast) +
           ", linkedClone=" + onOff(o.linkedClone) + ", preserveIdentity=" + onOff(o.preserveIdentity) +
           ", deferredZero=" + (o.deferredZero ? onOff(*o.deferredZero) : "unset") +
           ", independent=" + onOff(o.independent) + ", reportProgress=" + onOff(o.reportProgress) + "}";
   return text;
}

TavError DiskCopyLro::Validate()
{
   // A cleanup still pending on the destination is dealt with before anything else, since a
   // recorded deletion of that path could otherwise hit the new copy.
   TavError err = PersistentCleanup::CheckPending(_p.dstPath);
   if (err) {
      return err;
   }
   FileSystemDisk::HierarchySummary kinds;
   err = DiskType(_p.srcPath, _p.classifyByBase, kinds);
   if (err) {
      return err;
   }
   // With classifyByBase the type comes from the base of the source's chain instead of the disk
   // itself, so a sparse link over a thick base is treated as thick.
   uint32_t t = _p.classifyByBase ? kinds.baseKind : kinds.diskKind;
   if (t == kUnknown) {
      return TavError::New().Comment("Unknown disk type for %1", _p.srcPath.BracketPath());
   }
   if (t == kPdx) {
      return TavError::New().Comment("PDX disk copy is not supported for %1", _p.srcPath.BracketPath());
   }
   uint32_t caps = 0;
   err = CopyCapabilities(_p.dstPath, caps);
   if (err) {
      Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Disk Copy get caps failed for %1 err=%2",
                           _p.dstPath.BracketPath(), err.Summarize());
      return err;
   }
   // The caller's flag is enough to choose native copies even when the destination does not report
   // the capability.
   const bool native = (caps & kCopyNative) != 0 || _p.useNativeSnapshots;
   Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Disk Copy %1 %2", _p.dstPath.BracketPath(),
                        CapabilityText(caps));
   // Only a child link is remapped; a whole disk keeps its source type and BuildCopySpec picks the
   // allocation from it.
   if (_p.srcParentPath) {
      t = ChildCopyType(t, caps, native);
   }
   _copyType = t;
   // The copier's deferred zeroing would leave a pre-zeroed disk unzeroed.
   const bool deferredZero = DiskCopyOptions::allowOltDeferredZeroOpt && t != kFlatPrezeroedThick;
   Olt::CopySpec spec = BuildCopySpec(t, _p, deferredZero);
   Kernix::Service::Log(Log(), Logger::LEVEL_VERBOSE, "Disk Copy spec: %1 (%2)", SpecText(spec), TypeName(t));
   // Assigning replaces the earlier content, so running Validate again still leaves exactly one
   // request.
   _copySpecs.assign(1, std::move(spec));
   return TavError::NONE;
}

void DiskCopyLro::DoWork()
{
   RetryClassObj retryClass(kRetryClassLongStorageOp);
   // The progress callback holds its own reference, so the operation stays alive for as long as
   // the copier keeps the callback.
   Kernix::Ref<DiskCopyLro> self(this);
   TavError err = Copy(
      {_p.srcPath.Datastore(), _p.dstPath.Datastore()}, _copySpecs,
      [self](int percent) {
         // Clamping comes before the cast to unsigned: -1 becomes 0 instead of a huge value, and
         // 120 becomes 100. Returning false is what tells the copier to stop after a cancel.
         self->SetProgress(static_cast<uint32_t>(std::clamp(percent, 0, 100)));
         return !self->IsCancelRequested();
      },
      _p.allowCrossHostMove);
   // When no single host can reach both datastores, the error is given the disk's id and its
   // source location so that the caller can tell which replica is affected.
   if (err.IsTavCode(TavErrorCode::NoSingleHostForOlt)) {
      Kernix::Ref<Tav::Replica::IdentSpec> ident(new Tav::Replica::IdentSpec());
      ident->id = ::ToString(_p.diskId);
      Kernix::Ref<Tav::Replica::HostFilePathLocation> location(new Tav::Replica::HostFilePathLocation());
      location->hostDatastoreUUID = _p.srcPath.Datastore();
      location->hostPathname = _p.srcPath.RelPath();
      ident->location = location;
      err.SetSpec(ident.get());
   }
   err.Comment("In DiskCopyLro for path %1 to %2", _p.srcPath.BracketPath(), _p.dstPath.BracketPath());
   SetResult(err);
}

void DiskCopyLro::Undo()
{
   uint32_t requirement = 0;
   TavError err = HostRequirement(_p.dstPath, requirement, _p.useNativeSnapshots);
   // A destination that does not exist needs no cleanup. Other errors are just logged and the
   // cleanup is still recorded, because the file may be there even though the query failed.
   if (err.IsTavCode(TavErrorCode::FileNotFound) || err.IsTavCode(TavErrorCode::DiskNotFound)) {
      return;
   }
   if (err) {
      err.Ignored(Log(), Logger::LEVEL_INFO);
   }
   PersistentCleanup::AddDiskCleanup(_p.groupId, _p.dstPath, requirement, _p.useNativeSnapshots, std::nullopt);
}

} // namespace TavServer
