// tavd-bin as a replication target: a source host's session over a real TCP
// socket on loopback, from the handshake to a sealed instance in the group
// database, and the bytes read back from the replica disk through the disk
// layer. The group is made through the database and disk layers before the
// server starts, as the group objects make one, and loaded by the test's
// management service.
#include "tests/support/RawWireClient.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TestManagementService.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/WireFrames.h"

using namespace TavTest;
using namespace WireTest;

namespace {

const char* kGroup = "e2e-group-1";
constexpr uint64_t kDiskSize = 8 << 20;

// A free loopback port: bound once and released for tavd to take.

// The raw client with a receive deadline, so a server that does not answer
// fails the test instead of hanging it.
class RawClient {
public:
   explicit RawClient(int port)
      : _c(port, 20)
   {}

   void Send(const std::vector<uint8_t>& bytes) { ASSERT_TRUE(_c.Send(bytes.data(), bytes.size())); }
   bool Read(void* buf, size_t len) { return _c.Read(buf, len); }
   using Response = WireTest::Response;
   Response ReadResponse()
   {
      Response r;
      if (!Read(&r.header, sizeof(r.header))) {
         ADD_FAILURE() << "no response";
         return r;
      }
      r.body.resize(r.header.length);
      if (r.header.length != 0 && !Read(r.body.data(), r.body.size())) {
         ADD_FAILURE() << "short response";
      }
      return r;
   }
   bool Closed() { return _c.Closed(); }
   // Handshake and session set-up; the session id.
   uint64_t Session(uint64_t sessionId, uint32_t* result = nullptr)
   {
      Send(Handshake());
      TavWireHandshakeResponse hs{};
      EXPECT_TRUE(Read(&hs, sizeof(hs)));
      EXPECT_EQ(hs.result, 0u);
      Send(Frame(TAV_WIRE_PROTOCOL_INIT_SESSION, 1, sessionId, InitSessionBody(kGroup)));
      auto r = ReadResponse();
      if (result != nullptr) {
         *result = r.header.code;
      } else {
         EXPECT_EQ(r.header.code, 0u) << r.Message();
         EXPECT_EQ(r.body.size(), 40u + 112u);
      }
      return r.header.sessionId;
   }

private:
   RawWireClient _c;
};

class WireE2E : public ::testing::Test {
protected:
   void SetUp() override
   {
      _group = std::make_unique<TempGroup>(_host, "ds1", kGroup, std::vector<TempGroup::Disk>{{"disk-a", kDiskSize}});
      // Direct mode: the plain data-path port takes connections itself
      // rather than through the host's tunnel socket.
      _host.SetConfig("tavd/datapathTunnelEnabled", "false");
   }

   std::unique_ptr<TavdProcess> StartTavd(int port)
   {
      auto tavd = std::make_unique<TavdProcess>(_host, std::vector<std::string>{"--mdvport", std::to_string(port)});
      EXPECT_TRUE(tavd->WaitForLog("Start-up complete.")) << tavd->Stderr();
      EXPECT_EQ(_mgmt.Serve(*tavd, *_group), "") << tavd->Stderr();
      return tavd;
   }

   std::string Disk(uint64_t offset, size_t len) const
   {
      std::vector<uint8_t> bytes = _group->ReadDisk("disk-a", offset, static_cast<uint32_t>(len));
      return std::string(bytes.begin(), bytes.end());
   }

