// The wire format, the pipeline and the command executor against a scripted
// in-memory server.
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/helpers/Mirl.h"
#include "platform/helpers/Sovo32.h"
#include "wireclient/TavWireCommandExecutor.h"
#include "wireclient/test/FakeWireServer.h"
#include "wireclient/test/TestSupport.h"
#include "tests/support/TavTestSupport.h"

using Kernix::Ref;

namespace {

constexpr uint16_t kPort = 9000;

TavWireTCPEndpoint Endpoint(uint16_t port = kPort)
{
   TavWireTCPEndpoint ep;
   EXPECT_OK(StringToTavWireTCPEndpoint("127.0.0.1", port, ep));
   return ep;
}

Tav_DiskUUID Uuid(const char* id)
{
   Tav_DiskUUID u{};
   std::strncpy(u.id, id, sizeof(u.id) - 1);
   return u;
}

class ExecutorTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      server.serverDisks = {{"disk-a", 5, 1 << 20}, {"disk-b", 6, 2 << 20}};
      stream = new MemoryStream({{kPort, &server}});
      config = new TavWireType::WireProtocolClientConfig();
   }
   Ref<TavWireCommandExecutor> MakeExecutor(bool compression = false)
   {
      return Ref<TavWireCommandExecutor>(
         new TavWireCommandExecutor(stream.get(), "group-1", compression, config.get()));
   }
   // Connects and hand-shakes.
   Ref<TavWireCommandExecutor> Connected(bool compression = false)
   {
      auto ex = MakeExecutor(compression);
      Done c;
      ex->ConnectToServer(Endpoint(), "", c.Fn());
      EXPECT_OK(c.Wait());
      Done h;
      ex->SendHandshakeRequest(h.Fn());
      EXPECT_OK(h.Wait());
      return ex;
   }
   TavError InitSession(TavWireCommandExecutor* ex, TavWireCommandExecutor::DiskList& disks)
   {
      Done d;
      ex->SendInitSession(disks, d.Fn());
      return d.Wait();
   }

   FakeWireServer server;
   Ref<MemoryStream> stream;
   Ref<TavWireType::WireProtocolClientConfig> config;
};

TavWireCommandExecutor::DiskList TwoDisks()
{
   TavWireCommandExecutor::DiskList disks(2);
   disks[0].diskId = "disk-a";
   disks[0].localSizeBytes = 1 << 20;
   disks[1].diskId = "disk-b";
   disks[1].localSizeBytes = 2 << 20;
   return disks;
}

} // namespace

TEST(WireFormatTest, LengthRulesAndFeatures)
{
   std::vector<uint8_t> body(20000, 0);
   uint64_t expected = 0;
   uint32_t two = 2;
   std::memcpy(body.data(), &two, 4);
   EXPECT_TRUE(TavWire::RequestLengthValid(TAV_WIRE_PROTOCOL_GET_SERVER_STATE, body.data(), 36 + 128, false, expected));
   EXPECT_FALSE(
      TavWire::RequestLengthValid(TAV_WIRE_PROTOCOL_GET_SERVER_STATE, body.data(), 36 + 127, false, expected));
   EXPECT_EQ(expected, 164u);
   EXPECT_FALSE(TavWire::RequestLengthValid(TAV_WIRE_PROTOCOL_FIND_SERVER, body.data(), 97, false, expected));
   EXPECT_TRUE(TavWire::RequestLengthValid(TAV_WIRE_PROTOCOL_INIT_SESSION, body.data(), 100, false, expected));
   EXPECT_FALSE(TavWire::RequestLengthValid(TAV_WIRE_PROTOCOL_TUNNEL_EX, body.data(), 100, false, expected));
   // A huge disk count must not wrap into a matching length.
   uint32_t huge = 0x04000000;
   std::memcpy(body.data(), &huge, 4);
   EXPECT_FALSE(TavWire::RequestLengthValid(TAV_WIRE_PROTOCOL_GET_SERVER_STATE, body.data(), 36, false, expected));

   EXPECT_TRUE(TavWireFeatureAvailable(17, 19));
   EXPECT_FALSE(TavWireFeatureAvailable(17, 18));
   EXPECT_FALSE(TavWireFeatureAvailable(0, 24));
   EXPECT_FALSE(TavWireFeatureAvailable(24, 24));
   EXPECT_STREQ(TavWireCommandName(21), "REPLICA_BATCH_UPDATE");
   EXPECT_STREQ(TavWireCommandName(22), "UNKNOWN");
   EXPECT_EQ(TavWireMaxRequestLength(TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE), 1060864u);
   EXPECT_EQ(TavWireMaxRequestLength(TAV_WIRE_PROTOCOL_REPLICA_UPDATE), 132096u);

   TavWireErrorBody eb;
   TavWire::FillErrorBody(eb, -1, std::string(400, 'x'));
   EXPECT_EQ(std::strlen(eb.message), 255u);
   EXPECT_EQ(eb.generation, -1);
}

