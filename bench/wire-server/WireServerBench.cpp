// REPLICA_UPDATE frames of --kib KiB (plain, CRC on) sent over a unix socket
// pair into a ClientConnection whose group writes a disk file, timed against
// a reference server on the same kind of socket that reads each frame and
// checks its CRC and writes its payload into a file with pwrite, answering
// nothing. Both sides
// write their file once untimed first; then --rounds timed passes alternate
// and each side keeps its best.
//
// Usage: bench_wire_server [--dir D] [--count N] [--kib K] [--rounds R]
// The last line is "ratio updates: X" (wire server / reference, as
// throughput; 1.0 means as fast as the reference).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "server/wire/AsioWireServerStream.h"
#include "server/wire/ClientConnection.h"
#include "server/storage/GroupState.h"
#include "server/wire/test/WireFrames.h"

namespace {

using Clock = std::chrono::steady_clock;
using Local = boost::asio::local::stream_protocol;
using namespace WireTest;

struct Args {
   std::string dir = "/tmp";
   uint32_t count = 4000;
   uint32_t kib = 64;
   int rounds = 5;
};

std::vector<uint8_t> Frames(uint32_t count, uint32_t kib, uint64_t sid)
{
   std::vector<uint8_t> all;
   auto data = Pattern(kib * 1024, 5);
   for (uint32_t i = 0; i < count; ++i) {
      auto f = Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, i + 10, sid, UpdateBody("disk-1", uint64_t{i} * kib * 1024, data));
      all.insert(all.end(), f.begin(), f.end());
   }
   return all;
}

double Reference(const Args& a, const std::vector<uint8_t>& frames, const std::string& file)
{
   boost::asio::io_context io;
   Local::socket c(io), s(io);
   boost::asio::local::connect_pair(c, s);
   int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
   auto start = Clock::now();
   std::thread sender([&] { boost::asio::write(c, boost::asio::buffer(frames)); });
   std::vector<uint8_t> buf(sizeof(TavWireUpdateRequest) + a.kib * 1024);
   for (uint32_t i = 0; i < a.count; ++i) {
      TavWireHeader h;
      boost::asio::read(s, boost::asio::buffer(&h, sizeof(h)));
      boost::asio::read(s, boost::asio::buffer(buf.data(), h.length));
      // The frame CRC is part of what any server of this protocol does.
      uint32_t crc = TavWire::ContinueCrc(TavWire::HeaderCrc(h), buf.data(), h.length);
      if (crc != h.checksum) {
         std::fprintf(stderr, "reference: bad frame CRC\n");
         std::exit(1);
      }
      TavWireUpdateRequest r;
      std::memcpy(&r, buf.data(), sizeof(r));
      if (::pwrite(fd, buf.data() + sizeof(r), r.dataLength, static_cast<off_t>(r.offset)) < 0) {
         std::perror("pwrite");
         std::exit(1);
      }
   }
   sender.join();
   double secs = std::chrono::duration<double>(Clock::now() - start).count();
   ::close(fd);
   return double(a.count) * a.kib / 1024.0 / secs;
}

double Wire(const Args& a, const std::string& groupDir, const std::string& group)
{
   boost::asio::io_context io;
   auto work = boost::asio::make_work_guard(io);
   std::vector<std::thread> threads;
   for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] { io.run(); });
   }
   boost::asio::io_context clientIo;
   Local::socket c(clientIo), s(io);
   boost::asio::local::connect_pair(c, s);
   auto conn = std::make_shared<TavServer::ClientConnection>(
      io, std::make_unique<TavServer::AsioWireServerStream<Local::socket>>(std::move(s)));
   conn->Start();
   auto hs = Handshake();
   boost::asio::write(c, boost::asio::buffer(hs));
   TavWireHandshakeResponse hr;
   boost::asio::read(c, boost::asio::buffer(&hr, sizeof(hr)));
   auto init = Frame(TAV_WIRE_PROTOCOL_INIT_SESSION, 1, 0, InitSessionBody(group));
   boost::asio::write(c, boost::asio::buffer(init));
   TavWireHeader h;
   boost::asio::read(c, boost::asio::buffer(&h, sizeof(h)));
   std::vector<uint8_t> body(h.length);
   boost::asio::read(c, boost::asio::buffer(body));
   if (h.code != 0) {
      std::fprintf(stderr, "session set-up failed: %u\n", h.code);
      std::exit(1);
   }
   auto frames = Frames(a.count, a.kib, h.sessionId);
   auto start = Clock::now();
   std::thread sender([&] { boost::asio::write(c, boost::asio::buffer(frames)); });
   for (uint32_t i = 0; i < a.count; ++i) {
      TavWireHeader r;
      boost::asio::read(c, boost::asio::buffer(&r, sizeof(r)));
      std::vector<uint8_t> rb(r.length);
      if (r.length != 0) {
         boost::asio::read(c, boost::asio::buffer(rb));
      }
      if (r.code != 0) {
         std::fprintf(stderr, "update failed: %u\n", r.code);
         std::exit(1);
      }
   }
   sender.join();
   double secs = std::chrono::duration<double>(Clock::now() - start).count();
   conn->Stop();
   conn.reset();
   work.reset();
   io.stop();
   for (auto& t : threads) {
      t.join();
   }
   (void)groupDir;
   return double(a.count) * a.kib / 1024.0 / secs;
}

} // namespace

int main(int argc, char** argv)
{
   Args a;
   for (int i = 1; i + 1 < argc; i += 2) {
      std::string k = argv[i];
      if (k == "--dir") a.dir = argv[i + 1];
      else if (k == "--count") a.count = static_cast<uint32_t>(std::atoi(argv[i + 1]));
      else if (k == "--kib") a.kib = static_cast<uint32_t>(std::atoi(argv[i + 1]));
      else if (k == "--rounds") a.rounds = std::atoi(argv[i + 1]);
   }
   if (a.kib == 0 || a.kib > 128 || a.count == 0) {
      std::fprintf(stderr, "--kib must be 1..128 and --count above 0\n");
      return 2;
   }
   const std::string root = a.dir + "/bench-wire-" + std::to_string(::getpid());
   std::filesystem::create_directories(root + "/group");
   const std::string group = "bench-group";
   const uint64_t size = uint64_t{a.count} * a.kib * 1024;
   auto active = std::make_shared<TavServer::ActiveGroup>(
      group, root + "/group", std::vector<TavServer::ActiveGroup::DiskConfig>{{"disk-1", size}});
   TavServer::GroupState::Register(std::make_shared<TavServer::GroupState>(
      group, std::make_shared<TavServer::GroupClientHandler>(active, 0, "")));

   auto refFrames = Frames(a.count, a.kib, 1);
   Reference(a, refFrames, root + "/reference.img");
   Wire(a, root + "/group", group);
   double bestRef = 0, bestWire = 0, firstRatio = 0;
   for (int r = 0; r < a.rounds; ++r) {
      double ref = Reference(a, refFrames, root + "/reference.img");
      double wire = Wire(a, root + "/group", group);
      if (r == 0) {
         firstRatio = wire / ref;
      }
      bestRef = std::max(bestRef, ref);
      bestWire = std::max(bestWire, wire);
      std::printf("round %d: reference %.1f MiB/s, wire server %.1f MiB/s\n", r + 1, ref, wire);
   }
   TavServer::GroupState::Release(group);
   std::filesystem::remove_all(root);
   std::printf("first-round ratio updates: %.3f\n", firstRatio);
   std::printf("ratio updates: %.3f\n", bestWire / bestRef);
   return 0;
}
