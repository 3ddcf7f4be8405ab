#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "shared/PlainOrSecureSocket.h"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using boost::system::error_code;
using Dir = PlainOrSecureSocket::Direction;

class PlainOrSecureSocketTest : public testing::Test {
protected:
   void SetUp() override
   {
      _acceptor.open(tcp::v4());
      _acceptor.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
      _acceptor.listen();
      _thread = std::thread([this] { _io.run(); });
   }
   void TearDown() override
   {
      _work.reset();
      _thread.join();
   }
   // Runs f on the strand and waits for it.
   template <class F>
   void OnStrand(F f)
   {
      std::promise<void> p;
      boost::asio::post(_strand, [&] {
         f();
         p.set_value();
      });
      p.get_future().wait();
   }

   boost::asio::io_context _io;
   std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _work{
      new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(_io.get_executor())};
   PlainOrSecureSocket::Strand _strand{boost::asio::make_strand(_io)};
   boost::asio::io_context _serverIo;
   tcp::acceptor _acceptor{_serverIo};
   std::thread _thread;
};

TEST_F(PlainOrSecureSocketTest, DeadlinesArePerDirection)
{
   Kernix::Ref<PlainOrSecureSocket> s(new PlainOrSecureSocket(_acceptor.local_endpoint(), false, _io, _strand));
   OnStrand([&] {
      EXPECT_EQ(s->SetTimer(Dir::kRead, 0), 0u) << "no deadline, generation unchanged";
      EXPECT_EQ(s->SetTimer(Dir::kRead, 300000000), 1u);
      EXPECT_EQ(s->SetTimer(Dir::kWrite, 120000000), 1u);
      EXPECT_EQ(s->SetTimer(Dir::kWrite, 120000000), 2u);
      s->CancelTimer(Dir::kWrite, 2);
      EXPECT_EQ(s->SetTimer(Dir::kRead, -5), 1u) << "the read deadline was not touched by the writes";
   });
}

TEST_F(PlainOrSecureSocketTest, ReadAheadStopsAtAFullBuffer)
{
   Kernix::Ref<PlainOrSecureSocket> s(new PlainOrSecureSocket(_acceptor.local_endpoint(), false, _io, _strand));
   error_code ec;
   ASSERT_TRUE(s->Open(4, ec));
   std::promise<error_code> connected;
   OnStrand([&] { s->Connect(0, 0, 0, [&](const error_code& e) { connected.set_value(e); }); });
   tcp::socket peer(_serverIo);
   _acceptor.accept(peer);
   ASSERT_FALSE(connected.get_future().get());
   boost::asio::write(peer, boost::asio::buffer("0123456789", 10));

   size_t cached = 0;
   while (cached < 4) {
      std::promise<size_t> got;
      OnStrand([&] {
         s->ReadAhead(0, [&](const error_code& e, size_t n) {
            EXPECT_FALSE(e);
            got.set_value(n);
         });
      });
      cached += got.get_future().get();
   }
   EXPECT_EQ(s->CachedBytes(), 4u);
   std::promise<size_t> full;
   OnStrand([&] {
      s->ReadAhead(0, [&](const error_code& e, size_t n) {
         EXPECT_FALSE(e);
         full.set_value(n);
      });
   });
   EXPECT_EQ(full.get_future().get(), 0u);

   // An exact read takes the cached bytes first, then the rest.
   char buf[10] = {};
   std::promise<size_t> read;
   OnStrand([&] {
      s->Read(buf, 10, 0, [&](const error_code& e, size_t n) {
         EXPECT_FALSE(e);
         read.set_value(n);
      });
   });
   EXPECT_EQ(read.get_future().get(), 10u);
   EXPECT_EQ(std::string(buf, 10), "0123456789");
   OnStrand([&] { s->Close(); });
   EXPECT_FALSE(s->IsOpen());
   OnStrand([&] { s->Close(); }); // nothing left to close
}

// The question reaches the socket on its strand, as its operations and its
// close do: a caller off the strand waits while a handler runs there, and
// one on the strand is answered at once.
TEST_F(PlainOrSecureSocketTest, PeerClosedIsAskedOnTheStrand)
{
   Kernix::Ref<PlainOrSecureSocket> s(new PlainOrSecureSocket(_acceptor.local_endpoint(), false, _io, _strand));
   error_code ec;
   ASSERT_TRUE(s->Open(64, ec));
   std::promise<error_code> connected;
   OnStrand([&] { s->Connect(0, 0, 0, [&](const error_code& e) { connected.set_value(e); }); });
   tcp::socket peer(_serverIo);
   _acceptor.accept(peer);
   ASSERT_FALSE(connected.get_future().get());

   std::promise<void> release, entered;
   boost::asio::post(_strand, [&] {
      entered.set_value();
      release.get_future().wait();
   });
   entered.get_future().wait();
   auto asked = std::async(std::launch::async, [&] { return s->PeerClosed(); });
   EXPECT_EQ(asked.wait_for(200ms), std::future_status::timeout) << "answered beside a handler of the strand";
   release.set_value();
   EXPECT_FALSE(asked.get());
   OnStrand([&] { EXPECT_FALSE(s->PeerClosed()) << "on the strand"; });

   peer.close();
   bool closed = false;
   for (int i = 0; i < 200 && !closed; ++i) {
      closed = s->PeerClosed();
      if (!closed)
         std::this_thread::sleep_for(10ms);
   }
   EXPECT_TRUE(closed);
   OnStrand([&] { s->Close(); });
   EXPECT_TRUE(s->PeerClosed()) << "closed";
}

} // namespace
