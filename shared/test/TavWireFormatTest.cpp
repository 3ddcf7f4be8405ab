// The table of wire commands against the numbers the peers agree on: each
// framed command's length rule, the split commands' fixed headers and
// payload fields, and the codes that are no command. The table derives its
// numbers from the records; these are written out, so a row that names the
// wrong record or field fails here.
#include "shared/TavWireFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The length rules as the protocol states them: a body of at least the
// record...
struct AtLeast {
   uint32_t code;
   uint32_t fixed;
};
const AtLeast kAtLeast[] = {{TAV_WIRE_PROTOCOL_INIT_SESSION, 100},          {TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, 100},
                            {TAV_WIRE_PROTOCOL_REPLICA_CHECKSUM, 112},      {TAV_WIRE_PROTOCOL_FULL_SYNC_START, 96},
                            {TAV_WIRE_PROTOCOL_UPDATE_GENERATION, 40},      {TAV_WIRE_PROTOCOL_FULL_SYNC_COMPLETE, 112},
                            {TAV_WIRE_PROTOCOL_REPLICA_GET_ALLOCATED, 120}, {TAV_WIRE_PROTOCOL_REPLICA_UNMAP, 112},
                            {TAV_WIRE_PROTOCOL_REMOTE_TUNNEL, 72}};

// ...or of exactly the record and what its 32-bit count at countAt says
// follows, in units of `unit` bytes (TRANSFER_FILE_WITH_CHECKSUM's for a peer
// without the digest extension).
struct Counted {
   uint32_t code;
   uint32_t fixed;
   uint32_t countAt;
   uint32_t unit;
};
const Counted kCounted[] = {{TAV_WIRE_PROTOCOL_GET_SERVER_STATE, 36, 0, 64},
                            {TAV_WIRE_PROTOCOL_REPLICA_START, 112, 76, 124},
                            {TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 108, 72, 1},
                            {TAV_WIRE_PROTOCOL_TRANSFER_FILE, 316, 24, 1},
                            {TAV_WIRE_PROTOCOL_TRANSFER_FILE_WITH_CHECKSUM, 344, 24, 1},
                            {TAV_WIRE_PROTOCOL_EXTEND_DISK, 36, 0, 104},
                            {TAV_WIRE_PROTOCOL_LOGIN, 64, 44, 1},
                            {TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE, 10832, 68, 1}};

bool Valid(uint32_t code, const std::vector<uint8_t>& body, uint64_t length, uint64_t& expected)
{
   return TavWire::RequestLengthValid(code, body.data(), static_cast<uint32_t>(length), false, expected);
}

