/*
 * Checks a group's specification and turns it into database rows, compares a stored group with a
 * specification, and removes a group's database. Validation goes from the group to its one virtual
 * machine and on to each disk, and the first failure ends it with an error that carries the
 * rejected spec and a reason. The add functions validate first and rely on that when they follow
 * the spec's references; AddGroupSpec scrubs the group again if a step after its own row fails.
 * Removal depends on a fixed order of steps, so that a crash leaves something from which the next
 * load can finish.
 */
#include "server/replica/ReplicaGroupSpec.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <unordered_set>
#include <vector>

#include "platform/kernix/Logger.h"
#include "server/db/DbEngine.h"
#include "server/db/DistDb.h"
#include "server/db/GroupMapCache.h"
#include "server/image/BackupRecoveryUtil.h"
#include "server/image/GroupRecovery.h"
#include "server/replica/ReplicaGroupSpecOptions.h"
#include "server/replica/ReplicaServices.h"
#include "server/storage/ActiveDisk.h"
#include "shared/Retry.h"
#include "shared/StressRegisterer.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;
using GroupReason = Tav::Replica::Fault::InvalidGroupSpec::Reason;
using VmReason = Tav::Replica::Fault::InvalidVirtualMachineSpec::Reason;
using DiskReason = Tav::Replica::Fault::InvalidTavDiskSpec::Reason;

constexpr const char* kReasonArg = "reason";
constexpr int32_t kDefaultMaxIncrementalSnapshots = 30;

// Stores the reason as an argument of an existing error. The success value passes through
// untouched, and the reference that comes back lets callers chain further comments.
template <class E>
TavError& StoreReason(TavError& err, E reason)
{
   if (!err)
      return err;
   err.CopyOnWrite();
   return err.SetPrimitiveArgument<E>(kReasonArg, reason);
}

TavError GroupSpecError(const Tav::Replica::GroupSpec* spec, GroupReason reason)
{
   TavError err = TavError::NewTav(TavErrorCode::InvalidGroupSpec);
   err.SetSpec(spec);
   return SetFaultReason(err, reason);
}

// Whether text is UTF-8 of characters XML 1.0 can carry: only such text
// goes into a group's rows, and from there into every answer naming it.
bool IsXmlText(const std::string& text)
{
   for (size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      // The lead byte gives the length of the sequence. 0x80 to 0xC1 and 0xF5 upwards cannot start
      // a well-formed one and give 0, which the next test refuses, as it does a sequence cut off
      // by the end of the text.
      const size_t n = c < 0x80                 ? 1
                       : c >= 0xC2 && c <= 0xDF ? 2
                       : c >= 0xE0 && c <= 0xEF ? 3
                       : c >= 0xF0 && c <= 0xF4 ? 4
                                                : 0;
      if (n == 0 || i + n > text.size())
         return false;
      // The mask keeps the payload bits of the lead byte, and each further byte adds six. For E2
      // 82 AC, n is 3 and the mask 0x0F, so cp goes from 0x2 to 0x82 to 0x20AC, the euro sign.
      uint32_t cp = n == 1 ? c : c & (0x7Fu >> n);
      for (size_t k = 1; k < n; ++k) {
         const auto cc = static_cast<unsigned char>(text[i + k]);
         if ((cc & 0xC0) != 0x80)
            return false;
         cp = (cp << 6) | (cc & 0x3Fu);
      }
      // The smallest code point that needs n bytes, indexed by n. It refuses overlong forms: E0 80
      // 80 decodes to 0, which is below 0x800. Surrogates fall in the gap between the ranges
      // below; ED A0 80 decodes to 0xD800 and is refused.
      static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
      const bool xmlChar = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
      if (cp < kLeast[n] || !xmlChar)
         return false;
      i += n;
   }
   return true;
}

