// ClientFailureLog: bounds what one client's repeated failures write to
// the log, so that a client sending bad requests all day cannot fill the
// disk with them.
//
// A failure is named by who caused it (a client: a peer address, a
// management user) and its cause (a short key of what failed, the same for
// every repeat: the method and fault, the wire step and result; never text
// the client chose). The first few failures of one cause from one client
// (kWrittenInFull, unless the caller allows more) are written as before. Later ones within a period are only counted;
// the first failure of that cause after the period has ended writes one line
// saying how many were not written, and a period with none written or
// counted starts the cause afresh. Counts still held for a period that has
// ended are written by the next failure of any cause (at most once a
// second), so that a client that stops does not take its count with it.
//
// The table is bounded: past kMaxKeys causes and clients, new ones are
// counted together under one "other clients" entry.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Kernix::Service {
class Logger;
}

class ClientFailureLog {
public:
   using Clock = std::chrono::steady_clock;
   static constexpr size_t kWrittenInFull = 3;
   static constexpr std::chrono::seconds kPeriod{60};
   static constexpr size_t kMaxKeys = 1024;

   // One line of counts to write: how many failures of the cause from the
   // client were not written over the seconds given.
   struct Unwritten {
      std::string client;
      std::string cause;
      uint64_t count = 0;
      int64_t seconds = 0;
   };
   struct Verdict {
      bool writeInFull = false;
      std::vector<Unwritten> counts; // to be written first
   };

   // The decision for one failure at now, of which inFull are written in
   // full per period; what it returns is no longer held.
   Verdict Note(const std::string& client, const std::string& cause, Clock::time_point now,
                size_t inFull = kWrittenInFull);

   // The process's table, used by Admit.
   static ClientFailureLog& Shared();

   // Notes the failure in the process's table and writes, to logger at
   // level, the lines of counts now due; true when the caller writes the
   // failure itself in full.
   static bool Admit(Kernix::Service::Logger* logger, int level, const std::string& client, const std::string& cause,
                     size_t inFull = kWrittenInFull);

private:
   struct Entry {
      Clock::time_point periodStart;
      size_t writtenInFull = 0;
      uint64_t unwritten = 0;
   };
   void TakeEndedLocked(Clock::time_point now, std::vector<Unwritten>& out);

   std::mutex _lock;
   std::map<std::pair<std::string, std::string>, Entry> _entries;
   Clock::time_point _lastSweep{};
};
