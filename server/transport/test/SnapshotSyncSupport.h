// Test support of the transport's copiers: a library sync of local images
// and files held by a test provider, a sync interface and a file interface
// that record what would reach the target (and can hold or fail answers),
// and an IO memory that can refuse chosen requests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/lumo/Lumo.h"
#include "platform/uqtransport/UqTransport.h"
#include "server/core/IoMemoryControl.h"
#include "server/transport/KvMap.h"
#include "server/transport/SyncWorkflow.h"
#include "shared/JoinableItem.h"
#include "tests/support/LumoTestThreads.h"
#include "tests/support/TempDir.h"
#include "wireclient/TavWireProtocolClient.h"

namespace TavTransportTest {


inline UqUuid Key(uint8_t fill)
{
   UqUuid u;
   std::memset(u.bytes, fill, sizeof u.bytes);
   return u;
}

// One workflow's outcome.
struct Outcome {
   std::promise<std::pair<TavError, std::map<std::string, std::string>>> promise;
   // Must stay declared after promise: members are initialized in declaration order and this one
   // is taken from it.
   std::future<std::pair<TavError, std::map<std::string, std::string>>> future = promise.get_future();
   std::atomic<int> calls{0};
   // The returned function captures this, so the Outcome must outlive the workflow that may call
   // it. The entries are copied because the results map is only passed by reference.
   TavTransport::SyncWorkflow::Completion Fn()
   {
      return [this](TavError err, const TavTransport::KvMap& r) {
         std::map<std::string, std::string> items;
         for (const auto& [k, v] : r.Entries()) {
            items[k] = v;
         }
         // Only the first call fulfils the promise, since a second set_value would throw. The
         // counter still rises, so a test can check that completion ran exactly once.
         if (calls++ == 0) {
            promise.set_value({err, items});
         }
      };
   }
   bool Ready(std::chrono::milliseconds wait = std::chrono::milliseconds(0))
   {
      return future.wait_for(wait) == std::future_status::ready;
   }
   // Call at most once: future.get() takes the value out and leaves the future invalid, after
   // which Ready may not be used either. The time limit turns a completion that never comes into a
   // test failure instead of a hang.
   std::pair<TavError, std::map<std::string, std::string>> Get()
   {
      if (!Ready(std::chrono::seconds(30))) {
         ADD_FAILURE() << "completion never ran";
         return {TavError::New(), {}};
      }
      return future.get();
   }
};

// A library sync served by a test provider; completed and released at the
// end of the test.
class SnapshotSyncTest : public TavTest::TempDirTest {
protected:
   static void SetUpTestSuite()
   {
      // Each suite derived from this fixture runs the setup again, but the flag lets Lumo_Init run
      // once per process.
      static std::once_flag once;
      std::call_once(once, [] { Lumo_Init(TavTest::LumoCreateThread, TavTest::LumoDestroyThread); });
   }

   void SetUp() override
   {
      UqTransportCallbacks cbs{nullptr, nullptr, nullptr, &SnapshotSyncTest::OnStart, &SnapshotSyncTest::OnCancel};
      ASSERT_EQ(UqTransport_Create(&cbs, "CopierTest", this, &TavTest::kLumoWorkers, 0, 1, &_transport), 0);
   }

   void TearDown() override
   {
      // A test that never called Start has no sync to finish. Otherwise the sync is completed,
      // waited for and released before the transport it belongs to is destroyed.
      if (_sync != nullptr) {
         UqTransport_SyncComplete(_sync, 0, nullptr);
         int status = 0;
         UqTransportDriver_WaitComplete(_sync, 10000, &status);
         UqTransportDriver_Release(_sync);
      }
      UqTransport_Destroy(_transport);
   }

