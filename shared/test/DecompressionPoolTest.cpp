/*
 * Checks the pool that compresses and decompresses updates in the caller's buffer: size limits,
 * both decoding modes, error texts and the process-wide start. Most tests build a pool of their
 * own, start it, and turn its asynchronous completions into plain results with DecompressAndWait.
 * Counting stands in as the dispatcher and shows which completions went through it. The last test
 * uses the process-wide functions instead, and its DecompressorInit call must be the first in its
 * process.
 */
#include "shared/DecompressionPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "shared/FastLz.h"
#include "tests/support/TavTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Largest update the pools here accept, 1 MiB. The cases sit on both sides of it.
constexpr uint32_t kMax = 1 << 20;

// The zeros collapse to almost nothing while the random tail stays literal, so one block holds
// both long matches and long literal runs. The fixed seed makes each run see the same bytes.
Bytes ZerosThenRandom(size_t zeros, size_t tail, uint32_t seed)
{
   std::mt19937 gen(seed);
   Bytes b(zeros, 0);
   for (size_t i = 0; i < tail; ++i) {
      b.push_back(uint8_t(gen()));
   }
   return b;
}

// Steps through the 44 characters of kWords seven at a time and shifts by one every 100 bytes. The
// pattern repeats often enough to compress without being one constant run. Subtracting one from
// sizeof leaves out the terminator.
Bytes Text(size_t n)
{
   static const char kWords[] = "replica disk group instance sector checksum ";
   Bytes b(n);
   for (size_t i = 0; i < n; ++i) {
      b[i] = uint8_t(kWords[(i * 7 + i / 100) % (sizeof kWords - 1)]);
   }
   return b;
}

// The output has room for input that does not shrink: the input, a twentieth more and 66 bytes, so
// 171 for an input of 100. It is then cut to the length really used.
Bytes Compressed(const Bytes& in)
{
   Bytes out(in.size() + in.size() / 20 + 66);
   out.resize(size_t(tav_fastlz_compress(in.data(), int(in.size()), out.data())));
   return out;
}

// The counter is atomic because completions may arrive on the pool's threads while the test thread
// reads it.
struct Counting {
   std::atomic<int> dispatched{0};
   TavShared::CompletionDispatcher Dispatcher()
   {
      // The function holds a plain pointer to this object, so the object has to outlive every
      // completion passed through it.
      return [this](TavError err, TavShared::Completion c) {
         // Counted before the completion runs: the completion wakes the waiting test, which may
         // read the counter at once.
         ++dispatched;
         c(err);
      };
   }
};

// The completion may run before get_future is called; the promise keeps the value until then. buf
// must hold the larger of len and ulen, since the block is read from it and the update is left in
// it.
TavError DecompressAndWait(DecompressionPool& pool, uint8_t* buf, TavWireCompressionType type, uint32_t len,
                           uint32_t ulen)
{
   std::promise<TavError> p;
   pool.Decompress(buf, type, len, ulen, [&p](TavError err) { p.set_value(err); });
   auto f = p.get_future();
   EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
   return f.get();
}

bool Mentions(const TavError& err, const std::string& text) { return err.Summarize().find(text) != std::string::npos; }

TEST(DecompressionPool, CompressBufferSize)
{
   // Both figures fit the input plus a twentieth, rounded up to a multiple of 1024, plus 65536.
   // For 1048576 that is 1101824 + 65536 = 1167360.
   EXPECT_EQ(DecompressionPool::CompressBufferSize(1048576), 1167360u);
   EXPECT_EQ(DecompressionPool::CompressBufferSize(100), 1024u + 65536u);
}

