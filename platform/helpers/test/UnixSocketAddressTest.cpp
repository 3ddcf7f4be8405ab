// The unix socket address: a path is taken whole or refused, never cut.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/helpers/UnixSocketAddress.h"
#include "tests/support/TempDir.h"

namespace {

TEST(UnixSocketAddress, TakesAPathThatFitsWholeAndRefusesTheRest)
{
   // The slash plus the filler make exactly kMaxUnixSocketPath characters. The size check below
   // ties that to sun_path less one byte for the terminator, which is 107 with Linux's 108-byte
   // field.
   const std::string longest = "/" + std::string(Plat::kMaxUnixSocketPath - 1, 'a');
   // The NUL case passes its length of 9 explicitly; built from the literal alone, the string
   // would end at the NUL and be a valid path.
   struct Case {
      const char* what;
      std::string path;
      int rc;
   } cases[] = {
      {"fits exactly", longest, 0},
      {"one byte too long", longest + "b", ENAMETOOLONG},
      {"far too long", std::string(4096, 'c'), ENAMETOOLONG},
      {"empty", "", EINVAL},
      {"a NUL inside", std::string("/tmp/s\0ck", 9), EINVAL},
      {"one byte", "s", 0},
   };
   ASSERT_EQ(longest.size(), sizeof(sockaddr_un::sun_path) - 1);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      sockaddr_un addr;
      // The non-zero fill exposes both a write to the address on refusal and a tail left uncleared
      // on success.
      std::memset(&addr, 0x5a, sizeof(addr));
      const sockaddr_un before = addr;
      std::string problem;
      EXPECT_EQ(Plat::MakeUnixSocketAddress(c.path, addr, &problem), c.rc);
      if (c.rc != 0) {
         EXPECT_FALSE(problem.empty());
         EXPECT_EQ(std::memcmp(&addr, &before, sizeof(addr)), 0) << "a refused path leaves the address as it was";
         continue;
      }
      EXPECT_TRUE(problem.empty());
      EXPECT_EQ(addr.sun_family, AF_UNIX);
      EXPECT_EQ(std::string(addr.sun_path), c.path);
      // Starts at the terminator itself, so the check also covers a path that leaves a single
      // spare byte.
      for (size_t i = c.path.size(); i < sizeof(addr.sun_path); ++i) {
         ASSERT_EQ(addr.sun_path[i], '\0') << "at " << i;
      }
   }
}

TEST(UnixSocketAddress, APathOfTheLongestLengthIsServedAndReached)
{
   TavTest::TempDir dir("uds");
   std::string path = dir.Path() + "/";
   // Must hold before the padding below: the subtraction is unsigned and would wrap to a huge
   // count for a longer folder path.
   ASSERT_LT(path.size(), Plat::kMaxUnixSocketPath) << "the temporary folder's path leaves no room";
   path += std::string(Plat::kMaxUnixSocketPath - path.size(), 's');
   sockaddr_un addr;
   ASSERT_EQ(Plat::MakeUnixSocketAddress(path, addr), 0);
   const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
   ASSERT_GE(server, 0);
   ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
   ASSERT_EQ(::listen(server, 1), 0);
   EXPECT_EQ(::access(path.c_str(), F_OK), 0) << "the socket file has the whole name";
   const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
   ASSERT_GE(client, 0);
   // The listen backlog completes the connection without an accept, so one thread can play both
   // sides.
   EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
   ::close(client);
   ::close(server);
}

} // namespace
