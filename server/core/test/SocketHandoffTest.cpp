#include "server/core/SocketHandoff.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>


using namespace TavServer;

namespace {

// An agent on the hand-off socket that takes one message and answers (or
// not).
struct FakeAgent {
   int listener = -1;
   std::thread thread;
   uint64_t word = 0;
   int received = -1;
   std::string path;
   FakeAgent(std::string p, bool answer)
      : path(std::move(p))
   {
      ::unlink(path.c_str());
      listener = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
      EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << strerror(errno);
      listen(listener, 1);
      thread = std::thread([this, answer] {
         int c = accept(listener, nullptr, nullptr);
         iovec iov{&word, sizeof(word)};
         alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
         msghdr msg{};
         msg.msg_iov = &iov;
         msg.msg_iovlen = 1;
         msg.msg_control = control;
         msg.msg_controllen = sizeof(control);
         if (recvmsg(c, &msg, 0) > 0) {
            cmsghdr* h = CMSG_FIRSTHDR(&msg);
            if (h && h->cmsg_type == SCM_RIGHTS)
               std::memcpy(&received, CMSG_DATA(h), sizeof(int));
         }
         if (answer)
            (void)!write(c, "k", 1);
         close(c);
      });
   }
   ~FakeAgent()
   {
      if (thread.joinable())
         thread.join();
      close(listener);
      if (received >= 0)
         close(received);
      ::unlink(path.c_str());
   }
};

TEST(SocketHandoff, PassesTheDescriptorToTheAgent)
{
   char dir[] = "/tmp/tavhandoff.XXXXXX";
   ASSERT_TRUE(mkdtemp(dir));
   std::string path = std::string(dir) + "/tav-agent-fd-tunnel";
   for (bool answer : {true, false}) {
      FakeAgent agent(path, answer);
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      TavError err = SendSocketToLocalAgent(pair[0], path);
      agent.thread.join();
      EXPECT_FALSE(err) << err.Summarize(); // a missing answer is only logged
      EXPECT_EQ(agent.word, 100u);
      ASSERT_GE(agent.received, 0);
      // The agent's duplicate reaches the same connection.
      ASSERT_EQ(write(agent.received, "x", 1), 1);
      char c = 0;
      ASSERT_EQ(read(pair[1], &c, 1), 1);
      EXPECT_EQ(c, 'x');
      close(pair[0]);
      close(pair[1]);
   }
   rmdir(dir);
}

TEST(SocketHandoff, NoAgentIsAConnectError)
{
   TavError err = SendSocketToLocalAgent(0, "/tmp/no-such-dir-for-tav/tav-agent-fd-tunnel");
   EXPECT_TRUE(err);
}

} // namespace