// The member path of the first text below v (at any depth) that is not XML
// text; "" when there is none.
std::string FirstBadText(const Zulat::Any* v, const std::string& path)
{
   // A null member, such as an unset reference, holds no text and counts as good.
   if (v == nullptr)
      return std::string();
   // An empty result means that nothing was found, so a bad text passed in directly with an empty
   // path could not be told from a good one. The callers here pass whole spec objects, where a
   // member name always comes first.
   if (const auto* text = dynamic_cast<const Zulat::Primitive<std::string>*>(v))
      return IsXmlText(text->value) ? std::string() : path;
   if (const auto* array = dynamic_cast<const Zulat::ArrayBase*>(v)) {
      for (size_t i = 0; i < array->GetLength(); ++i) {
         std::string bad = FirstBadText(array->GetItem(i).get(), path + "[" + std::to_string(i) + "]");
         if (!bad.empty())
            return bad;
      }
      return std::string();
   }
   // What is neither text, array nor data object, a number for instance, ends the search here.
   const auto* data = dynamic_cast<const Zulat::DynamicData*>(v);
   if (data == nullptr || data->_GetDataType() == nullptr)
      return std::string();
   for (const Zulat::Property* p : data->_GetDataType()->GetAllProperties()) {
      Kernix::Ref<Zulat::Any> member = p->GetValue(data);
      // Names are joined by dots and array items get an index, so a bad text inside the second
      // item of a member reads like disks[1].name.
      std::string bad = FirstBadText(member.get(), path.empty() ? p->GetName() : path + "." + p->GetName());
      if (!bad.empty())
         return bad;
   }
   return std::string();
}

// 16 two-digit hexadecimal bytes grouped 4-2-2-2-6.
bool ScansAsUuid(const std::string& text)
{
   unsigned char b[16];
   char tail = 0;
   int n = std::sscanf(text.c_str(),
                       "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-"
                       "%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx%c",
                       &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &b[8], &b[9], &b[10], &b[11], &b[12],
                       &b[13], &b[14], &b[15], &tail);
   // Sixteen means that all bytes were read and nothing follows. A character after the last byte
   // lands in tail and makes the count 17.
   return n == 16;
}

// Whether the path lies on the distributed storage's newer architecture.
TavError CheckOnXra(const Path& path, bool& onXra)
{
   uint32_t caps = 0;
   TavError err = GetDatastoreCapabilities(path, caps);
   if (err)
      return err.SetPath(path);
   // Both conditions are needed: the path must be a Qarn path and bit 0 of the datastore's
   // capabilities must be set. On an error onXra keeps its old value, so callers look at the error
   // first.
   onXra = IsQarnPath(path.FullPath()) && (caps & 1u) != 0;
   return TavError::NONE;
}

// Runs after the virtual machine checks of ValidateGroupSpec and only for an independent policy.
// It follows spec->vms and its elements without null tests and casts the policy statically, so it
// must not be called before those checks.
TavError ValidateIndependentPolicy(const Tav::Replica::GroupSpec* spec)
{
   if (spec->autoPin.IsSet() || spec->maxIncrementalSnapshots.IsSet() || spec->maxSnapshots.IsSet()) {
      return GroupSpecError(spec, GroupReason::invalidRetentionPolicy)
         .Comment("Independent retention policy is mutually exclusive with autoPin, maxIncrementalSnapshots and "
                  "maxSnapshots");
   }
   const auto* policy = static_cast<const Tav::Replica::IndependentRetentionPolicy*>(spec->retentionPolicy.get());
   // The scan below also takes a single digit for a byte, so a text beginning 0123456- could pass
   // it one character short. The length test catches that: 32 digits and 4 hyphens make 36.
   if (policy->providerUuid.size() != 36)
      return GroupSpecError(spec, GroupReason::invalidRetentionPolicy).Comment("Invalid providerUuid length");
   if (!ScansAsUuid(policy->providerUuid))
      return GroupSpecError(spec, GroupReason::invalidRetentionPolicy).Comment("Invalid providerUuid format");
   for (const auto& vm : spec->vms->items) {
      Path vmPath = Path::FromLocation(vm->virtualMachineIdent ? vm->virtualMachineIdent->location.get() : nullptr);
      if (!vmPath.IsValid())
         return TavError::New().Comment("Invalid path for VM with GID: %1. On trying to validate GroupSpec", spec->id);
      bool onXra = false;
      if (TavError err = CheckOnXra(vmPath, onXra))
         return err;
      if (!onXra) {
         return GroupSpecError(spec, GroupReason::invalidRetentionPolicy)
            .Comment("Independent retention policy is only applicable with Qarn XRA datastore.");
      }
      if (!vm->replicatedDisks)
         continue;
      for (const auto& disk : vm->replicatedDisks->items) {
         const Tav::Replica::IdentSpec* ident = disk->diskIdent.get();
         Path diskPath = Path::FromLocation(ident ? ident->location.get() : nullptr);
         // IsValidDiskPath returns an error object, which is true when the path is not usable, so
         // this branch handles the failure.
         if (diskPath.IsValidDiskPath()) {
            return TavError::New().Comment("Invalid path for disk with RDID: %1. On trying to validate GroupSpec",
                                           ident ? ident->id : std::string());
         }
         if (TavError err = CheckOnXra(diskPath, onXra))
            return err;
         if (!onXra) {
            return GroupSpecError(spec, GroupReason::invalidRetentionPolicy)
               .Comment("Independent retention policy is only applicable with disks configured on Qarn XRA "
                        "datastore.");
         }
      }
   }
   return TavError::NONE;
}