   TempHostLayout _host;
   TestManagementService _mgmt{_host};
   std::unique_ptr<TempGroup> _group;
};

std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST_F(WireE2E, DeltaSessionSealsAnInstance)
{
   const int port = FreeLocalPort();
   auto tavd = StartTavd(port);
   RawClient c(port);
   const uint64_t sid = c.Session(0);
   ASSERT_EQ(sid, 1u);

   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 2, sid, ReplicaStartBody("hourly", 1, {"disk-a"})));
   auto start = c.ReadResponse();
   ASSERT_EQ(start.header.code, 0u) << start.Message();

   // Many updates in flight at once, half of them compressed; then batches.
   std::vector<uint8_t> stream;
   const uint32_t kUpdates = 200;
   for (uint32_t i = 0; i < kUpdates; ++i) {
      auto f = Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 100 + i, sid,
                     UpdateBody("disk-a", uint64_t{i} * 8192, Pattern(8192, uint8_t(i)), i % 2 == 1));
      stream.insert(stream.end(), f.begin(), f.end());
   }
   const uint32_t kBatches = 8;
   const uint64_t batchBase = 4 << 20;
   for (uint32_t b = 0; b < kBatches; ++b) {
      std::vector<Extent> ex;
      for (uint32_t e = 0; e < 64; ++e) {
         ex.push_back({batchBase + (uint64_t{b} * 64 + e) * 4096, Pattern(1024, uint8_t(b * 64 + e))});
      }
      auto f = Frame(TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE, 1000 + b, sid, BatchBody("disk-a", ex, b % 2 == 1));
      stream.insert(stream.end(), f.begin(), f.end());
   }
   std::thread writer([&] { c.Send(stream); });
   std::set<uint32_t> answered;
   for (uint32_t i = 0; i < kUpdates + kBatches; ++i) {
      auto r = c.ReadResponse();
      EXPECT_EQ(r.header.code, 0u) << r.Message();
      answered.insert(r.header.commandId);
   }
   writer.join();
   EXPECT_EQ(answered.size(), kUpdates + kBatches);

   // A start older than the one in progress is refused as stale (result 5)
   // and leaves it alone.
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 4, sid, ReplicaStartBody("older", 0, {"disk-a"})));
   EXPECT_EQ(c.ReadResponse().header.code, 5u);

   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, 3, sid, SnapshotBody("disk-a")));
   auto snap = c.ReadResponse();
   ASSERT_EQ(snap.header.code, 0u) << snap.Message();

   ExpectCleanStop(*tavd);

   // The group database holds one complete instance and no current one.
   const DbGroupInfo row = _group->GroupRow();
   EXPECT_FALSE(row.currentInstanceKey.Valid());
   EXPECT_EQ(row.currentDisksRemaining, 0);
   EXPECT_FALSE(row.instanceAborted);
   EXPECT_EQ(row.instanceSeq, 1);
   EXPECT_EQ(row.sessionID, 1);
   const auto instances = _group->Instances();
   ASSERT_EQ(instances.size(), 1u);
   EXPECT_EQ(instances[0].instanceLabel, "hourly");
   EXPECT_TRUE(instances[0].completionTime.IsSet());
   // The disk's writes were sealed into a redo log of that instance, with a
   // new one on top for the next.
   const auto chain = _group->DiskInstances("disk-a");
   ASSERT_EQ(chain.size(), 2u);
   EXPECT_TRUE(chain[0].isComplete);
   EXPECT_EQ(chain[0].groupInstanceKey, instances[0].groupInstanceKey);
   EXPECT_FALSE(chain[1].isComplete);

   // The replica reads back exactly what was sent, plain and compressed,
   // single and batched; what was never written reads as zeros.
   for (uint32_t i : {0u, 1u, 77u, 150u, kUpdates - 1}) {
      EXPECT_EQ(Disk(uint64_t{i} * 8192, 8192), Text(Pattern(8192, uint8_t(i)))) << i;
   }
   for (uint32_t k : {0u, 65u, 200u, kBatches * 64 - 1}) {
      EXPECT_EQ(Disk(batchBase + uint64_t{k} * 4096, 1024), Text(Pattern(1024, uint8_t(k)))) << k;
      EXPECT_EQ(Disk(batchBase + uint64_t{k} * 4096 + 1024, 3072), std::string(3072, '\0')) << k;
   }
}