TEST_F(ExecutorTest, HandshakeBytesAndVersionAcceptance)
{
   auto ex = Connected(true);
   const uint8_t golden[16] = {0x30, 0x30, 0x91, 0x86, 0x68, 0x19, 0x03, 0x03,
                               0x14, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x02};
   ASSERT_EQ(server.handshakeBytes.size(), 16u);
   EXPECT_EQ(0, std::memcmp(server.handshakeBytes.data(), golden, 16));
   EXPECT_EQ(ex->GetServerVersion(), TavWire::kVersionWord);

   struct Case {
      uint32_t word;
      uint32_t result;
      const char* text; // null: accepted
   } cases[] = {
      {0x18, 0, nullptr},
      {5, 0, nullptr},
      {3, 0, nullptr},
      {4, 0, "Handshake failed: unknown server minor ver 0:4, client ver 2:24"},
      {6, 0, "unknown server minor ver 0:6"},
      {7, 0, "unknown server minor ver 0:7"},
      {0x18, 3, "Handshake Failed: Protocol major version mismatch"},
      {0x18, 40, "Handshake Failed: unknown"},
   };
   for (const Case& c : cases) {
      FakeWireServer s;
      s.versionWord = c.word;
      s.handshakeResult = c.result;
      Ref<MemoryStream> st(new MemoryStream({{kPort, &s}}));
      Ref<TavWireCommandExecutor> e(new TavWireCommandExecutor(st.get(), "g", false, config.get()));
      Done d1;
      e->ConnectToServer(Endpoint(), "", d1.Fn());
      ASSERT_OK(d1.Wait());
      Done d2;
      e->SendHandshakeRequest(d2.Fn());
      TavError err = d2.Wait();
      if (c.text == nullptr) {
         EXPECT_OK(err) << c.word;
      } else {
         EXPECT_TRUE(HasComment(err, c.text)) << err.Summarize();
      }
   }
}

TEST_F(ExecutorTest, ConnectionStateAndGates)
{
   auto ex = MakeExecutor();
   Done notConnected;
   ex->SendUpdateGeneration(notConnected.Fn());
   EXPECT_TRUE(HasComment(notConnected.Wait(), "Valid connection required to issue commands"));
   EXPECT_NE(notConnected.Thread(), std::this_thread::get_id());

   Done c1, c2;
   ex->ConnectToServer(Endpoint(), "", c1.Fn());
   ex->ConnectToServer(Endpoint(), "", c2.Fn());
   EXPECT_TRUE(HasComment(c2.Wait(), "ConnectToServer connection already in progress"));
   EXPECT_OK(c1.Wait());

   server.versionWord = 5;
   Done h;
   ex->SendHandshakeRequest(h.Fn());
   ASSERT_OK(h.Wait());
   uint8_t digest[16] = {};
   Done file;
   size_t before = server.Requests().size();
   ex->SendTransferFileWithChecksum(1, 0, "vm.qcf", 0, digest, 16, true, TAV_DIGEST_MD5, digest, 16, file.Fn());
   EXPECT_TRUE(HasComment(file.Wait(), "Command TRANSFER_FILE_WITH_CHECKSUM not supported"));
   EXPECT_NE(file.Thread(), std::this_thread::get_id());
   EXPECT_EQ(server.Requests().size(), before);

   Done d1, d2;
   ex->Disconnect(d1.Fn());
   EXPECT_OK(d1.Wait());
   ex->Disconnect(d2.Fn());
   EXPECT_TRUE(HasComment(d2.Wait(), "Disconnect has no connection"));
}