TEST(TavWireFormat, EveryFramedCommandHasItsLengthRule)
{
   uint64_t expected = 0;
   for (const AtLeast& c : kAtLeast) {
      SCOPED_TRACE(TavWireCommandName(c.code));
      const std::vector<uint8_t> body(c.fixed + 1, 0);
      EXPECT_FALSE(Valid(c.code, body, c.fixed - 1, expected));
      EXPECT_EQ(expected, c.fixed);
      EXPECT_TRUE(Valid(c.code, body, c.fixed, expected));
      EXPECT_TRUE(Valid(c.code, body, c.fixed + 1, expected));
   }
   const std::vector<uint8_t> findServer(97, 0);
   EXPECT_TRUE(Valid(TAV_WIRE_PROTOCOL_FIND_SERVER, findServer, 96, expected));
   EXPECT_FALSE(Valid(TAV_WIRE_PROTOCOL_FIND_SERVER, findServer, 95, expected));
   EXPECT_FALSE(Valid(TAV_WIRE_PROTOCOL_FIND_SERVER, findServer, 97, expected));
   for (const Counted& c : kCounted) {
      SCOPED_TRACE(TavWireCommandName(c.code));
      const uint64_t withThree = c.fixed + 3 * uint64_t{c.unit};
      std::vector<uint8_t> body(withThree + 1, 0);
      EXPECT_FALSE(Valid(c.code, body, c.fixed - 1, expected));
      EXPECT_EQ(expected, c.fixed);
      EXPECT_TRUE(Valid(c.code, body, c.fixed, expected)); // a count of 0
      EXPECT_FALSE(Valid(c.code, body, c.fixed + 1, expected));
      const uint32_t three = 3;
      std::memcpy(body.data() + c.countAt, &three, sizeof(three));
      EXPECT_FALSE(Valid(c.code, body, c.fixed, expected));
      EXPECT_EQ(expected, withThree);
      EXPECT_TRUE(Valid(c.code, body, withThree, expected));
      EXPECT_FALSE(Valid(c.code, body, withThree + 1, expected));
   }
   // The codes that are no framed command, and those past the last one.
   for (uint32_t code : {0u, 13u, 17u, 20u, 22u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(code);
      const std::vector<uint8_t> body(200, 0);
      expected = 1;
      EXPECT_FALSE(Valid(code, body, 100, expected));
      EXPECT_EQ(expected, 0u);
      EXPECT_FALSE(TavWire::FormatOf(code).beforeSession);
   }
}

TEST(TavWireFormat, SplitCommandsAndCommandsBeforeASession)
{
   // Each split command's fixed header, then where its record gives the
   // payload's compression type and uncompressed length.
   const uint32_t splits[][4] = {{TAV_WIRE_PROTOCOL_REPLICA_UPDATE, 108, 76, 80},
                                 {TAV_WIRE_PROTOCOL_TRANSFER_FILE, 316, 284, 288},
                                 {TAV_WIRE_PROTOCOL_TRANSFER_FILE_WITH_CHECKSUM, 344, 284, 288},
                                 {TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE, 10832, 72, 76}};
   uint32_t splitCount = 0;
   uint32_t beforeSession = 0;
   for (uint32_t code = 0; code <= TAV_WIRE_PROTOCOL_MAX_COMMAND; ++code) {
      splitCount += TavWire::SplitHeaderSize(code) != 0 ? 1 : 0;
      beforeSession += TavWire::FormatOf(code).beforeSession ? 1 : 0;
   }
   EXPECT_EQ(splitCount, 4u);
   for (const auto& s : splits) {
      SCOPED_TRACE(TavWireCommandName(s[0]));
      EXPECT_EQ(TavWire::SplitHeaderSize(s[0]), s[1]);
      EXPECT_EQ(TavWire::FormatOf(s[0]).compressionAt, s[2]);
      EXPECT_EQ(TavWire::FormatOf(s[0]).uncompressedAt, s[3]);
   }
   EXPECT_EQ(beforeSession, 4u);
   for (uint32_t code : {TAV_WIRE_PROTOCOL_INIT_SESSION, TAV_WIRE_PROTOCOL_FIND_SERVER, TAV_WIRE_PROTOCOL_LOGIN,
                         TAV_WIRE_PROTOCOL_REMOTE_TUNNEL}) {
      EXPECT_TRUE(TavWire::FormatOf(code).beforeSession) << TavWireCommandName(code);
   }
}

// The extended form of TRANSFER_FILE_WITH_CHECKSUM: the digest between the
// header and the payload, its length a multiple of 8, and so the payload's
// unless it ends the file.
TEST(TavWireFormat, ExtendedFileTransferLength)
{
   struct Case {
      uint16_t extension;
      uint32_t data;
      uint32_t endOfFile;
      bool ok;
   } cases[] = {{64, 512, 0, true}, {60, 512, 0, false}, {64, 510, 0, false}, {64, 510, 1, true}, {0, 16, 0, true}};
   for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.extension << " " << c.data << " eof " << c.endOfFile);
      TavWireTransferFileWithChecksumRequestEx rec{};
      rec.extensionLength = c.extension;
      rec.dataLength = c.data;
      rec.uncompressedLength = c.data;
      rec.endOfFile = c.endOfFile;
      std::vector<uint8_t> body(sizeof(rec) + c.extension + c.data, 0);
      std::memcpy(body.data(), &rec, sizeof(rec));
      uint64_t expected = 0;
      EXPECT_EQ(TavWire::RequestLengthValid(TAV_WIRE_PROTOCOL_TRANSFER_FILE_WITH_CHECKSUM, body.data(),
                                            static_cast<uint32_t>(body.size()), true, expected),
                c.ok);
      EXPECT_EQ(expected, body.size());
   }
}

} // namespace