// A disk whose full sync began and was cut off (after 4 of its 32 updates)
// holds only part of the source's data: a REPLICA_START is refused with
// "Disk needs full sync" until a full sync completes, also after a kill. A
// full sync with a refused write cannot complete either.
TEST_F(WireE2E, AFullSyncCutShortIsNeededAgainBeforeAnyInstance)
{
   constexpr uint32_t kChunk = 64 << 10;
   const auto fullSyncStart = [] {
      TavWireFullSyncStartRequest r{};
      TavWire::FillIdField(r.diskId, sizeof(r.diskId), "disk-a");
      std::vector<uint8_t> out;
      Append(out, r);
      return out;
   };
   const auto fullSyncComplete = [] {
      TavWireFullSyncCompleteRequest r{};
      TavWire::FillIdField(r.diskId, sizeof(r.diskId), "disk-a");
      r.bytesTransferred = 32 * kChunk;
      std::vector<uint8_t> out;
      Append(out, r);
      return out;
   };
   // Updates first..last (64 KiB each) over the session; all acknowledged.
   const auto send = [&](RawClient& c, uint64_t sid, uint32_t first, uint32_t last, uint32_t& cmd) {
      for (uint32_t i = first; i <= last; ++i) {
         c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, cmd++, sid,
                      UpdateBody("disk-a", uint64_t{i} * kChunk, Pattern(kChunk, uint8_t(i + 1)))));
         auto r = c.ReadResponse();
         ASSERT_EQ(r.header.code, 0u) << r.Message();
      }
   };
   const auto startCode = [&](RawClient& c, uint64_t sid, uint32_t& cmd, uint64_t seq) {
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, cmd++, sid, ReplicaStartBody("pit", seq, {"disk-a"})));
      auto r = c.ReadResponse();
      return std::make_pair(r.header.code, r.Message());
   };
   int port = FreeLocalPort();
   auto tavd = StartTavd(port);
   uint32_t cmd = 2;
   {
      RawClient c(port);
      const uint64_t sid = c.Session(0);
      c.Send(Frame(TAV_WIRE_PROTOCOL_FULL_SYNC_START, cmd++, sid, fullSyncStart()));
      ASSERT_EQ(c.ReadResponse().header.code, 0u);
      ASSERT_NO_FATAL_FAILURE(send(c, sid, 0, 3, cmd));
   }
   {
      RawClient c(port);
      const uint64_t sid = c.Session(0);
      const auto [code, message] = startCode(c, sid, cmd, 1);
      EXPECT_NE(code, 0u) << "an instance over 28 chunks never sent";
      EXPECT_NE(message.find("Disk needs full sync"), std::string::npos) << message;
   }
   tavd->Signal(SIGKILL);
   tavd->Wait();
   port = FreeLocalPort();
   tavd = StartTavd(port);
   {
      RawClient c(port);
      const uint64_t sid = c.Session(0);
      const auto [code, message] = startCode(c, sid, cmd, 1);
      EXPECT_NE(code, 0u) << "refused after a kill too";
      EXPECT_NE(message.find("Disk needs full sync"), std::string::npos) << message;

      // A full sync whose write is refused (beyond the disk's end here) is
      // not completed by its FULL_SYNC_COMPLETE.
      c.Send(Frame(TAV_WIRE_PROTOCOL_FULL_SYNC_START, cmd++, sid, fullSyncStart()));
      ASSERT_EQ(c.ReadResponse().header.code, 0u);
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, cmd++, sid,
                   UpdateBody("disk-a", kDiskSize - 4096, Pattern(2 * 4096, 9))));
      EXPECT_NE(c.ReadResponse().header.code, 0u);
      c.Send(Frame(TAV_WIRE_PROTOCOL_FULL_SYNC_COMPLETE, cmd++, sid, fullSyncComplete()));
      EXPECT_NE(c.ReadResponse().header.code, 0u);
      EXPECT_NE(startCode(c, sid, cmd, 1).first, 0u);

      // The full sync run again, whole: the instance is taken and reads
      // back what was sent.
      c.Send(Frame(TAV_WIRE_PROTOCOL_FULL_SYNC_START, cmd++, sid, fullSyncStart()));
      ASSERT_EQ(c.ReadResponse().header.code, 0u);
      ASSERT_NO_FATAL_FAILURE(send(c, sid, 0, 31, cmd));
      c.Send(Frame(TAV_WIRE_PROTOCOL_FULL_SYNC_COMPLETE, cmd++, sid, fullSyncComplete()));
      auto done = c.ReadResponse();
      ASSERT_EQ(done.header.code, 0u) << done.Message();
      const auto [code2, message2] = startCode(c, sid, cmd, 1);
      ASSERT_EQ(code2, 0u) << message2;
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, cmd++, sid, SnapshotBody("disk-a")));
      auto snap = c.ReadResponse();
      ASSERT_EQ(snap.header.code, 0u) << snap.Message();
   }
   ExpectCleanStop(*tavd);
   ASSERT_EQ(_group->Instances().size(), 1u);
   for (uint32_t i : {0u, 4u, 31u}) {
      EXPECT_EQ(Disk(uint64_t{i} * kChunk, kChunk), Text(Pattern(kChunk, uint8_t(i + 1)))) << i;
   }
}