TEST_F(ExecutorTest, InitSessionDecodesDisksAndExtends)
{
   server.serverDisks = {{"disk-a", 5, 1 << 20}, {"disk-b", 99, 1 << 20}};
   auto ex = Connected();
   auto disks = TwoDisks();
   disks[0].previousGeneration = 5;
   ASSERT_OK(InitSession(ex.get(), disks));
   EXPECT_EQ(ex->GetSessionId(), 77u);
   EXPECT_TRUE(ex->BatchUpdatesSupported());
   EXPECT_FALSE(disks[0].generationMismatch);
   EXPECT_TRUE(disks[1].generationMismatch);
   EXPECT_EQ(disks[1].remoteSizeBytes, 1u << 20);
   EXPECT_EQ(disks[0].currentGeneration, ex->GetGeneration());
   EXPECT_EQ(disks[1].previousGeneration, 99u);
   EXPECT_TRUE(disks[0].capability);
   EXPECT_EQ(ex->GetDisksToExtend(), 1u);
   auto init = server.Requests().back();
   EXPECT_EQ(init.body.size(), 100u);
   EXPECT_EQ(init.body[64], 1); // checksums asked for
   EXPECT_TRUE(init.crcOk);

   Done ext;
   ex->SendExtendDisk(disks, ext.Fn());
   ASSERT_OK(ext.Wait());
   auto req = server.Requests().back();
   ASSERT_EQ(req.body.size(), 36u + 104u);
   EXPECT_EQ(+req.header.sessionId, 77u);
   EXPECT_EQ(TavWire::FieldText(reinterpret_cast<const char*>(req.body.data() + 36), 64), "disk-b");
   uint64_t newSize;
   std::memcpy(&newSize, req.body.data() + 36 + 64, 8);
   EXPECT_EQ(newSize, 2u << 20);

   for (auto& d : disks) {
      d.remoteSizeBytes = d.localSizeBytes;
   }
}

TEST_F(ExecutorTest, InitSessionRefusals)
{
   struct Case {
      uint32_t minor;
      int diskCount;
      int extraBytes;
      const char* text;
   } cases[] = {
      {10, 2, 0, "InitSession mismatch size for disk disk-b"},
      {24, 2, -1, "InitSession received wrong number of disks: 2 disks, buffer size 263"},
      {24, 2, 1, "buffer size 265"},
      {24, 257, 0, "257 disks"},
   };
   for (const Case& c : cases) {
      FakeWireServer s;
      s.versionWord = c.minor;
      s.serverDisks = {{"disk-a", 0, 1 << 20}, {"disk-b", 0, 1 << 21 | 1}};
      s.script = [&](const WireRequest& r) -> std::optional<WireReply> {
         if (r.code() != TAV_WIRE_PROTOCOL_INIT_SESSION || c.minor == 10) {
            return std::nullopt;
         }
         WireReply rep;
         TavWireInitSessionResponse head{};
         head.diskCount = static_cast<uint64_t>(c.diskCount);
         rep.body = Bytes(head);
         rep.body.resize(static_cast<size_t>(40 + 112 * c.diskCount + c.extraBytes));
         return rep;
      };
      Ref<MemoryStream> st(new MemoryStream({{kPort, &s}}));
      Ref<TavWireCommandExecutor> e(new TavWireCommandExecutor(st.get(), "g", false, config.get()));
      Done d1, d2;
      e->ConnectToServer(Endpoint(), "", d1.Fn());
      ASSERT_OK(d1.Wait());
      e->SendHandshakeRequest(d2.Fn());
      ASSERT_OK(d2.Wait());
      auto disks = TwoDisks();
      TavError err = InitSession(e.get(), disks);
      EXPECT_TRUE(HasComment(err, c.text)) << err.Summarize();
      EXPECT_EQ(e->GetSessionId(), 0u);
   }
}

