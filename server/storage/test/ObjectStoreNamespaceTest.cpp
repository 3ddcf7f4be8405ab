#include "server/storage/ObjectStoreNamespace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/trus/Kdirs.h"
#include "platform/trus/ObjectStoreTestHooks.h"
#include "server/storage/test/ObjectStoreFsdProcess.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;

namespace {

const std::string kCid = "00112233445566ff-8899aabbccddeeff";
const std::string kCidHex = "00112233445566ff8899aabbccddeeff";
constexpr uint8_t kContainer[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xff,
                                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr uint8_t kCluster[16] = {0xc1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

TEST(ObjectStoreNamespaceTest, DeleteNamespaceObjectRequests)
{
   ObjectStoreFsdProcess fsd;
   ASSERT_TRUE(fsd.ok());
   const std::string store = fsd.dir() + "/store/" + kCidHex;
   std::filesystem::create_directories(store + "/byname");
   std::filesystem::create_directories(store + "/6a1b-uuid");

   struct Case {
      std::string cid, ns;
      bool isUuid, force;
      const char* error;    // comment of the expected error, or null
      const char* provider; // provider sent, when a request goes out
   };
   const Case cases[] = {
      {"", "byname", false, false, "empty containerID!", nullptr},
      {"qarn:" + kCid, "byname", false, false, nullptr, "qarn"},
      {"qarn:" + kCid, "6a1b-uuid", true, false, nullptr, "qarn"},
      {"nbox:" + kCid, "absent", false, true, nullptr, "nbox"},
      {"nbox:" + kCid, "absent", false, false, "QBFS IPC request failed.; On QBFS IPC", "nbox"},
      {"qarn:not-a-uuid", "byname", false, false, "Qarn UUID not in 16-16 format", nullptr},
   };
   size_t requests = 0;
   for (const Case& c : cases) {
      TavError err = DeleteNamespaceObject(c.cid, c.ns, c.isUuid, c.force);
      if (c.error) {
         ASSERT_ERR(err) << c.cid << " " << c.ns;
         EXPECT_NE(err.Summarize().find(c.error), std::string::npos) << err.Summarize();
      } else {
         EXPECT_OK(err) << c.cid << " " << c.ns << ": " << err.Summarize();
      }
      std::vector<uint8_t> got = fsd.Requests();
      ASSERT_EQ(got.size() / 458, requests + (c.provider ? 1 : 0)) << "requests sent, case " << c.cid << " " << c.ns;
      if (!c.provider) {
         continue;
      }
      const uint8_t* rec = got.data() + 458 * requests++;
      EXPECT_STREQ(reinterpret_cast<const char*>(rec + 264), c.provider);
      EXPECT_EQ(std::memcmp(rec + 272, kContainer, 16), 0);
      EXPECT_STREQ(reinterpret_cast<const char*>(rec + (c.isUuid ? 8 : 136)), c.ns.c_str());
      EXPECT_EQ(rec[c.isUuid ? 136 : 8], 0) << "the other naming field stays empty";
      EXPECT_EQ(rec[457], c.force ? 1 : 0);
   }
   EXPECT_FALSE(std::filesystem::exists(store + "/byname"));
   EXPECT_FALSE(std::filesystem::exists(store + "/6a1b-uuid"));
}

class ClusterObjectsTest : public ::testing::Test {
protected:
   void SetUp() override { ObjectStoreTest_Reset(); }
   void TearDown() override { ObjectStoreTest_Reset(); }

   static void AddName(const char* name, uint8_t objTail, const uint8_t container[16], uint32_t flags = 0,
                       int deleted = 0)
   {
      KdirsQbfsName r;
      std::memset(&r, 0, sizeof r);
      r.name = const_cast<char*>(name);
      r.objectUuid[0] = 0xab;
      r.objectUuid[15] = objTail;
      r.flags = flags;
      std::memcpy(r.containerUuid, container, 16);
      ObjectStoreTest_AddName(kCluster, &r, deleted);
   }
   static std::string Obj(uint8_t tail)
   {
      char t[8];
      std::snprintf(t, sizeof t, "%02x", tail);
      return std::string("ab000000-0000-0000-0000-0000000000") + t;
   }
};

TEST_F(ClusterObjectsTest, ListsVisibleLiveObjectsOfTheContainer)
{
   const uint8_t zero[16] = {};
   const uint8_t other[16] = {9};
   ObjectStoreTest_AddContainer(kContainer, kCluster);
   AddName("vm-a", 1, kContainer);
   AddName("hidden", 2, kContainer, KDIRS_NAME_HIDDEN);
   AddName("deleted", 3, kContainer, 0, 1);
   AddName("", 4, kContainer);
   AddName("elsewhere", 5, other);
   AddName("orphan", 6, zero);
   AddName("vm-a-again", 1, kContainer); // the first name of a uuid is kept
   std::map<std::string, std::string> out;
   ASSERT_OK(FindClusterObjects("qarn:" + kCid, out));
   EXPECT_EQ(out, (std::map<std::string, std::string>{{Obj(1), "vm-a"}}));

   // The cluster's own container holds the objects that name no container.
   uint8_t clusterAsContainer[16];
   std::memcpy(clusterAsContainer, kCluster, 16);
   ObjectStoreTest_AddContainer(clusterAsContainer, kCluster);
   out.clear();
   ASSERT_OK(FindClusterObjects("qarn:c100000000000000-0000000000000001", out));
   EXPECT_EQ(out, (std::map<std::string, std::string>{{Obj(6), "orphan"}}));
}

TEST_F(ClusterObjectsTest, Failures)
{
   std::map<std::string, std::string> out;
   struct Case {
      const char* cid;
      const char* error;
   };
   ObjectStoreTest_AddContainer(kContainer, kCluster);
   for (const Case& c : {Case{"qarn:0011", "Failed to convert cid qarn:0011 to UUID."},
                         Case{"nbox:00112233445566ff-8899aabbccddeeff", "Failed to convert cid"},
                         Case{"qarn:ffffffffffffffff-ffffffffffffffff",
                              "Failed to get cluster id for container 'ffffffff-ffff-ffff-ffff-ffffffffffff'"}}) {
      TavError err = FindClusterObjects(c.cid, out);
      ASSERT_ERR(err) << c.cid;
      EXPECT_NE(err.Summarize().find(c.error), std::string::npos) << err.Summarize();
   }

   // A directory that cannot be initialised is still read.
   AddName("vm", 1, kContainer);
   ObjectStoreTest_FailCall("KDIRS_Initialize", 1, 1);
   ASSERT_OK(FindClusterObjects("qarn:" + kCid, out));
   EXPECT_EQ(out.size(), 1u);

   const char junk[] = "not a name record";
   ObjectStoreTest_AddRawEntry(kCluster, junk, sizeof junk);
   TavError err = FindClusterObjects("qarn:" + kCid, out);
   EXPECT_NE(err.Summarize().find("Cannot unmarshal QBFS_NAME entry."), std::string::npos);

   ObjectStoreTest_FailCall("KDIRS_FindFullEntryByHeaderForCluster", 1, 1);
   err = FindClusterObjects("qarn:" + kCid, out);
   EXPECT_NE(err.Summarize().find("Cannot retrieve full QBFS_NAME entry."), std::string::npos);

   ObjectStoreTest_FailCall("KDIRS_FindEntryForCluster", 4, 1);
   err = FindClusterObjects("qarn:" + kCid, out);
   EXPECT_NE(err.Summarize().find("Error reading directory entries: Busy"), std::string::npos) << err.Summarize();
}

TEST_F(ClusterObjectsTest, QueryConfigNBoxsSkipsVolumesWithoutAName)
{
   const std::string cid = "nbox:store-1";
   ObjectStoreTest_AddNBox(cid.c_str(), "nb-1", "disk one", 1);
   ObjectStoreTest_AddNBox(cid.c_str(), "nb-2", nullptr, 1);
   ObjectStoreTest_AddNBox(cid.c_str(), "nb-3", nullptr, 0);
   ObjectStoreTest_AddNBox(cid.c_str(), "nb-1", "first wins", 1);
   std::map<std::string, std::string> out;
   ASSERT_OK(QueryConfigNBoxs(cid, out));
   EXPECT_EQ(out, (std::map<std::string, std::string>{{"nb-1", "disk one"}}));

   TavError err = QueryConfigNBoxs("nbox:none", out);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Failed to query config nboxs, err: "), std::string::npos);
}

TEST(CleanupTypeNameTest, Names)
{
   const char* names[] = {"file", "disk", "directory", "file-fs", "directory-fs", "unknown"};
   for (uint32_t k = 0; k < 6; ++k) {
      EXPECT_STREQ(CleanupTypeName(k), names[k]);
   }
   EXPECT_STREQ(CleanupTypeName(7), "unknown");
   EXPECT_STREQ(CleanupTypeName(0xffffffffu), "unknown");
}

} // namespace