TEST_F(WireE2E, BadChecksumIsAnsweredAndTheSessionGoesOn)
{
   const int port = FreeLocalPort();
   auto tavd = StartTavd(port);
   RawClient c(port);
   const uint64_t sid = c.Session(0);
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 2, sid, ReplicaStartBody("daily", 1, {"disk-a"})));
   ASSERT_EQ(c.ReadResponse().header.code, 0u);
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 3, sid, UpdateBody("disk-a", 0, Pattern(4096, 1)), true, 1));
   auto bad = c.ReadResponse();
   EXPECT_EQ(bad.header.code, 9u);
   EXPECT_EQ(bad.header.commandId, 3u);
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 4, sid, UpdateBody("disk-a", 0, Pattern(4096, 2))));
   EXPECT_EQ(c.ReadResponse().header.code, 0u);
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, 5, sid, SnapshotBody("disk-a")));
   EXPECT_EQ(c.ReadResponse().header.code, 0u);
   tavd->Signal(SIGTERM);
   ASSERT_TRUE(tavd->Wait().has_value());
   // Only the good write reached the disk.
   EXPECT_EQ(Disk(0, 4096), Text(Pattern(4096, 2)));
}

TEST_F(WireE2E, ConfigurationFileAndDiskCompleteTheInstanceTogether)
{
   const int port = FreeLocalPort();
   auto tavd = StartTavd(port);
   RawClient c(port);
   const uint64_t sid = c.Session(0);
   auto start = ReplicaStartBody("with-file", 1, {"disk-a"});
   auto* rec = reinterpret_cast<TavWireReplicaStartRequest*>(start.data());
   rec->numFiles = 1;
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 2, sid, start));
   ASSERT_EQ(c.ReadResponse().header.code, 0u);
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 3, sid, UpdateBody("disk-a", 8192, Pattern(4096, 5))));
   ASSERT_EQ(c.ReadResponse().header.code, 0u);
   const std::string text = "displayName = \"vm\"\n";
   c.Send(Frame(TAV_WIRE_PROTOCOL_TRANSFER_FILE, 5, sid, TransferFileBody(1, "vm.qcf", text)));
   auto r = c.ReadResponse();
   ASSERT_EQ(r.header.code, 0u) << r.Message();
   // The file is in, the disk is still awaited.
   EXPECT_TRUE(_group->GroupRow().currentInstanceKey.Valid());
   EXPECT_EQ(_group->GroupRow().currentFilesRemaining, 0);
   c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, 4, sid, SnapshotBody("disk-a")));
   ASSERT_EQ(c.ReadResponse().header.code, 0u);

   tavd->Signal(SIGTERM);
   ASSERT_TRUE(tavd->Wait().has_value());
   EXPECT_FALSE(_group->GroupRow().currentInstanceKey.Valid());
   const auto instances = _group->Instances();
   ASSERT_EQ(instances.size(), 1u);
   EXPECT_TRUE(instances[0].completionTime.IsSet());
   const auto files = _group->InstanceFiles(instances[0].groupInstanceKey);
   ASSERT_EQ(files.size(), 1u);
   EXPECT_EQ(files[0].identifier, "vm.qcf");
   EXPECT_TRUE(files[0].isComplete);
   EXPECT_EQ(files[0].sizeBytes, static_cast<int64_t>(text.size()));
   EXPECT_EQ(Disk(8192, 4096), Text(Pattern(4096, 5)));
}

TEST_F(WireE2E, AGroupMadeAfterStartUpIsServedOnceLoaded)
{
   const int port = FreeLocalPort();
   auto tavd = StartTavd(port);
   TempGroup later(_host, "ds2", "e2e-group-later", std::vector<TempGroup::Disk>{{"disk-b", kDiskSize}});
   TavWireHandshakeResponse hs{};
   // Lying unowned on a datastore, it is nobody's yet: refused, and the
   // connection closes.
   RawClient early(port);
   early.Send(Handshake());
   ASSERT_TRUE(early.Read(&hs, sizeof(hs)));
   early.Send(Frame(TAV_WIRE_PROTOCOL_INIT_SESSION, 1, 0, InitSessionBody("e2e-group-later")));
   EXPECT_NE(early.ReadResponse().header.code, 0u);
   EXPECT_TRUE(early.Closed());
   EXPECT_EQ(later.MappingOwner(), "");

   ASSERT_EQ(_mgmt.LoadGroup(*tavd, later), "") << tavd->Stderr();
   EXPECT_NE(later.MappingOwner(), "");
   RawClient c(port);
   c.Send(Handshake());
   ASSERT_TRUE(c.Read(&hs, sizeof(hs)));
   c.Send(Frame(TAV_WIRE_PROTOCOL_INIT_SESSION, 1, 0, InitSessionBody("e2e-group-later")));
   auto r = c.ReadResponse();
   ASSERT_EQ(r.header.code, 0u) << r.Message();
   EXPECT_EQ(r.header.sessionId, 1u);
   EXPECT_EQ(later.GroupRow().sessionID, 1);

   // A group nobody made is refused too.
   RawClient none(port);
   none.Send(Handshake());
   ASSERT_TRUE(none.Read(&hs, sizeof(hs)));
   none.Send(Frame(TAV_WIRE_PROTOCOL_INIT_SESSION, 1, 0, InitSessionBody("no-such-group")));
   EXPECT_NE(none.ReadResponse().header.code, 0u);
   EXPECT_TRUE(none.Closed());
}