TEST_F(ExecutorTest, ReplicaStartLayoutAndLabelLimit)
{
   auto ex = Connected();
   std::vector<TavWireType::Disk> disks(2);
   disks[0].diskId = "disk-a";
   disks[1].diskId = "disk-b";
   disks[1].biosHeads = 255;
   disks[1].biosSectors = 63;
   Done d;
   ex->SendReplicaStart("inst-1", 42, 3, disks, d.Fn());
   ASSERT_OK(d.Wait());
   auto req = server.Requests().back();
   ASSERT_EQ(req.body.size(), 360u);
   TavWireReplicaStartDisk second;
   std::memcpy(&second, req.body.data() + 112 + 124, sizeof(second));
   EXPECT_EQ(second.biosHeads, 255u);
   EXPECT_EQ(second.biosSectors, 63u);
   TavWireReplicaStartRequest head;
   std::memcpy(&head, req.body.data(), sizeof(head));
   EXPECT_EQ(head.instanceSequence, 42u);
   EXPECT_EQ(head.numFiles, 3u);
   EXPECT_EQ(TavWire::FieldText(head.instanceLabel, 64), "inst-1");

   Done tooLong;
   ex->SendReplicaStart(std::string(65, 'l'), 1, 0, disks, tooLong.Fn());
   TavError err = tooLong.Wait();
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InvalidArgument);
   EXPECT_TRUE(HasComment(err, "Invalid instanceLabel for ReplicaStart"));
   // The first command goes back to the pool after its completion returned,
   // on the thread that ran it, so perhaps a little after the wait ends.
   for (int i = 0; i < 1000 && ex->GetCommandManager()->LiveCommands() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   EXPECT_EQ(ex->GetCommandManager()->LiveCommands(), 0u);
}

TEST_F(ExecutorTest, BatchIsOneRequestOrSplitIntoUpdates)
{
   for (uint32_t minor : {24u, 23u}) {
      FakeWireServer s;
      s.versionWord = minor;
      Ref<MemoryStream> st(new MemoryStream({{kPort, &s}}));
      Ref<TavWireCommandExecutor> e(new TavWireCommandExecutor(st.get(), "g", false, config.get()));
      Done c, h;
      e->ConnectToServer(Endpoint(), "", c.Fn());
      ASSERT_OK(c.Wait());
      e->SendHandshakeRequest(h.Fn());
      ASSERT_OK(h.Wait());
      TavWireCommandExecutor::DiskList none;
      ASSERT_OK(InitSession(e.get(), none));

      std::vector<uint8_t> data(3000);
      for (size_t i = 0; i < data.size(); ++i) {
         data[i] = static_cast<uint8_t>(i % 251 + 1);
      }
      TavWireType::DiskBatchUpdate batch;
      batch.extentCount = 3;
      batch.extents[0] = {0, 1000};
      batch.extents[1] = {8192, 1000};
      batch.extents[2] = {65536, 1000};
      batch.totalLength = 3000;
      batch.data = data.data();
      std::atomic<int> sent{0};
      Done done;
      e->SendBatchReplicaUpdate(
         Uuid("d"), batch, [&] { ++sent; }, done.Fn());
      ASSERT_OK(done.Wait());
      EXPECT_EQ(sent.load(), 1);
      if (minor == 24) {
         EXPECT_EQ(s.Count(TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE), 1u);
         auto req = s.Requests().back();
         EXPECT_EQ(req.body.size(), 10832u + 3000u);
      } else {
         EXPECT_EQ(s.Count(TAV_WIRE_PROTOCOL_REPLICA_UPDATE), 3u);
         auto& disk = s.content["d"];
         EXPECT_EQ(0, std::memcmp(disk.data() + 8192, data.data() + 1000, 1000));
         EXPECT_EQ(0, std::memcmp(disk.data() + 65536, data.data() + 2000, 1000));

         // An empty batch still completes, once, off the calling thread.
         TavWireType::DiskBatchUpdate empty;
         Done e2;
         int sent2 = 0;
         e->SendBatchReplicaUpdate(
            Uuid("d"), empty, [&] { ++sent2; }, e2.Fn());
         EXPECT_OK(e2.Wait());
         EXPECT_EQ(sent2, 1);

         // The first failing extent's error is the one reported.
         s.failCommand[TAV_WIRE_PROTOCOL_REPLICA_UPDATE] = 6;
         Done e3;
         e->SendBatchReplicaUpdate(Uuid("d"), batch, nullptr, e3.Fn());
         TavError err = e3.Wait();
         EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::FullSyncRequired);
         EXPECT_TRUE(HasComment(err, "UpdateRequest AsyncCommand failed"));
         EXPECT_EQ(e3.Count(), 1u);
      }
   }
}

