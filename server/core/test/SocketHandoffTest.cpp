/*
 * Tests passing an open socket to a local agent over a Unix socket. A fake agent thread receives
 * the descriptor as ancillary data, and the test then proves that it reaches the same connection.
 * The failure tests check the errno and the last two messages of the error when the agent is
 * absent, its path is too long or it runs as another user.
 */
#include "server/core/SocketHandoff.h"
#include "platform/helpers/UnixSocketAddress.h"
#include "tests/support/TavTestSupport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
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
      // The socket listens before the thread starts, so a client that connects right after
      // construction is queued, not refused. The unlink above matters because bind fails on an
      // existing path.
      listener = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a;
      EXPECT_EQ(Plat::MakeUnixSocketAddress(path, a), 0);
      EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << strerror(errno);
      listen(listener, 1);
      thread = std::thread([this, answer] {
         int c = accept(listener, nullptr, nullptr);
         iovec iov{&word, sizeof(word)};
         // The kernel's control header is read in place, so the buffer needs the alignment of
         // cmsghdr.
         alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
         msghdr msg{};
         msg.msg_iov = &iov;
         msg.msg_iovlen = 1;
         msg.msg_control = control;
         msg.msg_controllen = sizeof(control);
         if (recvmsg(c, &msg, 0) > 0) {
            cmsghdr* h = CMSG_FIRSTHDR(&msg);
            // SCM_RIGHTS carries a new descriptor for the same open socket; this object owns it
            // and closes it in the destructor.
            if (h && h->cmsg_type == SCM_RIGHTS)
               std::memcpy(&received, CMSG_DATA(h), sizeof(int));
         }
         if (answer)
            (void)!write(c, "k", 1);
         // Without an answer the sender sees end of file here instead of a byte.
         close(c);
      });
   }
   ~FakeAgent()
   {
      // The thread uses listener and received, so it must end before they are closed.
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
   const TavTest::TempDir dir("tavhandoff");
   std::string path = dir.Join("tav-agent-fd-tunnel");
   for (bool answer : {true, false}) {
      FakeAgent agent(path, answer);
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      TavError err = SendSocketToLocalAgent(pair[0], path);
      // The join makes word and received, written by the agent thread without a lock, safe to
      // read.
      agent.thread.join();
      EXPECT_OK(err); // a missing answer is only logged
      EXPECT_EQ(agent.word, 100u);
      ASSERT_GE(agent.received, 0);
      // The agent's duplicate reaches the same connection.
      ASSERT_EQ(write(agent.received, "x", 1), 1);
      char c = 0;
      // The byte written to the received descriptor comes out at the other end of the pair, as it
      // would for pair[0].
      ASSERT_EQ(read(pair[1], &c, 1), 1);
      EXPECT_EQ(c, 'x');
      close(pair[0]);
      close(pair[1]);
   }
}

// The failure's cause and the comments a caller's log shows, newest last.
void ExpectFailure(const TavError& err, int errnum, const std::string& step)
{
   ASSERT_ERR(err);
   EXPECT_TAV_CODE(err, TavErrorClass::Errno, errnum);
   const auto& messages = err.GetBody()->messages;
   // Also keeps size() - 2 below from wrapping.
   ASSERT_GE(messages.size(), 2u) << err.Summarize();
   EXPECT_EQ(messages[messages.size() - 2], step);
   EXPECT_EQ(messages.back(), "On sending FD to tav-agent");
}

// Binds without listening, so the path exists but connections are refused until the caller calls
// listen. The caller owns the descriptor and removes the file.
int BindUnix(const std::string& path)
{
   int fd = socket(AF_UNIX, SOCK_STREAM, 0);
   sockaddr_un a;
   EXPECT_EQ(Plat::MakeUnixSocketAddress(path, a), 0);
   EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << strerror(errno);
   return fd;
}

TEST(SocketHandoff, NoAgentIsAConnectError)
{
   const TavTest::TempDir dir("tavhandoff");
   const std::string path = dir.Join("tav-agent-fd-tunnel");
   // Descriptor 0 is just a filler: connecting fails before anything could be passed.
   ExpectFailure(SendSocketToLocalAgent(0, path), ENOENT, "While connecting.");
   // An agent that is gone leaves its socket file behind.
   close(BindUnix(path));
   ExpectFailure(SendSocketToLocalAgent(0, path), ECONNREFUSED, "While connecting.");
   unlink(path.c_str());
}

TEST(SocketHandoff, APathTooLongForAnAddressIsRefusedNotCut)
{
   const TavTest::TempDir dir("tavhandoff");
   std::string longest = dir.Path() + "/";
   // Fills the path to exactly kMaxUnixSocketPath characters; the extra "a" below makes it one too
   // long.
   longest += std::string(Plat::kMaxUnixSocketPath - longest.size(), 'a');
   // A listener at the path the long one would be cut to must not be reached.
   const int listener = BindUnix(longest);
   ASSERT_EQ(listen(listener, 1), 0);
   ExpectFailure(SendSocketToLocalAgent(0, longest + "a"), ENAMETOOLONG, "While connecting.");
   close(listener);
   unlink(longest.c_str());
}

TEST(SocketHandoff, AnAgentThatIsNotRootGetsNothing)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to start an agent as another user";
   }
   const TavTest::TempDir dir("tavhandoff");
   // The child gives up root before it binds, so the directory must let other users create files.
   ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
   const std::string path = dir.Join("tav-agent-fd-tunnel");
   // The child writes a byte once it listens, so the parent does not connect too early.
   int ready[2];
   ASSERT_EQ(pipe(ready), 0);
   pid_t agent = fork();
   // The group is changed first, because after setuid the process may no longer change it. The
   // child leaves through _exit, so it runs neither the parent's test cleanup nor the removal of
   // the directory.
   if (agent == 0) {
      // The peer's credentials are those of the process that listens.
      if (setgid(65534) != 0 || setuid(65534) != 0) {
         _exit(3);
      }
      int l = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a;
      if (Plat::MakeUnixSocketAddress(path, a) != 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
          listen(l, 1) != 0) {
         _exit(4);
      }
      (void)!write(ready[1], "r", 1);
      int c = accept(l, nullptr, nullptr);
      char buf[16];
      _exit(c >= 0 && read(c, buf, sizeof(buf)) == 0 ? 0 : 1); // 0: nothing was sent
   }
   ASSERT_GT(agent, 0);
   // With the parent's write end closed, a child that dies early gives end of file on the read
   // below instead of blocking it.
   close(ready[1]);
   char r;
   ASSERT_EQ(read(ready[0], &r, 1), 1);
   close(ready[0]);
   int pair[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
   TavError err = SendSocketToLocalAgent(pair[0], path);
   // The peer is refused after the connection is made, so the last step named is the credential
   // check and not "While connecting."
   ExpectFailure(err, EPERM,
                 "Unauthorized user ID 65534 and group ID 65534 found on the tav-agent socket connection! Rejecting "
                 "connection!");
   int status = 0;
   // Exit status 0 means that the agent accepted and then read end of file, with no byte sent; 3
   // and 4 mark setup failures.
   ASSERT_EQ(waitpid(agent, &status, 0), agent);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   close(pair[0]);
   close(pair[1]);
   unlink(path.c_str());
}

} // namespace