   // REQUIRES: called once per test.
   UqSyncData* Start(const std::vector<UqTransportDriverDisk>& disks,
                     const std::vector<UqTransportDriverFile>& files = {})
   {
      UqTransportMetadata* options = UqTransport_CreateMetadata();
      UqTransportDriverSync req{"CopierTest", UQ_SYNC_TYPE_DELTA, Key(0x11),    options,
                                disks.data(), disks.size(),       files.data(), files.size()};
      UqSyncData* driven = UqTransportDriver_StartSync(&req);
      UqTransport_DestroyMetadata(options);
      std::unique_lock<std::mutex> g(_lock);
      // The predicate also covers a callback that ran before this wait began. As _sync is never
      // reset, a second Start would see the old handle and return without waiting.
      _changed.wait_for(g, std::chrono::seconds(10), [this] { return _sync != nullptr; });
      EXPECT_EQ(_sync, driven);
      return _sync;
   }

   std::string WriteImage(const std::string& name, const std::string& bytes)
   {
      std::string path = Join(name);
      FILE* f = std::fopen(path.c_str(), "wb");
      // Written by length in binary mode, so zero bytes inside the image survive.
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
      return path;
   }

private:
   static void OnStart(void* ctx, UqSyncData* sync, const UqTransportSyncSpec*)
   {
      // ctx is the fixture that SetUp passed to UqTransport_Create. The handle is set under the
      // lock that Start waits with, so the wakeup cannot be missed.
      auto* self = static_cast<SnapshotSyncTest*>(ctx);
      std::lock_guard<std::mutex> g(self->_lock);
      self->_sync = sync;
      self->_changed.notify_all();
   }
   static int OnCancel(void*, UqSyncData*, int) { return 2; }

   UqTransport* _transport = nullptr;
   std::mutex _lock;
   std::condition_variable _changed;
   UqSyncData* _sync = nullptr;
};

// A disk of the target as the copiers see it: records every update, and
// holds or fails answers on request.
class RecordingSyncInterface : public TavWireProtocolClient::SyncInterface {
public:
   struct Update {
      TavWireType::Region region;
      std::string data; // empty for zeroes
      bool zeroes = false;
   };

   RecordingSyncInterface(std::string diskId, uint64_t size)
      : _diskId(std::move(diskId)),
        _size(size)
   {}

   void SendUpdate(TavWireType::Region region, const uint8_t* data, TavWireProtocolClient::SentCallback sent,
                   TavWireProtocolClient::Completion done) override
   {
      // The bytes are copied, so the record stays valid after the copier reuses its buffer.
      Record({region, std::string(reinterpret_cast<const char*>(data), region.length), false}, std::move(sent),
             std::move(done));
   }
   void SendBatchUpdate(const TavWireType::DiskBatchUpdate& batch, TavWireProtocolClient::SentCallback sent,
                        TavWireProtocolClient::Completion done) override
   {
      std::vector<TavWireType::Region> regions;
      // The extents' data lies back to back, and at is the running start of each. With lengths
      // 4096 and 512, the second extent takes bytes 4096 to 4607.
      uint64_t at = 0;
      std::string data(reinterpret_cast<const char*>(batch.data), batch.totalLength);
      {
         std::lock_guard<std::mutex> g(_lock);
         for (uint64_t i = 0; i < batch.extentCount; ++i) {
            updates.push_back(
               {{batch.extents[i].offset, batch.extents[i].length}, data.substr(at, batch.extents[i].length), false});
            at += batch.extents[i].length;
         }
         // A batch adds one update per extent but a single entry here, and it gets a single
         // answer.
         batches.push_back(batch.extentCount);
      }
      Answer(std::move(sent), std::move(done));
   }
   void SendZeroes(TavWireType::Region region, TavWireProtocolClient::SentCallback sent,
                   TavWireProtocolClient::Completion done) override
   {
      Record({region, "", true}, std::move(sent), std::move(done));
   }
   void Cancel(TavError err) override
   {
      // Only notes the error; held answers stay queued until Hold(false).
      std::lock_guard<std::mutex> g(_lock);
      canceled = err;
   }
   std::string GetDiskId() override { return _diskId; }
   uint64_t GetDiskSizeBytes() const override { return _size; }
   void EndRegion(TavWireProtocolClient::FullSyncRegion*) override { ++endedRegions; }