// A random generation that is never 0. The generator belongs to the thread, so concurrent callers
// share no state and need no lock.
int64_t NewGeneration()
{
   static thread_local std::mt19937_64 rng{std::random_device{}()};
   int64_t g = 0;
   while (g == 0)
      g = static_cast<int64_t>(rng());
   return g;
}

} // namespace

TavError& SetFaultReason(TavError& err, GroupReason reason) { return StoreReason(err, reason); }
TavError& SetFaultReason(TavError& err, VmReason reason) { return StoreReason(err, reason); }

// NONE when every file the server keeps in a group's folder can be made
// there: the database engine opens the database and its upgrade copy (each
// with its journal) at their paths, and the recovery file's temporary copy
// still makes a valid path.
TavError CheckRoomForGroupFiles(const std::string& groupId, const Path& folder)
{
   if (TavError err = DistDb::CheckFolderHoldsDb(folder)) {
      return err.Comment("The folder %1 leaves no room for the group's files", folder.BracketPath());
   }
   Tav_UUID gid;
   // The call returns an error object, so the negation means that the id was parsed. For an id
   // that does not parse, only the database check above counts; ValidateGroupSpec has already
   // refused such an id on its own path.
   if (!StringToGroupID(groupId, gid)) {
      const Path file = folder.Join(RecoveryFileName(gid, "temp"));
      if (!file.IsValid()) {
         return TavError::New()
            .Comment(file.ErrorMessage())
            .Comment("The folder %1 leaves no room for the group's files", folder.BracketPath());
      }
   }
   return TavError::NONE;
}
TavError& SetFaultReason(TavError& err, DiskReason reason) { return StoreReason(err, reason); }

