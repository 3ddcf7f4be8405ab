// Group description validation: which rule a description breaks, with the code,
// the reason and the comment the management service sees; the legacy
// maximum-snapshots conversion.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <cstring>
#include <functional>
#include <string>

#include "server/replica/ReplicaGroupSpec.h"
#include "tests/support/TavTestSupport.h"

namespace TavServer {
namespace {

using GroupReason = Tav::Replica::Fault::InvalidGroupSpec::Reason;
using VmReason = Tav::Replica::Fault::InvalidVirtualMachineSpec::Reason;
using DiskReason = Tav::Replica::Fault::InvalidTavDiskSpec::Reason;

// Gives the location as its base type, which is what the spec's location fields hold. The path is
// relative to the datastore, and nothing is checked here, so the table can build broken locations
// with it.
Kernix::Ref<Tav::Replica::Location> HostPath(const std::string& ds, const std::string& path)
{
   Kernix::Ref<Tav::Replica::HostFilePathLocation> loc(new Tav::Replica::HostFilePathLocation());
   loc->hostDatastoreUUID = ds;
   loc->hostPathname = path;
   return loc;
}

// The file is given with its folder, as in "grp-1/d1.zimg", and lies in datastore ds1. A name
// without the disk extension is taken as it is, which the table uses to break the path rule.
Kernix::Ref<Tav::Replica::DiskSpec> Disk(const std::string& id, const std::string& file)
{
   Kernix::Ref<Tav::Replica::DiskSpec> d(new Tav::Replica::DiskSpec());
   d->diskIdent = new Tav::Replica::IdentSpec();
   d->diskIdent->id = id;
   d->diskIdent->location = HostPath("ds1", file);
   return d;
}

// A valid spec: group "grp-1" in "ds1/grp-1" with disks d1 and d2.
Kernix::Ref<Tav::Replica::GroupSpec> GoodSpec()
{
   Kernix::Ref<Tav::Replica::GroupSpec> s(new Tav::Replica::GroupSpec());
   // The same text as the VM's id below. The two must agree to the letter: the table shows "GRP-1"
   // refused for the group "grp-1".
   s->id = "grp-1";
   s->rpo = 15;
   Kernix::Ref<Tav::Replica::VirtualMachineSpec> vm(new Tav::Replica::VirtualMachineSpec());
   vm->virtualMachineIdent = new Tav::Replica::IdentSpec();
   vm->virtualMachineIdent->id = "grp-1";
   vm->virtualMachineIdent->location = HostPath("ds1", "grp-1");
   vm->replicatedDisks = new Zulat::DataArray<Tav::Replica::DiskSpec>();
   vm->replicatedDisks->items.push_back(Disk("d1", "grp-1/d1.zimg"));
   vm->replicatedDisks->items.push_back(Disk("d2", "grp-1/d2.zimg"));
   s->vms = new Zulat::DataArray<Tav::Replica::VirtualMachineSpec>();
   s->vms->items.push_back(vm);
   return s;
}

// The spec's first VM, by reference, so that a change reaches the spec itself. The list must not
// be empty; the row that clears it does not come through here.
Tav::Replica::VirtualMachineSpec& Vm(Tav::Replica::GroupSpec& s) { return *s.vms->items.front(); }

// A policy with nothing but its provider set. The table expects a provider of 36 characters in
// groups of 8-4-4-4-12 hex digits, and takes upper and lower case digits alike.
Kernix::Ref<Tav::Replica::IndependentRetentionPolicy> Independent(const std::string& provider)
{
   Kernix::Ref<Tav::Replica::IndependentRetentionPolicy> p(new Tav::Replica::IndependentRetentionPolicy());
   p->providerUuid = provider;
   return p;
}

// A policy of a single tier. Tiers(60, 4) is valid in itself, while Tiers(60, 0) breaks the rule
// on the number of slots.
Kernix::Ref<Tav::Replica::RetentionPolicy> Tiers(int32_t granularity, int32_t slots)
{
   Kernix::Ref<Tav::Replica::RetentionPolicy> p(new Tav::Replica::RetentionPolicy());
   p->tiers = new Zulat::DataArray<Tav::Replica::RetentionPolicy::Tier>();
   Kernix::Ref<Tav::Replica::RetentionPolicy::Tier> t(new Tav::Replica::RetentionPolicy::Tier());
   t->granularityMinutes = granularity;
   t->numSlots = slots;
   p->tiers->items.push_back(t);
   return p;
}

// A folder of ds1 whose full path is size bytes (resolved as the database
// engine resolves it, or as text), in names of at most 201 bytes.
std::string FolderOfSize(size_t size, bool resolved = true)
{
   // Length of all that comes before the folder's name, with the slash. The resolved form follows
   // symbolic links and needs ds1 to exist, since canonical throws for a missing path; the other
   // form measures the path as text by building one with a name of one character and taking that
   // character off.
   const size_t prefix = resolved ? std::filesystem::canonical(Path::VolumesRoot() + "ds1").string().size() + 1
                                  : Path("ds1", "p").FullPath().size() - 1;
   // The size asked for must be larger than the prefix, or this unsigned difference wraps round.
   const size_t want = size - prefix;
   std::string rel;
   // Each turn adds 201 bytes, a name of 200 and a slash, and at least one byte is left for the
   // last name, so the folder never ends in a slash. For want = 500, two turns give 402 bytes and
   // the last name takes 98. No name comes near the 255 bytes that file systems commonly allow.
   while (want - rel.size() > 201) {
      rel += std::string(200, 'p') + "/";
   }
   return rel + std::string(want - rel.size(), 'q');
}

// The longest folder in which the database engine opens the group's
// database: its journal ("/groupdb.db-journal") must fit the engine's path
// limit. The upgrade copy, longer by eleven bytes, is an upgrade's to open.
size_t LongestDbFolder()
{
   // A null name asks for the engine's default file layer, so the limit is read from the library
   // in use and not written down here. The journal's name with its slash takes 19 bytes: with a
   // limit of 512 the longest folder would be 493.
   return static_cast<size_t>(sqlite3_vfs_find(nullptr)->mxPathname) - std::strlen("/groupdb.db-journal");
}

// Disk d2 in a folder of size bytes. Its instances' redo logs are named
// "tavdisk.d2.<key>.<random>" (up to 20 digits each) and the disk library
// keeps a mirror's "<name>-cow<16 hex digits>.zimg" node beside them.
const size_t kD2InstanceFile = std::strlen("tavdisk.d2.") + 20 + 1 + 20 + std::strlen("-cow0123456789abcdef.zimg");
// Moves only the second disk and leaves the VM's folder valid, so that a refusal must be the
// disk's. The size is that of the path as text. An instance file name takes up to 77 bytes, so a
// folder of 4017 bytes, a slash and that name come to exactly 4095, and a folder of 4018 is
// refused.
void PlaceDisk2(Tav::Replica::GroupSpec& s, size_t size)
{
   Vm(s).replicatedDisks->items[1]->diskIdent->location = HostPath("ds1", FolderOfSize(size, false) + "/d2.zimg");
}

// Sets the group's id and the VM's id together, because a difference between them is an error of
// its own and would hide the answer about the folder. The size counts the resolved path, as
// LongestDbFolder does.
void PlaceVm(Tav::Replica::GroupSpec& s, const std::string& id, size_t size)
{
   s.id = id;
   Vm(s).virtualMachineIdent->id = id;
   Vm(s).virtualMachineIdent->location = HostPath("ds1", FolderOfSize(size));
}
// A long id that is still valid. Its row uses the same folder length as the one for "grp-1", which
// shows that the length of the id takes nothing from the room a folder has.
const std::string kLongId(63, 'g');

// One change to a valid spec and the answer it must bring. The code also tells the level that was
// at fault, and with it which enum the reason belongs to: 66 for the group, 67 for the VM and 65
// for a disk.
struct Case {
   const char* name;
   std::function<void(Tav::Replica::GroupSpec&)> change;
   int code; // 0: valid
   // The reason as a number, since the three levels have enums of their own. It is not looked at
   // when code is 0.
   int reason;
   // A part of the text is enough; null leaves the text unchecked.
   const char* comment; // in the error's text when given
};

// Limits come in pairs, the last value accepted and the first refused: an RPO of 1440 and 1441, or
// 250 and 251 incremental snapshots. A row that breaks two rules at once fixes which of them is
// reported.
const Case kCases[] = {
   {"valid", [](auto&) {}, 0, 0, nullptr},
   {"rpo 0", [](auto& s) { s.rpo = 0; }, 0, 0, nullptr},
   {"rpo 1440", [](auto& s) { s.rpo = 1440; }, 0, 0, nullptr},
   {"rpo 1441", [](auto& s) { s.rpo = 1441; }, 66, int(GroupReason::invalidRpo), "Invalid RPO 1441"},
   {"rpo -1", [](auto& s) { s.rpo = -1; }, 66, int(GroupReason::invalidRpo), "Invalid RPO -1"},
   {"bad group id", [](auto& s) { s.id = "bad/id"; }, 66, int(GroupReason::invalidGroupId), nullptr},
   {"no vm", [](auto& s) { s.vms->items.clear(); }, 66, int(GroupReason::invalidNumberOfVms),
    "Invalid number of VMs 0"},
   {"two vms", [](auto& s) { s.vms->items.push_back(s.vms->items.front()); }, 66, int(GroupReason::invalidNumberOfVms),
    "Invalid number of VMs 2"},
   {"max incremental 1", [](auto& s) { s.maxIncrementalSnapshots = 1; }, 0, 0, nullptr},
   {"max incremental 250", [](auto& s) { s.maxIncrementalSnapshots = 250; }, 0, 0, nullptr},
   {"max incremental 0", [](auto& s) { s.maxIncrementalSnapshots = 0; }, 66,
    int(GroupReason::invalidMaxIncrementalSnapshots), "incremental snapshots 0"},
   {"max incremental 251", [](auto& s) { s.maxIncrementalSnapshots = 251; }, 66,
    int(GroupReason::invalidMaxIncrementalSnapshots), "incremental snapshots 251"},
   {"max snapshots with a policy",
    [](auto& s) {
       // The policy is valid by itself, so the error can only come from giving both options.
       s.maxSnapshots = 5;
       s.retentionPolicy = Tiers(60, 4);
    },
    66, int(GroupReason::exclusiveOptions), "mutually exclusive"},
   {"bad retention tier", [](auto& s) { s.retentionPolicy = Tiers(60, 0); }, 66,
    int(GroupReason::invalidRetentionPolicy), "Invalid number of slots"},
   {"independent with autoPin false",
    [](auto& s) {
       // The provider is well formed, but the group lies on ds1, where a later row has such a
       // policy refused for its datastore. The autoPin error expected here therefore has to win
       // over that one.
       s.retentionPolicy = Independent("01234567-89ab-cdef-0123-456789abcdef");
       s.autoPin = false;
    },
    66, int(GroupReason::invalidRetentionPolicy), "mutually exclusive with autoPin"},
   {"independent provider 35 characters",
    [](auto& s) { s.retentionPolicy = Independent("01234567-89ab-cdef-0123-456789abcde"); }, 66,
    int(GroupReason::invalidRetentionPolicy), "Invalid providerUuid length"},
   {"independent provider not hex",
    [](auto& s) { s.retentionPolicy = Independent("01234567-89ab-cdef-0123-456789abcdeg"); }, 66,
    int(GroupReason::invalidRetentionPolicy), "Invalid providerUuid format"},
   {"independent off the distributed storage",
    [](auto& s) { s.retentionPolicy = Independent("01234567-89AB-cdef-0123-456789abcdef"); }, 66,
    int(GroupReason::invalidRetentionPolicy), "only applicable with Qarn XRA datastore"},
   {"vm id differs in case", [](auto& s) { Vm(s).virtualMachineIdent->id = "GRP-1"; }, 67,
    int(VmReason::invalidVirtualMachineId), "VM id is GRP-1"},
   {"vm location not a host path", [](auto& s) { Vm(s).virtualMachineIdent->location = nullptr; }, 67,
    int(VmReason::invalidPath), nullptr},
   {"duplicate disk id before its own checks",
    [](auto& s) {
       // This disk repeats the id d1 and also names a file without the disk extension. Code 67 and
       // not 65 is expected, so duplicates have to be found before a disk's own path is judged.
       auto d = Disk("d1", "grp-1/no-extension");
       Vm(s).replicatedDisks->items.push_back(d);
    },
    67, int(VmReason::duplicateDiskId), "Duplicate disk id d1"},
   {"bad disk id", [](auto& s) { Vm(s).replicatedDisks->items[1]->diskIdent->id = ""; }, 65,
    int(DiskReason::invalidDiskId), nullptr},
   {"disk file not a disk", [](auto& s) { Vm(s).replicatedDisks->items[1] = Disk("d2", "grp-1/d2.txt"); }, 65,
    int(DiskReason::invalidPath), nullptr},
   {"disk location not a host path", [](auto& s) { Vm(s).replicatedDisks->items[0]->diskIdent->location = nullptr; },
    65, int(DiskReason::invalidPath), nullptr},
   // Names from outside: a datastore this host lacks, and names the host
   // could never make, are refused before any file is written.
   {"vm on a datastore this host lacks", [](auto& s) { Vm(s).virtualMachineIdent->location = HostPath("ds9", "g"); },
    67, int(VmReason::invalidPath), "Datastore ds9 is not on this host"},
   {"disk on a datastore this host lacks",
    [](auto& s) { Vm(s).replicatedDisks->items[1]->diskIdent->location = HostPath("ds9", "grp-1/d2.zimg"); }, 65,
    int(DiskReason::invalidPath), "Datastore ds9 is not on this host"},
   {"vm path of 5000 characters",
    [](auto& s) { Vm(s).virtualMachineIdent->location = HostPath("ds1", std::string(5000, 'p')); }, 67,
    int(VmReason::invalidPath), "longer than"},
   {"disk path of 5000 characters",
    [](auto& s) {
       // 4995 characters and the five of ".zimg" make 5000. The extension is kept so that the
       // length is the only rule broken.
       Vm(s).replicatedDisks->items[1]->diskIdent->location = HostPath("ds1", std::string(4995, 'p') + ".zimg");
    },
    65, int(DiskReason::invalidPath), "longer than"},
   // A folder must leave room for the files the server keeps in it: the
   // database engine's path limit is far below the host's.
   {"vm folder the database engine opens the group's files in", [](auto& s) { PlaceVm(s, "grp-1", LongestDbFolder()); },
    0, 0, nullptr},
   {"vm folder a byte past what the database engine opens", [](auto& s) { PlaceVm(s, "grp-1", LongestDbFolder() + 1); },
    67, int(VmReason::invalidPath), "leaves no room for the group's files"},
   {"vm folder that holds the group's database but not an upgrade copy",
    [](auto& s) { PlaceVm(s, "grp-1", LongestDbFolder() - 5); }, 0, 0, nullptr},
   {"vm folder of a long id the database engine opens the group's files in",
    [](auto& s) { PlaceVm(s, kLongId, LongestDbFolder()); }, 0, 0, nullptr},
   {"vm folder leaving the group's files room under the host's limit", [](auto& s) { PlaceVm(s, "grp-1", 4095 - 30); },
    67, int(VmReason::invalidPath), "the engine opens no database path"},
   {"disk folder leaving room for its instances' files", [](auto& s) { PlaceDisk2(s, 4095 - 1 - kD2InstanceFile); }, 0,
    0, nullptr},
   {"disk folder a byte short of its instances' files", [](auto& s) { PlaceDisk2(s, 4095 - kD2InstanceFile); }, 65,
    int(DiskReason::invalidPath), "leaves no room for its instances' files"},
   {"datastore name of 256 characters",
    [](auto& s) { Vm(s).virtualMachineIdent->location = HostPath(std::string(256, 'd'), "g"); }, 67,
    int(VmReason::invalidPath), "longer than"},
   // Text that is not UTF-8, or holds characters XML cannot carry, would go
   // into every answer that names it.
   {"vm folder with a byte of no UTF-8 character",
    [](auto& s) { Vm(s).virtualMachineIdent->location = HostPath("ds1", "vmx-\xff"); }, 67, int(VmReason::invalidPath),
    "virtualMachineIdent.location.hostPathname is not UTF-8 text"},
   {"vm folder with a control character",
    [](auto& s) { Vm(s).virtualMachineIdent->location = HostPath("ds1", "vmx-\x01"); }, 67, int(VmReason::invalidPath),
    "is not UTF-8 text"},
   {"vm folder with a UTF-8 surrogate",
    [](auto& s) { Vm(s).virtualMachineIdent->location = HostPath("ds1", "vmx-\xed\xa0\x80"); }, 67,
    int(VmReason::invalidPath), "is not UTF-8 text"},
   {"vm folder with accented UTF-8",
    [](auto& s) { Vm(s).virtualMachineIdent->location = HostPath("ds1", "caf\xc3\xa9"); }, 0, 0, nullptr},
   {"disk file with a byte of no UTF-8 character",
    [](auto& s) { Vm(s).replicatedDisks->items[1]->diskIdent->location = HostPath("ds1", "grp-1/d\xc3.zimg"); }, 67,
    int(VmReason::invalidPath), "replicatedDisks[1].diskIdent.location.hostPathname is not UTF-8 text"},
};

// Reads the error's "reason" argument as the enum E. It gives -1 when there is none, and not 0, so
// that a missing reason is not taken for an enum's first value.
template <class E>
int ReasonOf(const TavError& err)
{
   auto r = err.GetPrimitiveArgument<E>("reason");
   return r ? int(*r) : -1;
}

// Folder ds1 is made before the rows run: the datastore check needs it, and FolderOfSize resolves
// it on disk while a row's change is applied.
TEST(ReplicaGroupSpecTest, ValidationTable)
{
   // The one datastore this host has.
   std::filesystem::create_directories(Path::VolumesRoot() + "ds1");
   for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      // A new spec for every row, since the changes write into the objects it is made of and would
      // otherwise carry over to the next row.
      Kernix::Ref<Tav::Replica::GroupSpec> spec = GoodSpec();
      c.change(*spec);
      TavError err = ValidateGroupSpec(spec.get());
      if (c.code == 0) {
         EXPECT_OK(err);
         continue;
      }
      // Everything below reads the error, so a bad spec that is accepted ends the whole test here
      // and the rows after it do not run.
      ASSERT_ERR(err);
      EXPECT_TAV_CODE(err, TavErrorClass::Tav, static_cast<TavErrorCode::ErrNum>(c.code));
      // The argument is read by its type, so the enum has to be picked from the code first. Any
      // code other than 66 and 67 is read as a disk's.
      int reason = c.code == 66   ? ReasonOf<GroupReason>(err)
                   : c.code == 67 ? ReasonOf<VmReason>(err)
                                  : ReasonOf<DiskReason>(err);
      EXPECT_EQ(reason, c.reason);
      EXPECT_TRUE(err.GetSpec().has_value());
      if (c.comment) {
         EXPECT_NE(err.Summarize().find(c.comment), std::string::npos) << err.Summarize();
      }
      // The boundary turns it into the fault of its level with that reason.
      Kernix::Ref<Zulat::MethodFault> fault = err.GetZulatFault();
      // Compared as a part of the type's name, so the namespace in front of it does not matter.
      const char* want = c.code == 66   ? "InvalidGroupSpec"
                         : c.code == 67 ? "InvalidVirtualMachineSpec"
                                        : "InvalidTavDiskSpec";
      EXPECT_NE(std::string(fault->_GetDataType()->GetName()).find(want), std::string::npos)
         << fault->_GetDataType()->GetName();
   }
}

// The old option counts one more than the slots it becomes: 5 snapshots give a tier of 4 slots
// with granularity 0. By the same rule 1 would leave no slots, which the table shows to be an
// invalid tier, and so it gives no policy at all.
TEST(ReplicaGroupSpecTest, MaxSnapshotsBecomeOneTier)
{
   // With neither a policy nor a count there is nothing to convert, and the result is null.
   Kernix::Optional<int32_t> none;
   EXPECT_FALSE(RetentionPolicyFromMaxSnapshots(nullptr, none));
   RetentionPolicyRef five = RetentionPolicyFromMaxSnapshots(nullptr, Kernix::Optional<int32_t>(5));
   ASSERT_TRUE(five);
   ASSERT_EQ(five->tiers->items.size(), 1u);
   EXPECT_EQ(five->tiers->items[0]->granularityMinutes, 0);
   EXPECT_EQ(five->tiers->items[0]->numSlots, 4);
   EXPECT_FALSE(RetentionPolicyFromMaxSnapshots(nullptr, Kernix::Optional<int32_t>(1)));
   // A policy that is already there wins over the count. The pointers are compared, so the very
   // same object must come back and not a copy.
   RetentionPolicyRef independent(Independent("01234567-89ab-cdef-0123-456789abcdef"));
   EXPECT_EQ(RetentionPolicyFromMaxSnapshots(independent, Kernix::Optional<int32_t>(5)).get(), independent.get());
}

} // namespace
} // namespace TavServer