   // The n-th answer (counted from 0) fails with err.
   void FailAnswer(int n, TavError err)
   {
      // n counts from the construction of this object, not from this call, and a later call
      // replaces the earlier choice.
      std::lock_guard<std::mutex> g(_lock);
      _failAt = n;
      _failWith = err;
   }
   // Every answer from the n-th on fails with err (a broken connection).
   void FailAnswersFrom(int n, TavError err)
   {
      // FailAnswer takes _lock itself, so it has to return before the lock is taken here; the
      // mutex is not recursive.
      FailAnswer(n, std::move(err));
      std::lock_guard<std::mutex> g(_lock);
      _failLater = true;
   }
   // Answers wait until Release.
   void Hold(bool on)
   {
      // Hold(false) is what lets the answers go. They are moved out under the lock and scheduled
      // after it is dropped, because a callback may send the next update, which needs the same
      // lock.
      std::vector<std::function<void()>> go;
      {
         std::lock_guard<std::mutex> g(_lock);
         _hold = on;
         if (!on) {
            go.swap(_held);
         }
      }
      for (auto& f : go) {
         ScheduleJoinableFunc([f] { f(); });
      }
   }
   size_t HeldCount()
   {
      std::lock_guard<std::mutex> g(_lock);
      return _held.size();
   }

   // Tests take this lock to read updates, batches or canceled while a copier is still running.
   std::mutex _lock;
   std::vector<Update> updates;
   std::vector<uint64_t> batches;
   TavError canceled;
   std::atomic<int> endedRegions{0};

private:
   void Record(Update u, TavWireProtocolClient::SentCallback sent, TavWireProtocolClient::Completion done)
   {
      {
         std::lock_guard<std::mutex> g(_lock);
         updates.push_back(std::move(u));
      }
      // Called with the lock released, since Answer takes it again.
      Answer(std::move(sent), std::move(done));
   }
   void Answer(TavWireProtocolClient::SentCallback sent, TavWireProtocolClient::Completion done)
   {
      TavError err;
      bool hold = false;
      {
         std::lock_guard<std::mutex> g(_lock);
         // The number is taken when the request arrives, so holding an answer does not change
         // whether it fails. After FailAnswersFrom(2), answers 0 and 1 succeed and 2, 3 and later
         // ones fail; after FailAnswer(2) alone, only 2 does.
         const int answer = _answers++;
         if (answer == _failAt || (_failLater && _failAt >= 0 && answer > _failAt)) {
            err = _failWith;
         }
         hold = _hold;
      }
      // sent runs before done, and also when the answer is a failure.
      auto answer = [sent, done, err] {
         sent();
         done(err);
      };
      if (hold) {
         std::lock_guard<std::mutex> g(_lock);
         _held.push_back(answer);
         return;
      }
      ScheduleJoinableFunc(answer);
   }

   std::string _diskId;
   uint64_t _size;
   int _answers = 0;
   // Answers count from 0, so -1 matches none.
   int _failAt = -1;
   bool _failLater = false;
   TavError _failWith;
   bool _hold = false;
   std::vector<std::function<void()>> _held;
};

// IO memory from the heap that refuses the requests whose numbers (from 0)
// it was given.
class TestIoMemory : public TavServer::IoMemoryControl, public Kernix::ObjectImpl {
public:
   explicit TestIoMemory(std::vector<int> refuse = {})
      : _refuse(std::move(refuse))
   {}
   void AllocAsync(const std::string&, uint32_t size, Callback callback) override
   {
      // Refused requests use up a number too: with {0, 2} the first and third requests get null
      // and the second gets a buffer. The callback runs before AllocAsync returns in both cases.
      int n = _requests++;
      for (int r : _refuse) {
         if (r == n) {
            callback(nullptr, false);
            return;
         }
      }
      // Counted before the callback, which may release the buffer at once and would otherwise
      // drive the count below zero.
      ++outstanding;
      callback(std::malloc(size), false);
   }
   void Release(void* buffer) override
   {
      --outstanding;
      std::free(buffer);
   }
   Counters GetCounters() override { return {}; }
   void LogStats(bool) override {}
   std::string GetName() const override { return "test"; }

   // Buffers granted and not yet released; refusals are not counted, so 0 at the end of a test
   // means that each granted buffer came back.
   std::atomic<int> outstanding{0};

private:
   std::vector<int> _refuse;
   std::atomic<int> _requests{0};
};

} // namespace TavTransportTest