TEST_F(WireE2E, SessionIdSurvivesARestartAndStaleClientsAreRefused)
{
   const int port = FreeLocalPort();
   {
      auto tavd = StartTavd(port);
      RawClient c(port);
      EXPECT_EQ(c.Session(0), 1u);
      tavd->Signal(SIGTERM);
      EXPECT_TRUE(tavd->Wait().has_value());
   }
   const int port2 = FreeLocalPort();
   auto tavd = StartTavd(port2);
   RawClient again(port2);
   EXPECT_EQ(again.Session(1), 1u); // the stored id is honoured
   RawClient newer(port2);
   EXPECT_EQ(newer.Session(0), 2u); // a new session moves on
   EXPECT_EQ(_group->GroupRow().sessionID, 2);
   // The older connection's requests are now refused with result 11.
   again.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 5, 1, ReplicaStartBody("x", 1, {"disk-a"})));
   EXPECT_EQ(again.ReadResponse().header.code, 11u);

   RawClient stale(port2);
   uint32_t result = 0;
   stale.Session(1, &result);
   EXPECT_EQ(result, 11u);
   EXPECT_TRUE(stale.Closed());

   // Frames that close without an answer leave the server serving others.
   RawClient bad(port2);
   bad.Send(Handshake());
   TavWireHandshakeResponse hs{};
   ASSERT_TRUE(bad.Read(&hs, sizeof(hs)));
   TavWireHeader h{};
   h.length = 132097;
   h.code = TAV_WIRE_PROTOCOL_GET_SERVER_STATE;
   std::vector<uint8_t> f;
   Append(f, h);
   bad.Send(f);
   EXPECT_TRUE(bad.Closed());
   newer.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 6, 2, ReplicaStartBody("y", 2, {"disk-a"})));
   EXPECT_EQ(newer.ReadResponse().header.code, 0u);
}

// Checksum and allocation queries take their range and count from the
// peer: a range off the disk, or a count whose answer could not be sent, is
// refused before the server sets memory aside for it, and in-range queries
// on the same connection are still answered.
TEST_F(WireE2E, OutOfRangeChecksumAndAllocationQueriesCostNoMemory)
{
   // A new-born disk answers allocation queries without reading the disk.
   _host.SetConfig("tavd/optimizeInitialSync", "false");
   const int port = FreeLocalPort();
   auto tavd = StartTavd(port);
   RawClient c(port);
   const uint64_t sid = c.Session(0);
   const uint64_t before = tavd->ResidentBytes();
   ASSERT_GT(before, 0u);

   struct Case {
      const char* name;
      uint32_t command;
      uint64_t offset;
      uint32_t chunkSize;
      uint32_t numChunks;
      const char* message; // part of the error text; empty when answered
      size_t replyBytes;
   };
   const Case cases[] = {
      {"allocation, every chunk a 32-bit count can name", TAV_WIRE_PROTOCOL_REPLICA_GET_ALLOCATED, 0, 512, 0xFFFFFFFFu,
       "Unable to allocate bit vector", 0},
      {"allocation, whole disk in 512-byte chunks", TAV_WIRE_PROTOCOL_REPLICA_GET_ALLOCATED, 0, 512, kDiskSize / 512,
       "", kDiskSize / 512 / 8},
      {"allocation, at the disk's end", TAV_WIRE_PROTOCOL_REPLICA_GET_ALLOCATED, kDiskSize, 512, 1,
       "Offset too large for disk", 0},
      {"allocation, a chunk past the end", TAV_WIRE_PROTOCOL_REPLICA_GET_ALLOCATED, 0, 1 << 20, 9,
       "Operation length over the length of the disk", 0},
      {"allocation, less than a chunk past the end", TAV_WIRE_PROTOCOL_REPLICA_GET_ALLOCATED, 6 << 20, 3 << 20, 1, "",
       1},
      {"checksum, every chunk a 32-bit count can name", TAV_WIRE_PROTOCOL_REPLICA_CHECKSUM, 0, 512, 0xFFFFFFFFu,
       "Operation length over the length of the disk", 0},
      {"checksum, whole disk at once in 512-byte chunks", TAV_WIRE_PROTOCOL_REPLICA_CHECKSUM, 0, 512, kDiskSize / 512,
       "", kDiskSize / 512 * 16},
      {"checksum, at the disk's end", TAV_WIRE_PROTOCOL_REPLICA_CHECKSUM, kDiskSize, 4096, 1,
       "Offset too large for disk", 0},
      {"checksum, a count whose product wraps in 32 bits", TAV_WIRE_PROTOCOL_REPLICA_CHECKSUM, 0, 1 << 16, 1u << 16,
       "Operation length over the length of the disk", 0},
      {"checksum, 128 KiB chunks", TAV_WIRE_PROTOCOL_REPLICA_CHECKSUM, 0, 128 << 10, 64, "", 64 * 16},
   };
   uint32_t id = 10;
   for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      const auto body = k.command == TAV_WIRE_PROTOCOL_REPLICA_CHECKSUM
                           ? ChecksumBody("disk-a", k.offset, k.chunkSize, k.numChunks)
                           : GetAllocatedBody("disk-a", k.offset, k.chunkSize, k.numChunks);
      c.Send(Frame(k.command, ++id, sid, body));
      auto r = c.ReadResponse();
      EXPECT_EQ(r.header.commandId, id);
      if (*k.message == '\0') {
         EXPECT_EQ(r.header.code, 0u) << r.Message();
         EXPECT_EQ(r.body.size(), k.replyBytes);
      } else {
         EXPECT_NE(r.header.code, 0u);
         EXPECT_NE(r.Message().find(k.message), std::string::npos) << r.Message();
      }
   }
   // The refused queries set nothing aside: what the answered ones needed is
   // far below this bound.
   const uint64_t after = tavd->ResidentBytes();
   EXPECT_LT(after, before + (64u << 20)) << before << " -> " << after;
}