TEST_F(ExecutorTest, AllocationMapsAndFileRecords)
{
   auto ex = Connected();
   server.content["disk-a"].assign(1000 * 512, 0);
   server.content["disk-a"][3 * 512] = 1;
   server.content["disk-a"][999 * 512 + 7] = 1;
   Mirl_Vector* bits = Mirl_Alloc(1000);
   Done d;
   ex->SendReplicaGetAllocated(Uuid("disk-a"), 0, 0, 512, 1000, bits, d.Fn());
   ASSERT_OK(d.Wait());
   EXPECT_EQ(Mirl_Count(bits), 2u);
   EXPECT_TRUE(Mirl_Test(bits, 3));
   EXPECT_TRUE(Mirl_Test(bits, 999));
   Mirl_Free(bits);

   Mirl_Vector* shortBits = Mirl_Alloc(999);
   size_t before = server.Requests().size();
   Done refused;
   ex->SendReplicaGetAllocated(Uuid("disk-a"), 0, 0, 512, 1000, shortBits, refused.Fn());
   EXPECT_TRUE(HasComment(refused.Wait(), "Invalid BitVector for ReplicaGetAllocated"));
   EXPECT_EQ(server.Requests().size(), before);
   Mirl_Free(shortBits);

   uint8_t digest[64];
   std::memset(digest, 0xab, sizeof(digest));
   std::vector<uint8_t> data(100, 7);
   Done f;
   ex->SendTransferFileWithChecksum(9, 1, "vm.qcfx", 0, data.data(), data.size(), true, TAV_DIGEST_SHA512, digest, 64,
                                    f.Fn());
   ASSERT_OK(f.Wait());
   auto req = server.Requests().back();
   ASSERT_EQ(req.body.size(), 344u + 64u + 100u);
   TavWireTransferFileWithChecksumRequestEx head;
   std::memcpy(&head, req.body.data(), sizeof(head));
   EXPECT_EQ(head.extensionLength, 64u);
   EXPECT_EQ(head.digestType, 2u);
   EXPECT_EQ(TavWire::FieldText(head.fileName, 256), "vm.qcfx");
   EXPECT_EQ(req.body[344], 0xab);
   EXPECT_EQ(req.body[344 + 64], 7);

   Done badName, badType;
   ex->SendTransferFileWithChecksum(9, 1, std::string(257, 'n'), 0, data.data(), 100, true, TAV_DIGEST_SHA512, digest,
                                    64, badName.Fn());
   EXPECT_TRUE(HasComment(badName.Wait(), "Invalid identifier for FileTransfer"));
   ex->SendTransferFileWithChecksum(9, 4, "x", 0, data.data(), 100, true, TAV_DIGEST_SHA512, digest, 64, badType.Fn());
   EXPECT_TRUE(HasComment(badType.Wait(), "Invalid file type for FileTransfer 'invalid'"));
}