TavError ValidateGroupSpec(const Tav::Replica::GroupSpec* spec)
{
   Tav_UUID gid;
   // The parsed id is not used further; parsing is the test. The parser's error is kept and given
   // the spec's code and reason, so its own text reaches the caller.
   if (TavError err = StringToGroupID(spec->id, gid)) {
      err.SetCode(TavErrorCode::InvalidGroupSpec).SetSpec(spec);
      return SetFaultReason(err, GroupReason::invalidGroupId);
   }
   const size_t vmCount = spec->vms ? spec->vms->items.size() : 0;
   // Exactly one virtual machine is allowed, and a missing list counts as 0. AddGroupSpec relies
   // on this when it takes the front element.
   if (vmCount != 1) {
      return GroupSpecError(spec, GroupReason::invalidNumberOfVms)
         .Comment("Invalid group spec. Invalid number of VMs %1", vmCount);
   }
   // The cast to unsigned covers both ends with one comparison: -1 becomes 18446744073709551615
   // and is refused, while 0 and 1440 pass.
   if (static_cast<uint64_t>(spec->rpo) > 1440)
      return GroupSpecError(spec, GroupReason::invalidRpo).Comment("Invalid group spec. Invalid RPO %1", spec->rpo);
   for (const auto& vm : spec->vms->items) {
      if (TavError err = ValidateVirtualMachineSpec(spec->id, vm.get()))
         return err;
   }
   if (TavError err = ValidateRetentionPolicy(spec->retentionPolicy)) {
      err.SetCode(TavErrorCode::InvalidGroupSpec).SetSpec(spec);
      return SetFaultReason(err, GroupReason::invalidRetentionPolicy);
   }
   // This comes before the general test of maxSnapshots below, so an independent policy combined
   // with maxSnapshots is reported as invalidRetentionPolicy and not as exclusiveOptions.
   if (IsIndependentRetentionPolicy(spec->retentionPolicy.get())) {
      if (TavError err = ValidateIndependentPolicy(spec))
         return err;
   }
   if (spec->maxIncrementalSnapshots.IsSet()) {
      const int32_t n = spec->maxIncrementalSnapshots.GetValue();
      if (!IsValidMaxIncrementalSnapshots(n)) {
         return GroupSpecError(spec, GroupReason::invalidMaxIncrementalSnapshots)
            .Comment("Invalid group spec. Invalid number of incremental snapshots %1", n);
      }
   }
   if (spec->maxSnapshots.IsSet() && spec->retentionPolicy) {
      return GroupSpecError(spec, GroupReason::exclusiveOptions)
         .Comment("Invalid group spec. Retention policy and max snapshots are mutually exclusive.");
   }
   return TavError::NONE;
}

TavError ValidateVirtualMachineSpec(const std::string& groupId, const Tav::Replica::VirtualMachineSpec* spec)
{
   // The search goes down into the disks as well, so a bad text in a disk of this machine is
   // reported here, as a virtual machine error, before ValidateDiskSpec is reached.
   if (std::string bad = FirstBadText(spec, std::string()); !bad.empty()) {
      TavError err = TavError::NewTav(TavErrorCode::InvalidVmSpec);
      err.SetSpec(spec);
      return SetFaultReason(err, VmReason::invalidPath)
         .Comment("Invalid VM spec: %1 is not UTF-8 text of characters XML can carry", bad);
   }
   const Tav::Replica::IdentSpec* ident = spec->virtualMachineIdent.get();
   const std::string vmId = ident ? ident->id : std::string();
   // The ids are compared as plain strings, so the same UUID in another spelling does not match. A
   // missing ident counts as an empty id and is refused for a non-empty group id, which is why
   // ident can be followed below.
   if (vmId != groupId) {
      TavError err = TavError::NewTav(TavErrorCode::InvalidVmSpec);
      err.SetSpec(spec);
      return SetFaultReason(err, VmReason::invalidVirtualMachineId)
         .Comment("Group and VM IDs must match (VM id is %1)", vmId);
   }
   Path vmPath = Path::FromLocation(ident->location.get());
   if (!vmPath.IsValid()) {
      TavError err = TavError::New().Comment(vmPath.ErrorMessage());
      err.SetCode(TavErrorCode::InvalidVmSpec).SetSpec(spec);
      return SetFaultReason(err, VmReason::invalidPath);
   }
   // A datastore this host does not have would be made as a folder of the
   // volumes root by the first file written there.
   if (!ReplicaServices::LocalHostReaches(vmPath.Datastore())) {
      TavError err = TavError::NewTav(TavErrorCode::InvalidVmSpec);
      err.SetSpec(spec);
      return SetFaultReason(err, VmReason::invalidPath).Comment("Datastore %1 is not on this host", vmPath.Datastore());
   }
   // The folder takes the group's database and recovery files: one whose
   // files would not fit the path limit fails here, before any is made.
   if (TavError err = CheckRoomForGroupFiles(groupId, vmPath)) {
      err.SetCode(TavErrorCode::InvalidVmSpec).SetSpec(spec);
      return SetFaultReason(err, VmReason::invalidPath);
   }
   if (!spec->replicatedDisks)
      return TavError::NONE;
   std::unordered_set<std::string> seen;
   for (const auto& disk : spec->replicatedDisks->items) {
      const std::string diskId = disk->diskIdent ? disk->diskIdent->id : std::string();
      // The insertion doubles as the test: it reports false for an id already in the set. This
      // runs before the disk's own checks, so a repeated id is named as a duplicate whatever else
      // is wrong with the second entry.
      if (!seen.insert(diskId).second) {
         TavError err = TavError::NewTav(TavErrorCode::InvalidVmSpec);
         err.SetSpec(spec);
         return SetFaultReason(err, VmReason::duplicateDiskId).Comment("Duplicate disk id %1", diskId);
      }
      if (TavError err = ValidateDiskSpec(disk.get()))
         return err;
   }
   return TavError::NONE;
}

