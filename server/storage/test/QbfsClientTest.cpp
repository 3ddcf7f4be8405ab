#include "server/storage/QbfsClient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/kernix/Logger.h"
#include "server/storage/QbfsClientOptions.h"
#include "server/storage/test/ObjectStoreFsdProcess.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

const std::string kCid = "00112233445566ff-8899aabbccddeeff";

std::string Field(const QbfsIpcMessage& m, size_t offset, size_t len)
{
   const char* p = reinterpret_cast<const char*>(&m) + offset;
   return std::string(p, strnlen(p, len));
}

TEST(QbfsIpcMessageTest, RecordLayoutAndLimits)
{
   QbfsIpcMessage m;
   std::memset(&m, 0xee, sizeof m);
   Kernix::Service::ScopedLogContext op("opID", std::string(140, 'r'));
   ASSERT_OK(
      FormatQbfsIpcMessage("qarn:" + kCid, 1, "providerX", std::string(100, 'n'), std::string("obj-uuid"), true, m));
   const uint8_t* b = reinterpret_cast<const uint8_t*>(&m);
   EXPECT_EQ(b[0], 1);
   EXPECT_EQ(b[4], 1);
   EXPECT_EQ(Field(m, 8, 128), "obj-uuid");
   EXPECT_EQ(Field(m, 136, 128), std::string(63, 'n'));
   EXPECT_EQ(b[136 + 63], 0);
   EXPECT_EQ(Field(m, 264, 8), "provide");
   const uint8_t cid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xff,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
   EXPECT_EQ(std::memcmp(b + 272, cid, 16), 0);
   // All 128 requester bytes used, no terminator.
   EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 312), 128), std::string(128, 'r'));
   for (size_t i : {288u, 311u, 440u, 448u, 449u, 456u}) {
      EXPECT_EQ(b[i], 0) << "byte " << i;
   }
   EXPECT_EQ(b[457], 1);
}

TEST(QbfsIpcMessageTest, ContainerIdForms)
{
   struct Case {
      std::string cid;
      bool ok;
   };
   const Case cases[] = {
      {"qarn:" + kCid, true},
      {kCid, true}, // without the prefix it is parsed as it stands
      {"qarn:00112233445566ff8899aabbccddeeff", false},
      {"qarn:0011", false},
      {"nbox:" + kCid, false},
      {"", false},
   };
   for (const Case& c : cases) {
      QbfsIpcMessage m;
      TavError err = FormatQbfsIpcMessage(c.cid, 1, "qarn", "ns", std::nullopt, false, m);
      EXPECT_EQ(!err, c.ok) << c.cid;
      if (err) {
         EXPECT_NE(err.Summarize().find("Qarn UUID not in 16-16 format"), std::string::npos);
      }
   }
   QbfsIpcMessage m;
   ASSERT_OK(FormatQbfsIpcMessage(kCid, 1, "qarn", "ns", std::nullopt, false, m));
   EXPECT_EQ(Field(m, 312, 128), "tavd");
   EXPECT_EQ(Field(m, 8, 128), "");
}

TEST(QbfsIpcMessageTest, SendAndReceiveRefuseEmptyBuffers)
{
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   uint8_t b[4] = {1, 2, 3, 4};
   EXPECT_NE(SendAll(sv[0], nullptr, 4).Summarize().find("Invalid null/empty buffer"), std::string::npos);
   EXPECT_NE(ReceiveAll(sv[0], b, 0).Summarize().find("Invalid null/empty buffer"), std::string::npos);
   ASSERT_OK(SendAll(sv[0], b, 4));
   uint8_t r[4] = {};
   ASSERT_OK(ReceiveAll(sv[1], r, 4));
   EXPECT_EQ(std::memcmp(b, r, 4), 0);
   close(sv[0]);
   close(sv[1]);
}

class QbfsClientTest : public ::testing::Test {
protected:
   void TearDown() override { QbfsClientOptions::qbfsTimeoutMs = 1800000u; }

   static QbfsIpcMessage Request(const std::string& name = "ns1", bool force = false)
   {
      QbfsIpcMessage m;
      EXPECT_OK(FormatQbfsIpcMessage(kCid, 1, "qarn", name, std::nullopt, force, m));
      return m;
   }
   std::string ContainerDir(const ObjectStoreFsdProcess& d) const
   {
      return d.dir() + "/store/00112233445566ff8899aabbccddeeff";
   }
};