TEST_F(ExecutorTest, ErrorResultsMapToCodes)
{
   auto ex = Connected();
   auto disks = TwoDisks();
   ASSERT_OK(InitSession(ex.get(), disks));
   struct Case {
      uint32_t result;
      int code; // 0: generic, -1: success
   } cases[] = {{12, -1},
                {6, TavErrorCode::FullSyncRequired},
                {8, TavErrorCode::GroupRemoved},
                {1, 0},
                {11, TavErrorCode::GroupRevoked}};
   for (const Case& c : cases) {
      server.failCommand[TAV_WIRE_PROTOCOL_UPDATE_GENERATION] = c.result;
      Done d;
      ex->SendUpdateGeneration(d.Fn());
      TavError err = d.Wait();
      if (c.code < 0) {
         EXPECT_OK(err);
      } else {
         EXPECT_TRUE(HasComment(err, "Additional message: scripted failure")) << err.Summarize();
         if (c.code > 0) {
            EXPECT_TAV_CODE(err, TavErrorClass::Tav, static_cast<TavErrorCode::ErrNum>(c.code)) << c.result;
         }
      }
   }
   // Revoked: the session is gone, the next command carries session 0.
   EXPECT_EQ(ex->GetSessionId(), 0u);
   server.failCommand.clear();
   Done next;
   ex->SendUpdateGeneration(next.Fn());
   ASSERT_OK(next.Wait());
   EXPECT_EQ(+server.Requests().back().header.sessionId, 0u);

   server.script = [](const WireRequest&) -> std::optional<WireReply> {
      WireReply r;
      r.badCrc = true;
      return r;
   };
   Done crc;
   ex->SendUpdateGeneration(crc.Fn());
   EXPECT_TRUE(HasComment(crc.Wait(), "The checksum for the response was invalid."));
}

TEST_F(ExecutorTest, PipelineIdsOrderAndFatalErrors)
{
   auto ex = Connected();
   server.holdReplies = true;
   Done a, b, c;
   std::vector<int> order;
   std::mutex m;
   auto note = [&](int n, Done& d) {
      auto fn = d.Fn();
      return [&, n, fn](TavError e) {
         {
            std::lock_guard<std::mutex> g(m);
            order.push_back(n);
         }
         fn(e);
      };
   };
   ex->SendUpdateGeneration(note(1, a));
   ex->SendUpdateGeneration(note(2, b));
   ex->SendUpdateGeneration(note(3, c));
   ASSERT_TRUE(server.WaitForRequests(3));
   auto reqs = server.Requests();
   EXPECT_EQ(reqs[0].header.commandId, 1u);
   EXPECT_EQ(reqs[1].header.commandId, 2u);
   EXPECT_EQ(reqs[2].header.commandId, 3u);
   for (auto& r : reqs) {
      EXPECT_TRUE(r.crcOk);
   }
   for (int i = 0; i < 100 && server.HeldCount() < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   server.ReleaseHeld(true);
   a.Wait();
   b.Wait();
   c.Wait();
   EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));

   // A response for an id nobody waits for fails what is outstanding.
   server.script = [](const WireRequest& r) -> std::optional<WireReply> {
      WireReply rep;
      rep.noReply = r.header.commandId == 4;
      return rep;
   };
   server.holdReplies = false;
   Done stray;
   ex->SendUpdateGeneration(stray.Fn()); // id 4: never answered
   ASSERT_TRUE(server.WaitForRequests(4));
   {
      TavWireHeader h{};
      h.commandId = 999;
      h.checksum = TavWire::HeaderCrc(h);
      server.deliver(Bytes(h));
   }
   EXPECT_TRUE(HasComment(stray.Wait(), "Received unexpected command response"));

   // After a failed write every command fails with code 100.
   stream->failNextWrite = true;
   Done broken;
   ex->SendUpdateGeneration(broken.Fn());
   EXPECT_TRUE(HasComment(broken.Wait(), "On sending 1 commands to remote site"));
   // A command queued while the failure is being handed out may get the
   // write's own error; once that is done, every command gets code 100.
   Done racing;
   ex->SendUpdateGeneration(racing.Fn());
   EXPECT_ERR(racing.Wait());
   Done later;
   ex->SendUpdateGeneration(later.Fn());
   TavError err = later.Wait();
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::HostConnectError);
   EXPECT_TRUE(HasComment(err, "AsyncCommandManager received a fatal error"));
   EXPECT_EQ(later.Count(), 1u);
}

