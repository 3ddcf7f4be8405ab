// Request framing and validation over byte strings: what a hostile or broken
// peer can make the server read, and what it refuses.
#include "server/wire/TavWireRequest.h"

#include <gtest/gtest.h>

#include "tests/support/TavTestSupport.h"
#include "tests/support/WireFrames.h"

using namespace TavServer;
using namespace WireTest;

namespace {

// What became of one frame. A CRC mismatch is kept apart from stopped, since the request then
// still ends without an error.
struct Outcome {
   bool stopped = false; // an error: the connection stops without a response
   bool crcMismatch = false;
   size_t consumed = 0; // bytes read from the frame
   std::string error;
};

// Drives a request over one frame the way the connection does.
Outcome Feed(TavWireRequest& req, const std::vector<uint8_t>& frame, const TavWireRequest::PeerState& peer)
{
   Outcome o;
   // Each round asks how many bytes the request wants next, copies them to the place it names and
   // lets Advance judge them. A refusal ends the loop at once, so consumed shows how far the peer
   // was read.
   while (req.GetStage() != TavWireRequest::Stage::Complete) {
      size_t len = req.NextReadLength();
      // Checked before the copy: a request that wants more than the frame holds ends as stopped
      // instead of reading past the vector.
      if (o.consumed + len > frame.size()) {
         o.stopped = true;
         o.error = "frame ended early";
         return o;
      }
      // A stage may want no bytes. The copy is then skipped, but Advance must still run or the
      // stage would never change.
      if (len != 0) {
         std::memcpy(req.NextReadBuffer(), frame.data() + o.consumed, len);
      }
      o.consumed += len;
      TavError err = req.Advance(peer);
      if (err) {
         o.stopped = true;
         o.error = err.Summarize();
         return o;
      }
   }
   // Validate needs the complete request, and the CRC result is read after it.
   TavError err = req.Validate(peer);
   o.stopped = err.IsError();
   o.error = err.Summarize();
   o.crcMismatch = req.CrcMismatch();
   return o;
}

// A peer that passes the login and session rules, so that a test of another rule is not stopped by
// them.
TavWireRequest::PeerState InSession(bool crc = true)
{
   TavWireRequest::PeerState p;
   p.hasSession = true;
   p.loggedIn = true;
   p.crcOn = crc;
   p.digestExtension = true;
   return p;
}

TEST(TavWireRequest, LengthLimitsAndRefusedFrames)
{
   struct Case {
      const char* name;
      uint32_t command;
      uint32_t length;
      bool stops;
   } cases[] = {
      {"zero length", TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, 0, true},
      {"at the limit", TAV_WIRE_PROTOCOL_GET_SERVER_STATE, 132096, false},
      {"over the limit", TAV_WIRE_PROTOCOL_GET_SERVER_STATE, 132097, true},
      {"batch at its limit", TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE, 1060864, false},
      {"batch over its limit", TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE, 1060865, true},
      {"update over the limit", TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 132097, true},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      TavWireRequest req;
      TavWireHeader h{};
      h.length = c.length;
      h.code = c.command;
      // Only the header is supplied and Advance runs once, so an accepted case shows that the
      // length passed, without a body of that size being built.
      std::memcpy(req.NextReadBuffer(), &h, sizeof(h));
      TavError err = req.Advance(InSession());
      EXPECT_EQ(err.IsError(), c.stops) << err.Summarize();
   }
}

TEST(TavWireRequest, UnexpectedCommandsAndLengthRulesStopTheConnection)
{
   for (uint32_t cmd : {0u, 13u, 17u, 20u, 22u, 0xFFFFFFFFu}) {
      TavWireRequest req;
      auto o = Feed(req, Frame(cmd, 1, 1, std::vector<uint8_t>(100)), InSession());
      EXPECT_TRUE(o.stopped) << cmd;
      // The text is checked too, because a refusal for the body's length would also set stopped.
      EXPECT_NE(o.error.find("unexpected command"), std::string::npos) << o.error;
   }
   struct Case {
      uint32_t command;
      size_t length;
      bool ok;
   } rules[] = {
      {TAV_WIRE_PROTOCOL_INIT_SESSION, 99, false},     {TAV_WIRE_PROTOCOL_INIT_SESSION, 100, true},
      {TAV_WIRE_PROTOCOL_FIND_SERVER, 97, false},      {TAV_WIRE_PROTOCOL_FIND_SERVER, 96, true},
      {TAV_WIRE_PROTOCOL_REPLICA_START, 112, true},    {TAV_WIRE_PROTOCOL_REPLICA_START, 113, false},
      {TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, 99, false}, {TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, 100, true},
   };
   // The bodies are all zero, so REPLICA_START names no disks: 112 bytes pass, and one more
   // belongs to no entry.
   for (const auto& r : rules) {
      TavWireRequest req;
      auto o = Feed(req, Frame(r.command, 1, 1, std::vector<uint8_t>(r.length)), InSession());
      EXPECT_EQ(!o.stopped, r.ok) << TavWireCommandName(r.command) << " " << r.length << ": " << o.error;
   }
   // REPLICA_START's disk entries must match its count.
   TavWireRequest req;
   auto body = ReplicaStartBody("i", 1, {"d1", "d2"});
   // The count still says two disks, but the second entry is now a byte short.
   body.pop_back();
   EXPECT_TRUE(Feed(req, Frame(TAV_WIRE_PROTOCOL_REPLICA_START, 1, 1, body), InSession()).stopped);
}

// The rule is applied to the header, so no body of a refused command is
// read or given memory.
TEST(TavWireRequest, SessionRuleRefusesBeforeAnyBodyIsRead)
{
   // A default peer has neither logged in nor opened a session.
   TavWireRequest::PeerState none;
   auto frame = Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 1, 0, UpdateBody("d", 0, Pattern(4096, 1)));
   TavWireRequest req;
   auto o = Feed(req, frame, none);
   EXPECT_TRUE(o.stopped);
   EXPECT_EQ(o.consumed, TavWire::kHeaderSize); // no command header or payload read
   EXPECT_EQ(req.IoSize(), 0u);                 // no buffer taken
   EXPECT_NE(o.error.find("without login"), std::string::npos) << o.error;

