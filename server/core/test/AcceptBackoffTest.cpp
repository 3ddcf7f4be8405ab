// A listener that runs out of descriptors pauses and reports the run of
// failed accepts a bounded number of times, then accepts again once
// descriptors are free.
#include "server/core/AcceptBackoff.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/helpers/UnixSocketAddress.h"
#include "server/core/BoostTCPServerSocket.h"
#include "server/core/TavTunneledServerSocket.h"
#include "tests/support/DataPathTestSupport.h"
#include "shared/TavLogger.h"
#include "tests/support/FreshProcess.h"

using namespace TavServer;
using namespace DataPathTest;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

TEST(AcceptBackoff, ReportsARunOncePerIntervalAndItsEndOnce)
{
   AcceptBackoff b;
   const auto t0 = AcceptBackoff::Clock::now();
   uint64_t n = 0;
   EXPECT_TRUE(b.OnShortage(t0, n));
   EXPECT_EQ(n, 1u);
   for (int i = 1; i < 50; ++i) {
      EXPECT_FALSE(b.OnShortage(t0 + std::chrono::milliseconds(i * 100), n));
   }
   EXPECT_TRUE(b.OnShortage(t0 + AcceptBackoff::kReportInterval + std::chrono::seconds(1), n));
   EXPECT_EQ(n, 50u); // the 49 unreported and this one
   EXPECT_TRUE(b.OnAccepted(n));
   EXPECT_EQ(n, 51u);
   EXPECT_FALSE(b.OnAccepted(n)); // no run to end
   // A new run is reported at once.
   EXPECT_TRUE(b.OnShortage(t0 + AcceptBackoff::kReportInterval + std::chrono::seconds(2), n));
   EXPECT_EQ(n, 1u);

   EXPECT_TRUE(AcceptBackoff::IsShortage(boost::system::error_code(EMFILE, boost::system::system_category())));
   EXPECT_TRUE(AcceptBackoff::IsShortage(boost::system::error_code(ENFILE, boost::system::system_category())));
   EXPECT_FALSE(AcceptBackoff::IsShortage(boost::system::error_code(ECONNABORTED, boost::system::system_category())));
   EXPECT_FALSE(AcceptBackoff::IsShortage(boost::system::error_code(ECANCELED, boost::system::system_category())));
}

// Takes every descriptor below a lowered limit; gives them back and the
// limit with it when it ends.
class DescriptorsTaken {
public:
   DescriptorsTaken()
   {
      EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &_old), 0);
      rlimit low = _old;
      low.rlim_cur = static_cast<rlim_t>(::dup(0)) + 1;
      ::close(static_cast<int>(low.rlim_cur - 1));
      EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
      for (int fd; (fd = ::dup(0)) >= 0;) {
         _held.push_back(fd);
      }
      EXPECT_EQ(errno, EMFILE);
   }
   ~DescriptorsTaken() { Free(); }
   void Free()
   {
      for (int fd : _held) {
         ::close(fd);
      }
      _held.clear();
      ::setrlimit(RLIMIT_NOFILE, &_old);
   }

private:
   rlimit _old{};
   std::vector<int> _held;
};

// The descriptor limit is the process's: the cases run in a child of their
// own.
TEST(AcceptBackoff, ListenerOutOfDescriptorsPausesAndResumes)
{
   TavTest::InFreshProcess([] {
      EnsurePool();
      LogLines log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_ERROR);
      Kernix::Ref<BoostTCPServerSocket> sock(new BoostTCPServerSocket(false));
      sock->Listen("127.0.0.1", 0);
      const int port = sock->GetTCPBindingInfo()->GetPort();
      Completion accepted;
      sock->AsyncAccept([&](Kernix::System::ServerSocket*, Kernix::Exception* e, Kernix::System::Stream* st) {
         accepted.Set(e, st != nullptr ? 1 : 0);
      });
      asio::io_context io;
      tcp::socket client(io);
      client.open(tcp::v4());

      DescriptorsTaken taken;

      // The connection completes in the kernel's queue; the server cannot
      // take it.
      client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
      std::this_thread::sleep_for(std::chrono::seconds(2));
      EXPECT_FALSE(accepted.done);
      // A spinning loop would have written thousands of lines by now.
      EXPECT_EQ(log.Count("Async accept failed with: "), 1) << log.Lines().size() << " lines";

      taken.Free();
      ASSERT_TRUE(accepted.Wait());
      EXPECT_FALSE(accepted.failed) << accepted.error;
      EXPECT_EQ(accepted.count, 1);
      EXPECT_TRUE(log.WaitFor("Accepting connections again after "));
      sock->Close();
   });
}

TEST(AcceptBackoff, TunnelListenerOutOfDescriptorsPausesAndResumes)
{
   TavTest::InFreshProcess([] {
      EnsurePool();
      TempDir dir;
      const std::string path = dir.Path() + "/tunnel";
      LogLines log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_ERROR);
      Kernix::Ref<TavTunneledServerSocket> sock;
      TavTunneledServerSocket::Create(sock);
      sock->Listen(path);
      bool delivered = false;
      sock->AsyncAccept(
         [&](Kernix::System::ServerSocket*, Kernix::Exception*, Kernix::System::Stream*) { delivered = true; });
      const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(client, 0);
      DescriptorsTaken taken;
      sockaddr_un a;
      ASSERT_EQ(Plat::MakeUnixSocketAddress(path, a), 0);
      ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      EXPECT_FALSE(delivered); // no failure is handed to the consumer
      EXPECT_EQ(log.Count("Async accept failed with: "), 1) << log.Lines().size() << " lines";
      taken.Free();
      EXPECT_TRUE(log.WaitFor("Accepting connections again after "));
      ::close(client);
      sock->Close();
   });
}

} // namespace
