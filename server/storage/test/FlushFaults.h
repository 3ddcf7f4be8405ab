// Flush faults for the storage tests: the program's fsync and fdatasync pass
// through this test support, which can make them fail with EIO for the files
// a predicate names (by the path the descriptor was opened with; the data
// itself is left alone, as after a device that lost its write cache), and
// can act as a file system whose unflushed writes a power loss discards: it
// keeps each named file as it stood at its last flush and puts it back.
//
// Threads: safe from any thread; FailWhen and Clear are meant for the test's
// own thread between operations.
#pragma once

#include <functional>
#include <string>

namespace StorageTest {

class FlushFaults {
public:
   // Every later flush of a file whose path satisfies `which` fails.
   static void FailWhen(std::function<bool(const std::string& path)> which);
   // Flushes succeed again; the count of refused flushes starts over; no
   // image is kept any more.
   static void Clear();
   // From now on every successful flush of a file whose path satisfies
   // `which` keeps the whole file as it then stands.
   static void KeepFlushedImages(std::function<bool(const std::string& path)> which);
   // As a power loss: every file of which an image was kept is put back to
   // it, losing what was written after its last flush. REQUIRES: none of
   // those files is being written.
   static void PowerLoss();
   // Flushes refused since the last Clear.
   static int Refused();

   // Clears at the end of the scope, also when an assertion leaves it.
   struct Scope {
      explicit Scope(std::function<bool(const std::string& path)> which) { FailWhen(std::move(which)); }
      ~Scope() { Clear(); }
      Scope(const Scope&) = delete;
      Scope& operator=(const Scope&) = delete;
   };
};

} // namespace StorageTest