TEST(DecompressionPool, CompressorBoundsAndPayoff)
{
   Counting counting;
   Kernix::Ref<DecompressionPool> pool(new DecompressionPool(2, kMax, true, counting.Dispatcher()));
   pool->Start();
   struct Case {
      Bytes data;
      bool compressed;
   };
   std::mt19937 gen(3);
   Bytes random(4096);
   for (auto& x : random) {
      x = uint8_t(gen());
   }
   // Pairs around each limit: 15 bytes are refused and 16 accepted, kMax is accepted and kMax + 1
   // refused. The random bytes are within the limits but do not shrink, so they are refused too.
   std::vector<Case> cases = {{Bytes(15, 0), false}, {Bytes(16, 0), true},        {random, false},
                              {Text(100000), true},  {Bytes(kMax + 1, 0), false}, {Bytes(kMax, 0), true}};
   for (Case& c : cases) {
      SCOPED_TRACE(c.data.size());
      Bytes buffer = c.data;
      std::promise<std::pair<bool, uint32_t>> p;
      // The lambda uses locals of this loop pass by reference. That works because the test waits
      // on the future before the pass ends.
      pool->RequestCompressor([&](TavShared::TavCompressor* comp) {
         EXPECT_EQ(comp->GetType(), kTavWireCompressionFastLZ);
         uint32_t clen = 0;
         bool ok = comp->Compress(buffer.data(), uint32_t(buffer.size()), clen);
         p.set_value({ok, clen});
      });
      auto [ok, clen] = p.get_future().get();
      EXPECT_EQ(ok, c.compressed);
      if (!ok) {
         EXPECT_EQ(buffer, c.data) << "a refused compression leaves the buffer alone";
         continue;
      }
      // A successful compression must save at least one byte.
      ASSERT_LT(clen, c.data.size());
      buffer.resize(std::max<size_t>(clen, c.data.size()));
      // The block is decoded in the same buffer it was compressed in, which still has the full
      // size of the update.
      EXPECT_OK(DecompressAndWait(*pool, buffer.data(), kTavWireCompressionFastLZ, clen, uint32_t(c.data.size())));
      buffer.resize(c.data.size());
      EXPECT_EQ(buffer, c.data);
   }
}

TEST(DecompressionPool, DecodesInBothModes)
{
   for (bool inPlace : {true, false}) {
      SCOPED_TRACE(inPlace ? "in place" : "copying");
      Counting counting;
      Kernix::Ref<DecompressionPool> pool(new DecompressionPool(3, kMax, inPlace, counting.Dispatcher()));
      pool->Start();
      int n = 0;
      // Covers both block levels, as the compressor changes level at 65536 bytes: 300 is below and
      // the others are above. The run of sevens is exactly the largest size allowed.
      for (const Bytes& data : {Text(70000), ZerosThenRandom(300000, 300000, 5), Bytes(kMax, 7), Text(300)}) {
         Bytes block = Compressed(data);
         // Sized for whichever is larger, because the buffer first carries the block and then the
         // decoded update.
         Bytes buffer(std::max(block.size(), data.size()));
         std::memcpy(buffer.data(), block.data(), block.size());
         TavError err = DecompressAndWait(*pool, buffer.data(), kTavWireCompressionFastLZ, uint32_t(block.size()),
                                          uint32_t(data.size()));
         ASSERT_OK(err);
         buffer.resize(data.size());
         EXPECT_EQ(buffer, data);
         ++n;
      }
      // One dispatch for each update, whichever mode decoded it.
      EXPECT_EQ(counting.dispatched, n);
   }
}

TEST(DecompressionPool, BadUpdatesFailWithCorruptData)
{
   Bytes data = ZerosThenRandom(50000, 50000, 9);
   Bytes block = Compressed(data);
   struct Case {
      const char* name;
      size_t len;
      size_t ulen;
      const char* detail; // copying mode; in place says "Corrupt data detected."
   };
   // Each case changes only the lengths passed in; the block's bytes stay good. The last one
   // claims 1048577 bytes, one over the limit, and is refused by the size check rather than by the
   // decoder.
   const Case cases[] = {
      {"truncated", block.size() - 7, data.size(), "Corrupt data or buffer too small."},
      {"expects more than it holds", block.size(), data.size() + 100, "Corrupt data or buffer too small."},
      {"expects less than it holds", block.size(), data.size() - 1, "Corrupt data or buffer too small."},
      {"over the largest update", block.size(), kMax + 1, "Update sizes out of bounds"},
   };
   for (bool inPlace : {true, false}) {
      Counting counting;
      Kernix::Ref<DecompressionPool> pool(new DecompressionPool(1, kMax, inPlace, counting.Dispatcher()));
      pool->Start();
      for (const Case& c : cases) {
         SCOPED_TRACE(std::string(c.name) + (inPlace ? " in place" : " copying"));
         Bytes buffer(std::max(c.len, c.ulen) + 16);
         std::memcpy(buffer.data(), block.data(), c.len);
         TavError err =
            DecompressAndWait(*pool, buffer.data(), kTavWireCompressionFastLZ, uint32_t(c.len), uint32_t(c.ulen));
         EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::CorruptUpdateData);
         // rfind with position 0 is a starts-with test. It picks out the size check, whose message
         // is the same in both modes.
         const bool boundsCase = std::string(c.detail).rfind("Update", 0) == 0;
         // The condition groups as (boundsCase || !inPlace), so the generic text is expected only
         // for decoder failures in place.
         EXPECT_TRUE(Mentions(err, boundsCase || !inPlace ? c.detail : "Corrupt data detected.")) << err.Summarize();
         EXPECT_TRUE(Mentions(err, "Couldn't decompress update [len " + std::to_string(c.len) + " ulen " +
                                      std::to_string(c.ulen) + "]"));
      }
   }
}

