// FileEvents: the order in which a test program flushes, renames and flushes
// the folders of its files, for the tests that show that a file the server
// replaces is written aside, flushed, renamed and its folder flushed, and
// that a removal is flushed; and folder and file flushes that fail.
//
// The program's fsync, fdatasync and rename pass through this support once
// it is linked in (tavtest_fileevents); a test program that defines one of
// them itself cannot link it. Each forwards to the C library's function.
//
// Recorded in order, for paths below the prefix given to Record only:
//   "flush <path>"                  a successful fsync or fdatasync of a file
//   "flush-folder <path>: <names>"  a successful fsync of a folder, with the
//                                   names it held then, sorted, blank-separated
//   "rename <from> <to>"            a successful rename
//
// Threads: safe from any thread; Record, Stop and FailFolderFlushes are
// meant for the test's own thread between operations.
#pragma once

#include <string>
#include <vector>

namespace TavTest::FileEvents {

// Paths in the log are canonical (symbolic links resolved), as this gives
// them; a test compares with what it gives for its own paths.
std::string Canonical(const std::string& path);

// Clears the log and records the events below prefix from now on.
void Record(const std::string& prefix);
// Records nothing more; the log stays readable.
void Stop();
std::vector<std::string> Events();
// From now on every fsync of a folder below prefix fails with EIO and changes
// nothing ("" ends it).
void FailFolderFlushes(const std::string& prefix);
// The nth flush of a file below prefix from now on flushes and then fails
// with EIO, as a disk that reports an error once the data is down may do
// (nth 0 ends it).
void FailFileFlushAfterwards(const std::string& prefix, int nth);
// How many flushes are still to come before that one (0: it came).
int FileFlushesLeftToFail();

// Records from construction to destruction, and ends refused folder flushes.
struct Scope {
   explicit Scope(const std::string& prefix) { Record(prefix); }
   ~Scope()
   {
      Stop();
      FailFolderFlushes("");
      FailFileFlushAfterwards("", 0);
   }
   Scope(const Scope&) = delete;
   Scope& operator=(const Scope&) = delete;
};

} // namespace TavTest::FileEvents