TavError ValidateDiskSpec(const Tav::Replica::DiskSpec* spec)
{
   // A disk that comes through ValidateVirtualMachineSpec has passed this search already; it is
   // needed for AddDiskSpec, which calls this function directly.
   if (std::string bad = FirstBadText(spec, std::string()); !bad.empty()) {
      TavError err = TavError::NewTav(TavErrorCode::InvalidDiskSpec);
      err.SetSpec(spec);
      return SetFaultReason(err, DiskReason::invalidPath)
         .Comment("Invalid disk spec: %1 is not UTF-8 text of characters XML can carry", bad);
   }
   const Tav::Replica::IdentSpec* ident = spec->diskIdent.get();
   Tav_DiskUUID did;
   // A missing ident is parsed as an empty id. The code below follows ident without a null test,
   // so it depends on that id being refused here.
   if (TavError err = StringToDiskID(ident ? ident->id : std::string(), did)) {
      err.SetCode(TavErrorCode::InvalidDiskSpec).SetSpec(spec);
      return SetFaultReason(err, DiskReason::invalidDiskId);
   }
   const Path diskPath = Path::FromLocation(ident->location.get());
   if (TavError err = diskPath.IsValidDiskPath()) {
      err.SetCode(TavErrorCode::InvalidDiskSpec).SetSpec(spec);
      return SetFaultReason(err, DiskReason::invalidPath);
   }
   if (!ReplicaServices::LocalHostReaches(diskPath.Datastore())) {
      TavError err = TavError::NewTav(TavErrorCode::InvalidDiskSpec);
      err.SetSpec(spec);
      return SetFaultReason(err, DiskReason::invalidPath)
         .Comment("Datastore %1 is not on this host", diskPath.Datastore());
   }
   // The disk's folder takes the redo logs of its instances: one whose
   // files would not fit the path limit fails here, not at an instance.
   const Path longest = diskPath.Dirname().Join(std::string(ActiveDisk::LongestInstanceFileName(did), 'x'));
   // Only the length of the name matters, so a run of x characters stands for the longest file
   // name an instance of this disk can get.
   if (!longest.IsValid()) {
      TavError err =
         TavError::New()
            .Comment(longest.ErrorMessage())
            .Comment("The folder of disk %1 leaves no room for its instances' files", diskPath.BracketPath());
      err.SetCode(TavErrorCode::InvalidDiskSpec).SetSpec(spec);
      return SetFaultReason(err, DiskReason::invalidPath);
   }
   return TavError::NONE;
}

bool IsIndependentRetentionPolicy(const Tav::Replica::RetentionPolicy* policy)
{
   // dynamic_cast gives null for a null policy, so no policy counts as not independent.
   return dynamic_cast<const Tav::Replica::IndependentRetentionPolicy*>(policy) != nullptr;
}

RetentionPolicyRef RetentionPolicyFromMaxSnapshots(const RetentionPolicyRef& policy,
                                                   const Kernix::Optional<int32_t>& maxSnapshots)
{
   // An independent policy, or a spec without maxSnapshots, passes unchanged. Otherwise the result
   // is built from maxSnapshots alone and the given policy is dropped; ValidateGroupSpec refuses a
   // spec that sets both, so AddGroupSpec loses nothing by it.
   if (IsIndependentRetentionPolicy(policy.get()) || !maxSnapshots.IsSet())
      return policy;
   // A maximum of 1 or less leaves no slot for the tier, since one is taken off below, so the
   // result is no policy at all.
   if (maxSnapshots.GetValue() <= 1)
      return RetentionPolicyRef();
   RetentionPolicyRef out(new Tav::Replica::RetentionPolicy());
   Kernix::Ref<Tav::Replica::RetentionPolicy::Tier> tier(new Tav::Replica::RetentionPolicy::Tier());
   tier->granularityMinutes = 0;
   // One tier holds all but one of the snapshots: a maximum of 5 gives 4 slots.
   tier->numSlots = maxSnapshots.GetValue() - 1;
   out->tiers = new Zulat::DataArray<Tav::Replica::RetentionPolicy::Tier>();
   out->tiers->items.push_back(tier);
   return out;
}