TEST(DecompressionPool, ForeignTypeLeavesTheBufferAndSkipsTheDispatcher)
{
   Counting counting;
   Kernix::Ref<DecompressionPool> pool(new DecompressionPool(1, kMax, true, counting.Dispatcher()));
   pool->Start();
   // Values on either side of the one type the pool knows. The fill of 0xAB would show any write
   // to the buffer.
   for (uint32_t type : {0u, 2u}) {
      Bytes buffer(20, 0xAB);
      TavError err = DecompressAndWait(*pool, buffer.data(), TavWireCompressionType(type), 10, 20);
      EXPECT_TRUE(Mentions(err, "Unknown compression type " + std::to_string(type) + " on update [len 10 ulen 20]"))
         << err.Summarize();
      EXPECT_EQ(buffer, Bytes(20, 0xAB));
   }
   // The completion did arrive with its error, but without passing through the dispatcher.
   EXPECT_EQ(counting.dispatched, 0);
}

TEST(DecompressionPool, FirstInitOfTheProcessWinsAndTheLargerLimitHolds)
{
   Counting first, second;
   TavShared::DecompressorInit(2, kMax, true, first.Dispatcher());
   // Asks for a limit of 16, the copying mode and another dispatcher. Had the limit taken effect,
   // the 50000-byte update below would be refused.
   TavShared::DecompressorInit(5, 16, false, second.Dispatcher());
   Bytes data = Text(50000);
   Bytes block = Compressed(data);
   Bytes buffer(data.size());
   std::memcpy(buffer.data(), block.data(), block.size());
   std::promise<TavError> p;
   TavShared::Decompress(buffer.data(), kTavWireCompressionFastLZ, uint32_t(block.size()), uint32_t(data.size()),
                         [&p](TavError err) { p.set_value(err); });
   EXPECT_OK(p.get_future().get());
   EXPECT_EQ(buffer, data);
   EXPECT_EQ(first.dispatched, 1);
   EXPECT_EQ(second.dispatched, 0);

   // The compressor of the first pool accepts updates up to its own maximum.
   std::promise<bool> c;
   // Far above the 16 of the second start and below kMax, so acceptance shows which limit holds.
   Bytes big(70000, 0);
   TavShared::RequestCompressor([&](TavShared::TavCompressor* comp) {
      uint32_t clen = 0;
      c.set_value(comp->Compress(big.data(), uint32_t(big.size()), clen));
   });
   EXPECT_TRUE(c.get_future().get());

   // A later start with a larger limit (the client library after the
   // server, say) raises it; threads and dispatcher stay the first's.
   auto compressAboveMax = [] {
      // Tries kMax + 4096 = 1052672 bytes, which is over the first limit and under the doubled
      // one. The same call must therefore fail before the next start and succeed after it.
      std::promise<bool> done;
      Bytes above(kMax + 4096, 0);
      TavShared::RequestCompressor([&](TavShared::TavCompressor* comp) {
         uint32_t clen = 0;
         done.set_value(comp->Compress(above.data(), uint32_t(above.size()), clen));
      });
      return done.get_future().get();
   };
   EXPECT_FALSE(compressAboveMax());
   TavShared::DecompressorInit(3, 2 * kMax, false, second.Dispatcher());
   EXPECT_TRUE(compressAboveMax());
   // The raised limit has to hold for decompression as well as for compression.
   Bytes large = Text(kMax + 4096);
   Bytes largeBlock = Compressed(large);
   Bytes largeBuffer(large.size());
   std::memcpy(largeBuffer.data(), largeBlock.data(), largeBlock.size());
   std::promise<TavError> d;
   TavShared::Decompress(largeBuffer.data(), kTavWireCompressionFastLZ, uint32_t(largeBlock.size()),
                         uint32_t(large.size()), [&d](TavError err) { d.set_value(err); });
   EXPECT_OK(d.get_future().get());
   EXPECT_EQ(largeBuffer, large);
   // Two decompressions give two dispatches; the compressor requests in between add none.
   EXPECT_EQ(first.dispatched, 2);
   EXPECT_EQ(second.dispatched, 0);
}

} // namespace