   // Login alone gets past the first rule and is stopped by the second, which the different error
   // text shows.
   TavWireRequest::PeerState loggedIn;
   loggedIn.loggedIn = true;
   TavWireRequest req2;
   o = Feed(req2, Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, 1, 0, std::vector<uint8_t>(TavWire::kMaxRequestLength)),
            loggedIn);
   EXPECT_TRUE(o.stopped);
   EXPECT_EQ(o.consumed, TavWire::kHeaderSize);
   // The command header length stays within one fixed record although the frame announces the
   // longest request.
   EXPECT_LE(req2.CommandHeaderLength(), sizeof(TavWireTransferFileWithChecksumRequest));
   EXPECT_NE(o.error.find("without Initialize Session"), std::string::npos) << o.error;

   // These two commands come before login and session. Their bodies have the lengths accepted in
   // the test above, so the session rule alone decides.
   for (uint32_t cmd : {TAV_WIRE_PROTOCOL_INIT_SESSION, TAV_WIRE_PROTOCOL_FIND_SERVER}) {
      TavWireRequest r;
      EXPECT_FALSE(
         Feed(r, Frame(cmd, 1, 0, std::vector<uint8_t>(cmd == TAV_WIRE_PROTOCOL_FIND_SERVER ? 96 : 100)), none)
            .stopped);
   }
}

// The payload buffer is sized by the record's uncompressed length: a payload
// that does not fit it, or an uncompressed one of another length, or batch
// extents that do not cover the payload, are refused before anything is
// written.
TEST(TavWireRequest, PayloadNeverExceedsItsBuffer)
{
   // The body really holds dataLength bytes, so the frame is complete and a refusal can come only
   // from the fields disagreeing with one another.
   auto withFields = [](uint32_t dataLength, uint32_t compression, uint32_t uncompressed) {
      TavWireUpdateRequest r{};
      TavWire::FillIdField(r.diskId, sizeof(r.diskId), "d");
      r.dataLength = dataLength;
      r.compressionType = compression;
      r.uncompressedLength = uncompressed;
      return RecordAnd(r, std::vector<uint8_t>(dataLength, 0xAB));
   };
   struct Case {
      const char* name;
      std::vector<uint8_t> body;
      bool stops;
   } cases[] = {
      {"payload larger than its uncompressed length", withFields(8192, 1, 512), true},
      {"uncompressed with a shorter length", withFields(4096, 0, 8192), true},
      {"uncompressed with a longer length", withFields(8192, 0, 4096), true},
      {"uncompressed length past every limit", withFields(512, 1, 0x7FFFFFFF), true},
      {"compressed smaller than uncompressed", withFields(512, 1, 8192), false},
      {"plain", withFields(4096, 0, 4096), false},
   };
   // In the first case 8192 bytes would go into a buffer made for 512. Of the accepted cases, one
   // puts 512 compressed bytes into 8192 and the other 4096 into 4096.
   for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      TavWireRequest req;
      auto o = Feed(req, Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 1, 1, c.body), InSession());
      EXPECT_EQ(o.stopped, c.stops) << o.error;
      if (!o.stopped) {
         EXPECT_LE(req.PayloadSize(), req.IoSize());
      }
   }

   // The payload is 4096 + 512 = 4608 bytes. A delta of 512 makes the extents add up to 5120, past
   // its end, and a count of 1 covers only 4096 of it. The large delta is 4294966784, which with
   // the 512 already there makes 2 to the power of 32, one more than 32 bits can hold.
   auto batch = [](int count, size_t lengthDelta) {
      std::vector<Extent> ex{{0, Pattern(4096, 1)}, {8192, Pattern(512, 2)}};
      auto body = BatchBody("d", ex, false, count);
      auto* rec = reinterpret_cast<TavWireBatchUpdateRequest*>(body.data());
      // The length is changed before Frame is called, so the CRC fits the altered body and the
      // refusal comes from the extents.
      rec->extents[1].length += static_cast<uint32_t>(lengthDelta);
      return body;
   };
   struct BatchCase {
      const char* name;
      std::vector<uint8_t> body;
      bool stops;
   } batches[] = {
      {"extents cover the payload", batch(2, 0), false},
      {"extents run past the payload", batch(2, 512), true},
      {"extents wrap around", batch(2, 0xFFFFFFFFu - 511), true},
      {"extents stop short", batch(1, 0), true},
      // A bad count is answered by the batch path; the connection stays.
      {"no extents", batch(0, 0), false},
      {"too many extents", batch(513, 0), false},
   };
   for (auto& c : batches) {
      SCOPED_TRACE(c.name);
      TavWireRequest req;
      auto o = Feed(req, Frame(TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE, 1, 1, c.body), InSession());
      EXPECT_EQ(o.stopped, c.stops) << o.error;
   }
}