TEST_F(ExecutorTest, ReplyNeverOverrunsCallerBuffer)
{
   auto ex = Connected();
   // The server answers with more digests than the buffer holds.
   server.script = [](const WireRequest& r) -> std::optional<WireReply> {
      if (r.code() != TAV_WIRE_PROTOCOL_REPLICA_CHECKSUM) {
         return std::nullopt;
      }
      WireReply rep;
      rep.body.assign(64 * 4, 0xee);
      return rep;
   };
   std::vector<uint8_t> buf(64 * 2 + 16, 0x11);
   Done d;
   ex->SendReplicaChecksum(Uuid("disk-a"), 0, 4096, 2, TAV_DIGEST_SHA512, buf.data(), 64 * 2, d.Fn());
   EXPECT_TRUE(HasComment(d.Wait(), "exceeds its buffer"));
   for (size_t i = 0; i < buf.size(); ++i) {
      ASSERT_EQ(buf[i], 0x11) << i;
   }
}

TEST_F(ExecutorTest, OversizedRequestFailsAlone)
{
   auto ex = Connected();
   std::vector<uint8_t> data(132096 - 108 + 1);
   Done big, small;
   ex->SendReplicaUpdate(Uuid("d"), 0, data.data(), static_cast<uint32_t>(data.size()), nullptr, big.Fn());
   ex->SendReplicaUpdate(Uuid("d"), 0, data.data(), static_cast<uint32_t>(data.size() - 1), nullptr, small.Fn());
   EXPECT_TRUE(HasComment(big.Wait(), "exceeds maximum request length (132096)"));
   EXPECT_OK(small.Wait());

   // Lengths past 32 bits are refused whole: cut to their low bits they
   // would pass as small updates while the caller counts them in full.
   const uint64_t wide = (uint64_t{1} << 32) + 4096;
   Done update, batch;
   bool sent = false;
   ex->SendReplicaUpdate(
      Uuid("d"), 0, data.data(), wide, [&] { sent = true; }, update.Fn());
   TavWireType::DiskBatchUpdate b;
   b.extentCount = 1;
   b.extents[0] = {0, 4096};
   b.totalLength = wide;
   b.data = data.data();
   ex->SendBatchReplicaUpdate(Uuid("d"), b, nullptr, batch.Fn());
   EXPECT_TRUE(HasComment(update.Wait(), "does not fit one request"));
   EXPECT_TRUE(sent);
   EXPECT_TRUE(HasComment(batch.Wait(), "for a batch update"));
   EXPECT_EQ(server.Count(TAV_WIRE_PROTOCOL_REPLICA_UPDATE), 1u); // the small one
   EXPECT_EQ(server.Count(TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE), 0u);
}