TavError GetDatastoreCapabilities(const Path& path, uint32_t& capabilities)
{
   Retry retry(Kernix::ASPrint("Get datastore capabilities from path: %1", path.BracketPath()), 100 * 1000, 0, 0, 10,
               20, true);
   for (;;) {
      TavError err = ReplicaServices::DatastoreCapabilities(path.Datastore(), capabilities);
      // Only StorageNotAccessible is worth another try. Success and other errors return at once,
      // and when WaitNext gives up, the last error is returned.
      if (!err.IsTavCode(TavErrorCode::StorageNotAccessible) || !retry.WaitNext())
         return err;
   }
}

// Checks the disk, writes its row and, if asked, registers its datastore. It opens and routes its
// own database object, so the group's database must already be reachable by groupId.
TavError AddDiskSpec(const Tav_UUID& groupId, const Tav::Replica::DiskSpec* spec, bool addConfiguredDatastore,
                     Tav_DiskUUID& diskId)
{
   if (TavError err = ValidateDiskSpec(spec))
      return err;
   // ValidateDiskSpec has parsed this same id successfully, so the error can be dropped; the call
   // is made for its output.
   StringToDiskID(spec->diskIdent->id, diskId).Ignored(TavLogger::SetupLog(), Logger::LEVEL_TRIVIA);
   const bool native = spec->useNativeSnapshots.IsSet() && spec->useNativeSnapshots.GetValue();
   const std::string contentId = spec->contentId.IsSet() ? spec->contentId.GetValue() : std::string();
   // Without a content id, or with an empty one, the disk gets a random generation, so two such
   // adds are very unlikely to share it. With a content id the generation is 1.
   const int64_t generation = contentId.empty() ? NewGeneration() : 1;
   DistDb db;
   if (TavError err = db.Route(groupId))
      return err;
   const Path diskPath = Path::FromLocation(spec->diskIdent->location.get());
   // Backing-object URIs exist only on distributed and virtual-volume
   // storage, which this host's datastores never are: none is recorded.
   std::optional<std::string> uri;
   if (TavError err = db.AddDisk(groupId, diskId, diskPath, contentId, native, generation, false, uri))
      return err.Comment("Adding disk %1", spec->diskIdent->id);
   // The datastore is registered only after the row is in, so a failed add leaves no registration
   // behind. AddGroupSpec passes false and therefore has none to give back when it scrubs the
   // group.
   if (addConfiguredDatastore)
      ReplicaServices::AddConfiguredDatastore(diskPath.Datastore());
   TavLogger::SetupLog()->Log(
      Logger::LEVEL_INFO, "Added disk spec (id=%1, path=%2, cid=%3, generation=%4, uri=%5, native: %6",
      spec->diskIdent->id, diskPath.BracketPath(), contentId, generation, uri ? *uri : std::string("none"), native);
   return TavError::NONE;
}