TEST(TavWireRequest, CrcMismatchIsAnsweredNotFatal)
{
   auto body = UpdateBody("d", 0, Pattern(4096, 3));
   TavWireRequest good;
   auto o = Feed(good, Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 1, 1, body), InSession());
   EXPECT_FALSE(o.stopped);
   EXPECT_FALSE(o.crcMismatch);

   TavWireRequest bad;
   auto frame = Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 1, 1, body);
   // Changed after framing, so the header still carries the CRC of the original body.
   frame.back() ^= 1; // one payload bit
   o = Feed(bad, frame, InSession());
   EXPECT_FALSE(o.stopped);
   EXPECT_TRUE(o.crcMismatch);
   EXPECT_EQ(o.consumed, frame.size()); // read whole

   TavWireRequest off;
   // The same damaged frame passes without a mismatch when the peer has CRC turned off.
   o = Feed(off, frame, InSession(false));
   EXPECT_FALSE(o.crcMismatch);
}

TEST(TavWireRequest, ChecksumOfOldClientsIsForcedToMd5)
{
   TavWireChecksumRequest r{};
   r.digestType = 2;
   std::vector<uint8_t> body;
   Append(body, r);
   auto peer = InSession();
   // Without the extension the requested type 2 is not honoured: the request rewrites the field in
   // its own command header to 1, and later readers see only that.
   peer.digestExtension = false;
   TavWireRequest req;
   ASSERT_FALSE(Feed(req, Frame(TAV_WIRE_PROTOCOL_REPLICA_CHECKSUM, 1, 1, body), peer).stopped);
   EXPECT_EQ(reinterpret_cast<const TavWireChecksumRequest*>(req.CommandHeader())->digestType, 1u);
}

TEST(TavWireRequest, TransferFileExtensionIsReadBeforeThePayload)
{
   TavWireTransferFileWithChecksumRequestEx r{};
   r.extensionLength = 64;
   r.dataLength = 512; // the payload after the extension
   r.uncompressedLength = 512;
   r.endOfFile = 1;
   std::vector<uint8_t> body;
   Append(body, r);
   // 576 bytes follow the record: 64 of extension, then 512 of payload. PayloadSize must come out
   // as 512, so the extension is not counted as payload.
   body.resize(body.size() + 64 + 512, 0x11);
   TavWireRequest req;
   auto o = Feed(req, Frame(TAV_WIRE_PROTOCOL_TRANSFER_FILE_WITH_CHECKSUM, 1, 1, body), InSession());
   EXPECT_FALSE(o.stopped) << o.error;
   EXPECT_EQ(req.CommandHeaderLength(), 408u);
   EXPECT_EQ(req.PayloadSize(), 512u);

   r.extensionLength = 2048; // longer than the whole payload
   // Append adds to the end and body holds a copy of the old record, so the body is built anew.
   body.clear();
   Append(body, r);
   body.resize(body.size() + 64 + 512, 0x11);
   TavWireRequest bad;
   // The extension claims 2048 bytes where only 576 follow the record.
   EXPECT_TRUE(Feed(bad, Frame(TAV_WIRE_PROTOCOL_TRANSFER_FILE_WITH_CHECKSUM, 1, 1, body), InSession()).stopped);
}

} // namespace