TEST_F(ExecutorTest, GoldenFrameOfARequest)
{
   Ref<AsyncCommandManager> pipeline(new AsyncCommandManager(stream.get(), config.get()));
   AsyncCommand* cmd = pipeline->CreateAsyncCommand(TAV_WIRE_PROTOCOL_UPDATE_GENERATION, 40, 0x1122334455667788ULL, 0);
   EXPECT_EQ(cmd->GetCommandId(), 1u);
   uint64_t gen = 0xA1A2A3A4A5A6A7A8ULL;
   std::memcpy(cmd->GetRequestBuffer(), &gen, 8);
   AsyncCommand::BufferList buffers;
   uint32_t total = 0;
   ASSERT_OK(cmd->CollectMbufs(buffers, total));
   ASSERT_EQ(buffers.size(), 2u);
   EXPECT_EQ(total, 96u);
   std::vector<uint8_t> frame;
   for (auto& b : buffers) {
      const uint8_t* p = static_cast<const uint8_t*>(b.data());
      frame.insert(frame.end(), p, p + b.size());
   }
   const uint8_t golden[24] = {40,   0,    0,    0,    0,    0,    0,    0,    1, 0, 0, 0,
                               0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 9, 0, 0, 0};
   EXPECT_EQ(0, std::memcmp(frame.data(), golden, 4));
   EXPECT_EQ(0, std::memcmp(frame.data() + 8, golden + 8, 16));
   for (size_t i = 24; i < 56; ++i) {
      ASSERT_EQ(frame[i], 0) << i;
   }
   EXPECT_EQ(frame[56], 0xA8);
   // The CRC covers the header with its own field at zero, then the body.
   std::vector<uint8_t> zeroed = frame;
   std::memset(zeroed.data() + 4, 0, 4);
   uint32_t crc = Sovo32_Compute(0, zeroed.data(), zeroed.size());
   uint32_t sent;
   std::memcpy(&sent, frame.data() + 4, 4);
   EXPECT_EQ(sent, crc);
   pipeline->ReleaseCommand(cmd);

   // A request without payload is the header alone.
   AsyncCommand* bare = pipeline->CreateAsyncCommand(TAV_WIRE_PROTOCOL_UPDATE_GENERATION, 0, 0, 0);
   AsyncCommand::BufferList one;
   total = 0;
   ASSERT_OK(bare->CollectMbufs(one, total));
   EXPECT_EQ(one.size(), 1u);
   EXPECT_EQ(total, 56u);
   pipeline->ReleaseCommand(bare);
}

TEST_F(ExecutorTest, ResponseLengthRules)
{
   struct Case {
      uint32_t result;
      size_t body;
      const char* text; // null: success
   } cases[] = {
      {0, 36, nullptr},
      {0, 35, "Expected minimum Size 36, got: 35"},
      {1, 263, "Bad error response length"},
      {1, 265, "Bad error response length"},
   };
   for (const Case& c : cases) {
      FakeWireServer s;
      s.script = [&](const WireRequest& r) -> std::optional<WireReply> {
         if (r.code() != TAV_WIRE_PROTOCOL_GET_SERVER_STATE) {
            return std::nullopt;
         }
         WireReply rep;
         rep.result = c.result;
         rep.body.assign(c.body, 0);
         return rep;
      };
      Ref<MemoryStream> st(new MemoryStream({{kPort, &s}}));
      Ref<TavWireCommandExecutor> e(new TavWireCommandExecutor(st.get(), "g", false, config.get()));
      Done d1, d2, d3;
      e->ConnectToServer(Endpoint(), "", d1.Fn());
      ASSERT_OK(d1.Wait());
      e->SendHandshakeRequest(d2.Fn());
      ASSERT_OK(d2.Wait());
      Ref<TavWireProtocolClient::GetServerStateResponse> resp(new TavWireProtocolClient::GetServerStateResponse());
      e->SendGetServerState({}, resp, d3.Fn());
      TavError err = d3.Wait();
      if (c.text == nullptr) {
         EXPECT_OK(err);
      } else {
         EXPECT_TRUE(HasComment(err, c.text)) << err.Summarize();
      }
      Done close;
      e->Disconnect(close.Fn());
      close.Wait();
   }
}

TEST_F(ExecutorTest, FailedWriteFailsEveryPendingCommandOnce)
{
   auto ex = Connected();
   server.holdReplies = true;
   Done pending;
   for (int i = 0; i < 3; ++i) {
      ex->SendUpdateGeneration(pending.Fn());
   }
   ASSERT_TRUE(server.WaitForRequests(3));
   stream->failNextWrite = true;
   ex->SendUpdateGeneration(pending.Fn());
   pending.Wait(4);
   for (const TavError& e : pending.All()) {
      EXPECT_ERR(e);
   }
   // The held answers come too late: they match nothing and complete nothing again.
   server.ReleaseHeld(false);
   Done after;
   ex->SendUpdateGeneration(after.Fn());
   EXPECT_TAV_CODE(after.Wait(), TavErrorClass::Tav, TavErrorCode::HostConnectError);
   EXPECT_EQ(pending.Count(), 4u);
}