TavError AddGroupSpec(const Tav_UUID& groupId, const Tav::Replica::GroupSpec* spec, bool recover, bool* recoveryFlag)
{
   if (TavError err = ValidateGroupSpec(spec))
      return err;
   DistDb db;
   if (TavError err = db.Route(groupId))
      return err;
   // The database gets a policy in either case: maxSnapshots is turned into its one-tier form here
   // and is not passed on itself.
   const RetentionPolicyRef policy = RetentionPolicyFromMaxSnapshots(spec->retentionPolicy, spec->maxSnapshots);
   const bool encryption = spec->clientEncryptionRequired.IsSet() && spec->clientEncryptionRequired.GetValue();
   const std::string trustedSite = spec->trustedSite.IsSet() ? spec->trustedSite.GetValue() : std::string();
   const bool autoPin = spec->autoPin.IsSet() && spec->autoPin.GetValue();
   const uint32_t maxIncremental =
      static_cast<uint32_t>(spec->maxIncrementalSnapshots.IsSet() ? spec->maxIncrementalSnapshots.GetValue()
                                                                  : kDefaultMaxIncrementalSnapshots);
   // Validation has left exactly one virtual machine, with an ident whose id equals the group's,
   // so neither needs a test here.
   const Tav::Replica::VirtualMachineSpec* vm = spec->vms->items.front().get();
   const Path dir = Path::FromLocation(vm->virtualMachineIdent->location.get());
   // A failure here returns without scrubbing; the rollback below covers the steps that follow
   // this row.
   if (TavError err = db.AddGroup(groupId, dir, spec->rpo, policy, encryption, trustedSite, autoPin, maxIncremental)) {
      return err.Comment("Adding group %1", spec->id);
   }
   TavError err;
   if (vm->replicatedDisks) {
      for (const auto& disk : vm->replicatedDisks->items) {
         Tav_DiskUUID did;
         // The first disk that fails ends the loop, and its error takes the group down with it: a
         // group is added with all its disks or not at all.
         err = AddDiskSpec(groupId, disk.get(), false, did);
         if (err) {
            err.Comment("Adding disk %1 to group %2", disk->diskIdent->id, spec->id);
            break;
         }
      }
   }
   if (!err) {
      // A plain add clears its ADD operation as the last write, after the disks are in. A recovery
      // calls CheckBackupMode instead, and only then is recoveryFlag passed on.
      if (!recover) {
         err = db.ClearOpInProgress(groupId, "ADD");
      } else {
         err = GroupRecovery::CheckBackupMode(db, groupId, recoveryFlag);
         if (err)
            err.Comment("Recovering group %1", spec->id);
      }
   }
   if (err) {
      // The scrub's own failure is only logged, so the caller gets the error that caused it.
      db.ScrubGroup(groupId).Ignored(TavLogger::SetupLog(), Logger::LEVEL_INFO);
      return err;
   }
   TavLogger::SetupLog()->Log(Logger::LEVEL_TRIVIA, "Added group spec (id=%1)", spec->id);
   return TavError::NONE;
}

// A difference is an answer, not an error: the call returns NONE and leaves matches false. An
// error comes back only when the database cannot be read. The RPO, the configuration folder and
// the disks are compared; retention and the other options play no part.
TavError CheckIfGroupHasSpec(const Tav_UUID& groupId, const Tav::Replica::GroupSpec* spec, bool& matches)
{
   matches = false;
   DistDb db;
   if (TavError err = db.Route(groupId))
      return err;
   DbGroupInfo group;
   if (TavError err = db.GetGroupInfo(groupId, group))
      return err;
   if (group.rpo != spec->rpo || !spec->vms || spec->vms->items.size() != 1)
      return TavError::NONE;
   const Tav::Replica::VirtualMachineSpec* vm = spec->vms->items.front().get();
   if (!vm->virtualMachineIdent)
      return TavError::NONE;
   if (!(Path(group.configDirDsPath, group.configDirRelPath) ==
         Path::FromLocation(vm->virtualMachineIdent->location.get()))) {
      return TavError::NONE;
   }
   std::vector<DbDiskInfo> configured;
   if (TavError err = db.GetConfiguredDisks(groupId, configured))
      return err;
   const size_t specDisks = vm->replicatedDisks ? vm->replicatedDisks->items.size() : 0;
   // The counts are compared first. The loop below only looks up the spec's disks, so by itself it
   // would not notice a configured disk that the spec leaves out.
   if (configured.size() != specDisks)
      return TavError::NONE;
   for (size_t i = 0; i < specDisks; ++i) {
      const Tav::Replica::DiskSpec* disk = vm->replicatedDisks->items[i].get();
      Tav_DiskUUID did;
      // An id that does not parse cannot name a stored disk, so it counts as a difference.
      if (!disk->diskIdent || StringToDiskID(disk->diskIdent->id, did))
         return TavError::NONE;
      DbDiskInfo row;
      if (TavError err = db.GetDiskInfo(did, row)) {
         // An unknown disk is a difference too, while other database errors are passed on, so that
         // a failed read is not taken for a changed spec.
         if (err.IsTavCode(TavErrorCode::NoSuchReplicatedDisk))
            return TavError::NONE;
         return err;
      }
      DbDiskInstance base;
      if (TavError err = db.GetDiskInstance(row.baseInstanceKey, base))
         return err;
      // The stored disk path is put together from the row's folder and the base instance's file
      // name, because the spec names the base disk file. The same disk id at another path does not
      // match.
      if (!(Path(row.dsPath, row.relPath).Join(base.basename) == Path::FromLocation(disk->diskIdent->location.get())))
         return TavError::NONE;
   }
   TavLogger::SetupLog()->Log(Logger::LEVEL_INFO, "CheckIfGroupHasSpec: group spec matches (id=%1, %2 disks)", spec->id,
                              specDisks);
   matches = true;
   return TavError::NONE;
}

