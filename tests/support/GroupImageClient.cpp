/*
 * Drives a replication group from both ends for a test. SendInstanceWithConfig plays the source
 * and sends an instance frame by frame, GroupImageClient turns image operations into SOAP calls on
 * the group's object, and the disk-file functions read or change the files an image is made of.
 * Create, Revert and CancelPromote pass their answer straight to WaitTask, while Promote hands
 * back the raw answer so the test can still watch or cancel the task. Problems are recorded as
 * gtest failures instead of being thrown, so callers go on running and must check what they get
 * back.
 */
#include "tests/support/GroupImageClient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/parvlib/ParvLib.h"
#include "platform/zulat/Primitive.h"
#include "tests/support/ParvLibSync.h"

namespace TavTest {

namespace {

enum class Op { Read, Write, Unmap };

// Opens, makes one request and closes again, so no handle outlives a call. Offset and length are
// bytes and must be whole sectors, since the divisions below drop any remainder. When data is
// given it must hold at least length bytes.
std::vector<uint8_t> DiskFileIo(const std::string& path, uint64_t offset, uint32_t length, Op op,
                                const std::vector<uint8_t>* data)
{
   std::vector<uint8_t> out;
   ParvLibHandle h = nullptr;
   if (ParvLib_Open(path.c_str(), op == Op::Read ? PARVLIB_OPEN_READ_ONLY : 0, &h) != PARVLIB_SUCCESS) {
      ADD_FAILURE() << "cannot open " << path;
      return out;
   }
   // The request works on an aligned buffer of its own, because a vector's storage promises no
   // such alignment.
   void* buf = std::aligned_alloc(4096, length);
   if (data)
      std::memcpy(buf, data->data(), length);
   const uint64_t start = offset / PARVLIB_SECTOR_SIZE, count = length / PARVLIB_SECTOR_SIZE;
   // ParvLibWait supplies the callback and context that these calls complete through. The buffer
   // must stay valid until it returns, so the free comes after it.
   const ParvLibError st = ParvLibWait([&](ParvLibCompletionFn cb, void* ctx) {
      return op == Op::Read    ? ParvLib_Read(h, start, count, buf, cb, ctx)
             : op == Op::Write ? ParvLib_Write(h, start, count, buf, cb, ctx)
                               : ParvLib_Unmap(h, start, count, 0, 0, cb, ctx);
   });
   // Only a successful read fills out; an empty vector is therefore what a caller sees after a
   // failed one.
   if (st == PARVLIB_SUCCESS && op == Op::Read)
      out.assign(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + length);
   else if (st != PARVLIB_SUCCESS)
      ADD_FAILURE() << "cannot reach " << path << ": " << ParvLib_Err2String(st);
   std::free(buf);
   if (ParvLib_Close(h) != PARVLIB_SUCCESS)
      ADD_FAILURE() << "cannot close " << path;
   return out;
}

Tav::Replica::HostFilePathLocation* MakeLocation(const std::string& ds, const std::string& rel)
{
   // The datastore goes in as the caller names it, and ImageDiskPath later uses the same field as
   // a folder name. The caller must put the bare pointer into a Ref.
   auto* l = new Tav::Replica::HostFilePathLocation();
   l->hostDatastoreUUID = ds;
   l->hostPathname = rel;
   return l;
}

} // namespace

// Each frame is answered before the next is sent, in the order start, blocks, configuration file,
// one snapshot per disk. The counter cmd is advanced for the caller, so a session can go on
// without reusing a number: with one disk and one block, cmd 10 uses 10 to 13 and comes back as
// 14. A refused frame ends only this function, as a fatal gtest failure.
void SendInstanceWithConfig(WireSessionClient& c, uint64_t sid, uint32_t& cmd, const std::string& label, uint32_t seq,
                            const std::vector<std::string>& diskIds, const std::vector<InstanceBlock>& blocks)
{
   using namespace WireTest;
   auto start = ReplicaStartBody(label, seq, diskIds);
   // Announces the single file sent further down; the two must agree if more files are added.
   reinterpret_cast<TavWireReplicaStartRequest*>(start.data())->numFiles = 1;
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, cmd++, sid, start));
   auto started = c.Read();
   ASSERT_EQ(started.header.code, 0u) << started.Message();
   for (const InstanceBlock& b : blocks) {
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, cmd++, sid, UpdateBody(b.diskId, b.offset, b.bytes)));
      auto updated = c.Read();
      ASSERT_EQ(updated.header.code, 0u) << updated.Message();
   }
   std::string text = "displayName = \"vm " + label + "\"\n";
   // The position in diskIds becomes the slot: "disk-a" at index 0 gives scsi0:0.fileName =
   // "/protected/disk-a.kdisk" and scsi0:0.tav_filter.rdid = "disk-a".
   for (size_t i = 0; i < diskIds.size(); ++i) {
      const std::string slot = "scsi0:" + std::to_string(i);
      text += slot + ".fileName = \"/protected/" + diskIds[i] + ".kdisk\"\n" + slot + ".tav_filter.rdid = \"" +
              diskIds[i] + "\"\n";
   }
   c.Send(Frame(TAV_WIRE_PROTOCOL_TRANSFER_FILE, cmd++, sid, TransferFileBody(seq, "vm.qcf", text)));
   auto sent = c.Read();
   ASSERT_EQ(sent.header.code, 0u) << sent.Message();
   for (const std::string& d : diskIds) {
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, cmd++, sid, SnapshotBody(d)));
      auto snap = c.Read();
      ASSERT_EQ(snap.header.code, 0u) << snap.Message();
   }
}