// Connections that wait hold little: no read buffer and no pool chunks are
// set aside before their requests need them. The bound is generous (a few
// times what one costs); one that set its buffers aside up front costs
// well over 100 KiB.
TEST_F(WireE2E, IdleConnectionsHoldLittleMemory)
{
   const int port = FreeLocalPort();
   auto tavd = StartTavd(port);
   RawClient warm(port);
   warm.Send(Handshake());
   TavWireHandshakeResponse hs{};
   ASSERT_TRUE(warm.Read(&hs, sizeof(hs)));
   const uint64_t before = tavd->ResidentBytes();
   constexpr size_t kConnections = 300;
   std::vector<std::unique_ptr<RawClient>> clients;
   for (size_t i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<RawClient>(port));
      clients.back()->Send(Handshake());
   }
   for (auto& c : clients) {
      ASSERT_TRUE(c->Read(&hs, sizeof(hs)));
      EXPECT_EQ(hs.result, 0u);
   }
   const uint64_t after = tavd->ResidentBytes();
   const double perConnection = (static_cast<double>(after) - static_cast<double>(before)) / kConnections;
   EXPECT_LT(perConnection, 48.0 * 1024) << before << " -> " << after;
}

// A connection that never finishes its handshake is closed by the read
// deadline (mdvAsyncReadTimeoutSec, shortened here to 2 s): silent from the
// start, or stopping half-way through the 16 bytes.
TEST_F(WireE2E, ASilentConnectionIsClosedByTheReadDeadline)
{
   _host.SetConfig("tavd/mdvAsyncReadTimeoutSec", "2");
   const int port = FreeLocalPort();
   auto tavd = StartTavd(port);
   RawWireClient silent(port, 60);
   RawWireClient half(port, 60);
   const std::vector<uint8_t> handshake = Handshake();
   ASSERT_TRUE(half.Send(handshake.data(), handshake.size() / 2));
   const auto start = std::chrono::steady_clock::now();
   EXPECT_TRUE(silent.Closed());
   EXPECT_TRUE(half.Closed());
   const auto waited = std::chrono::steady_clock::now() - start;
   EXPECT_GE(waited, std::chrono::milliseconds(1500));
   EXPECT_LT(waited, std::chrono::seconds(30));
   // The server goes on taking connections.
   RawClient next(port);
   next.Send(Handshake());
   TavWireHandshakeResponse hs{};
   ASSERT_TRUE(next.Read(&hs, sizeof(hs)));
   EXPECT_EQ(hs.result, 0u);
}

} // namespace