TavError ValidateGroupOnQarnXra(const Tav_UUID& groupId)
{
   Path last;
   // last is captured by reference, so each error carries the path being checked at that moment;
   // before the group row is read it is still an empty path.
   auto annotate = [&](TavError err) {
      return err.SetGroupID(groupId).Comment("On validating group on qarn xra").SetPath(last);
   };
   DistDb db;
   if (TavError err = DistDb::Route(db, groupId))
      return annotate(err.Comment("On db routing"));
   DbGroupInfo group;
   if (TavError err = db.GetGroupInfo(groupId, group))
      return annotate(err.Comment("On getting group info"));
   last = Path(group.configDirDsPath, group.configDirRelPath);
   bool onXra = false;
   if (TavError err = CheckOnXra(last, onXra))
      return annotate(err.Comment("On getting datastore capabilities for group config dir"));
   if (!onXra)
      return annotate(TavError::New().Comment("Config dir not on qarn xra"));
   std::vector<DbDiskInfo> disks;
   if (TavError err = db.GetAllDisksForGroup(groupId, disks))
      return annotate(err.Comment("On getting disks for group"));
   for (const DbDiskInfo& disk : disks) {
      last = Path(disk.dsPath, disk.relPath);
      // last and onXra are set anew for each disk, and the first disk that fails ends the check
      // with its id in the error.
      if (TavError err = CheckOnXra(last, onXra))
         return annotate(err.Comment("On getting datastore capabilities for disk").SetDiskID(disk.diskID));
      if (!onXra)
         return annotate(TavError::New().Comment("Disk not on qarn xra").SetDiskID(disk.diskID));
   }
   return TavError::NONE;
}

TavError RemoveGroupFromDatabase(const Tav_UUID& groupId)
{
   DistDb db;
   if (TavError err = db.Route(groupId))
      return err;
   // The mapping is marked first and goes last: a crash anywhere in between
   // leaves a marked mapping, from which the next load finishes the removal;
   // with the mapping gone first, nothing would find the database again.
   if (TavError err = DistDb::MarkRemoving(groupId))
      return err;
   // The rows go before the file, through the same routed database object that ForgetAndUnlink
   // uses afterwards.
   if (TavError err = db.RemoveGroup(groupId))
      return err;
   // A crash at this point leaves the mapping marked and the database file in place, with the
   // group already removed from it.
   CrashIfHit(ReplicaGroupSpecOptions::crashBeforeGroupDbUnlink);
   // No cached engine may stay on the unlinked file: a read through it
   // would take the deleted database for a damaged one.
   if (TavError err = db.ForgetAndUnlink())
      return err;
   // A crash at this point leaves a marked mapping whose database file is gone, so finishing a
   // removal has to cope with a missing file.
   CrashIfHit(ReplicaGroupSpecOptions::crashBeforeGroupMappingRemove);
   Kernix::Ref<GroupMapCache> cache = GroupMapCache::Get();
   return cache ? cache->RemoveMapping(groupId, true) : TavError::NONE;
}

} // namespace TavServer