std::vector<uint8_t> ReadDiskFile(const std::string& path, uint64_t offset, uint32_t length)
{
   return DiskFileIo(path, offset, length, Op::Read, nullptr);
}
void WriteDiskFile(const std::string& path, uint64_t offset, const std::vector<uint8_t>& data)
{
   DiskFileIo(path, offset, static_cast<uint32_t>(data.size()), Op::Write, &data);
}
void UnmapDiskFile(const std::string& path, uint64_t offset, uint32_t length)
{
   DiskFileIo(path, offset, length, Op::Unmap, nullptr);
}

SoapTestClient::Answer GroupImageClient::Call(const char* method, Zulat::ArgVector args)
{
   return _client.Call<Tav::Replica::ReplicationGroup>(_moId, method, std::move(args));
}

// An answer without a task gives null and no test failure, unlike WaitTask, which records one
// together with the fault.
Kernix::Ref<Tav::Replica::TaskInfo> GroupImageClient::TaskNow(const SoapTestClient::Answer& a)
{
   auto* task = dynamic_cast<Zulat::MoRef*>(a.result.get());
   return task ? _client.TaskNow(task->GetId()) : Kernix::Ref<Tav::Replica::TaskInfo>();
}

Kernix::Ref<Tav::Replica::TaskInfo> GroupImageClient::WaitTask(const SoapTestClient::Answer& a)
{
   EXPECT_TRUE(dynamic_cast<Zulat::MoRef*>(a.result.get())) << a.fault;
   return _client.WaitTask(a);
}

// The result is an array with one entry. Returning a new Ref made from out.get() relies on the
// count living in the object, so the array survives when out goes away.
Kernix::Ref<Zulat::Any> GroupImageClient::Locations(const std::string& ds, const std::string& dir) const
{
   Kernix::Ref<Zulat::DataArray<Tav::Replica::IdentSpec>> out(new Zulat::DataArray<Tav::Replica::IdentSpec>());
   Kernix::Ref<Tav::Replica::IdentSpec> spec(new Tav::Replica::IdentSpec());
   spec->id = _groupId;
   spec->location = Kernix::Ref<Tav::Replica::Location>(MakeLocation(ds, dir));
   out->items.emplace_back(spec);
   return Kernix::Ref<Zulat::Any>(out.get());
}

Kernix::Ref<Tav::Replica::TaskInfo> GroupImageClient::CreateTestBubble(const std::string& instance,
                                                                       const std::string& ds, const std::string& dir)
{
   return WaitTask(Call("createTestBubbleImage", {Zulat::Box::Of(instance), Zulat::Box::Of(false), Locations(ds, dir),
                                                  Zulat::Box::Of(false), Zulat::Box::Of(false), nullptr}));
}

// Passes null for the instance, where CreateTestBubble passes a boxed string even when it is
// empty.
Kernix::Ref<Tav::Replica::TaskInfo> GroupImageClient::CreateFailover(const std::string& ds, const std::string& dir)
{
   return WaitTask(Call("createFailoverImage", {nullptr, Zulat::Box::Of(false), Locations(ds, dir),
                                                Zulat::Box::Of(false), Zulat::Box::Of(false), nullptr}));
}

// A fault is recorded as a failure, but a result that is absent or of another type just gives
// null, so callers test the Ref.
Kernix::Ref<Tav::Replica::GroupImageInfo> GroupImageClient::ActiveInfo()
{
   SoapTestClient::Answer a = Call("activeImageInfo");
   EXPECT_EQ(a.fault, "");
   return Kernix::Ref<Tav::Replica::GroupImageInfo>(dynamic_cast<Tav::Replica::GroupImageInfo*>(a.result.get()));
}

// The image is looked up at the moment of the call, so no reference from an earlier image can be
// reverted by mistake.
Kernix::Ref<Tav::Replica::TaskInfo> GroupImageClient::Revert()
{
   SoapTestClient::Answer active = Call("activeImage");
   EXPECT_EQ(active.fault, "");
   return WaitTask(Call("revertImage", {active.result, nullptr}));
}

Kernix::Ref<Tav::Replica::TaskInfo> GroupImageClient::CancelPromote() { return WaitTask(Call("cancelPromote")); }

// "no task" keeps a missing task apart from "", which means that the cancel call brought no fault.
std::string GroupImageClient::CancelTask(const SoapTestClient::Answer& a)
{
   auto* task = dynamic_cast<Zulat::MoRef*>(a.result.get());
   return task ? _client.Call<Tav::Replica::Task>(task->GetId(), "cancel").fault : std::string("no task");
}

SoapTestClient::Answer GroupImageClient::Promote()
{
   SoapTestClient::Answer active = Call("activeImage");
   EXPECT_EQ(active.fault, "");
   return Call("promoteImage", {active.result});
}

// Looks at the first machine only. A location of another type gives an empty string; otherwise
// datastore "ds1" and pathname "fo/a" give /kvol/volumes/ds1/fo/a under the test's host root.
std::string GroupImageClient::ImageDiskPath(const Tav::Replica::GroupImageInfo& info, size_t i) const
{
   auto* loc = dynamic_cast<Tav::Replica::HostFilePathLocation*>(
      info.virtualMachines->items.at(0)->disks->items.at(i)->diskIdent->location.get());
   return loc ? _host.Path("/kvol/volumes/" + loc->hostDatastoreUUID + "/" + loc->hostPathname) : std::string();
}

} // namespace TavTest