TEST_F(QbfsClientTest, DeleteAnsweredByTheDaemon)
{
   ObjectStoreFsdProcess fsd;
   ASSERT_TRUE(fsd.ok());
   std::filesystem::create_directories(ContainerDir(fsd) + "/ns1");
   QbfsIpcMessage m = Request();
   ASSERT_OK(QbfsIpcRequest(m));
   EXPECT_EQ(m.opStatus, 0u);
   EXPECT_FALSE(std::filesystem::exists(ContainerDir(fsd) + "/ns1"));
   // The daemon got the record exactly as formatted.
   QbfsIpcMessage sent = Request();
   std::vector<uint8_t> got = fsd.Requests();
   ASSERT_EQ(got.size(), sizeof sent);
   EXPECT_EQ(std::memcmp(got.data(), &sent, sizeof sent), 0);

   // Gone already: a refusal, or with force the daemon's "already done".
   m = Request();
   TavError err = QbfsIpcRequest(m);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("QBFS IPC request failed."), std::string::npos);
   EXPECT_TAV_CLASS(err, TavErrorClass::Hvk);
   m = Request("ns1", true);
   EXPECT_OK(QbfsIpcRequest(m));
   EXPECT_EQ(m.opStatus, 0x0BAD0005u);
}

TEST_F(QbfsClientTest, StatusesAndExtraReplyData)
{
   struct Case {
      std::vector<std::string> args;
      bool ok;
   };
   const Case cases[] = {
      {{"--status", "0x0BAD0003"}, true},
      {{"--status", "0x0BAD0005"}, true},
      {{"--status", "0x0BAD0004"}, false},
      {{"--status", "0", "--reply-extra", "200000"}, true},
   };
   for (const Case& c : cases) {
      ObjectStoreFsdProcess fsd(c.args);
      ASSERT_TRUE(fsd.ok());
      QbfsIpcMessage m = Request();
      EXPECT_EQ(!QbfsIpcRequest(m), c.ok) << c.args[1];
      // The extra reply data was read off, so the next exchange is clean.
      m = Request();
      EXPECT_EQ(!QbfsIpcRequest(m), c.ok) << c.args[1];
   }
}

TEST_F(QbfsClientTest, ExtraRequestDataFollowsTheRecord)
{
   ObjectStoreFsdProcess fsd({"--status", "0"});
   ASSERT_TRUE(fsd.ok());
   QbfsIpcMessage m = Request();
   const std::string extra = "extra bytes for the daemon";
   m.extraLength = extra.size();
   ASSERT_OK(QbfsIpcRequest(m, reinterpret_cast<const uint8_t*>(extra.data())));
   std::vector<uint8_t> got = fsd.Requests();
   ASSERT_EQ(got.size(), sizeof m + extra.size());
   EXPECT_EQ(std::string(got.begin() + sizeof m, got.end()), extra);
}

TEST_F(QbfsClientTest, DaemonFailures)
{
   {
      ObjectStoreFsdProcess fsd({"--close-mid-reply"});
      ASSERT_TRUE(fsd.ok());
      QbfsIpcMessage m = Request();
      TavError err = QbfsIpcRequest(m);
      ASSERT_ERR(err);
      EXPECT_TAV_CODE(err, TavErrorClass::Errno, ECONNRESET);
      EXPECT_NE(err.Summarize().find("QBFS died before we could receive complete response.; QBFS IPC recieve failed."),
                std::string::npos)
         << err.Summarize();
   }
   {
      ObjectStoreFsdProcess fsd({"--silent"});
      ASSERT_TRUE(fsd.ok());
      QbfsClientOptions::qbfsTimeoutMs = 300;
      QbfsIpcMessage m = Request();
      TavError err = QbfsIpcRequest(m);
      ASSERT_ERR(err);
      EXPECT_TRUE(err.Is(TavErrorClass::Errno, EAGAIN) || err.Is(TavErrorClass::Errno, EWOULDBLOCK))
         << TavTest::ErrorText(err);
      EXPECT_NE(err.Summarize().find("QBFS IPC recieve failed."), std::string::npos);
   }
   {
      // No daemon at all.
      ObjectStoreFsdProcess fsd;
      ASSERT_TRUE(fsd.ok());
      std::filesystem::remove(fsd.socketPath());
      QbfsIpcMessage m = Request();
      TavError err = QbfsIpcRequest(m);
      ASSERT_ERR(err);
      EXPECT_NE(err.Summarize().find("Couldn't connect to QBFS during QBFS IPC request"), std::string::npos);
   }
}

} // namespace
