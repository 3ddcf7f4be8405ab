/*
 * Limits how often the same failure of the same client is logged. Note keeps an entry per client
 * and cause: the first few failures of a period are written in full, later ones only counted.
 * Ended periods hand their counts back to the caller, and Admit logs them after Note has released
 * the lock.
 */
#include "shared/ClientFailureLog.h"

#include "platform/kernix/Logger.h"

namespace {

constexpr std::chrono::seconds kSweepEvery{1};
const char* const kOtherClients = "other clients";

int64_t SecondsBetween(ClientFailureLog::Clock::time_point from, ClientFailureLog::Clock::time_point to)
{
   return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

} // namespace

// The caller holds _lock. Entries with a count are reported and start a new period; those without
// are erased, which makes room in the table.
void ClientFailureLog::TakeEndedLocked(Clock::time_point now, std::vector<Unwritten>& out)
{
   for (auto it = _entries.begin(); it != _entries.end();) {
      Entry& e = it->second;
      if (now - e.periodStart < kPeriod) {
         ++it;
      } else if (e.unwritten == 0) {
         // A quiet period: the next failure of the cause is written again.
         it = _entries.erase(it);
      } else {
         out.push_back({it->first.first, it->first.second, e.unwritten, SecondsBetween(e.periodStart, now)});
         e.unwritten = 0;
         e.periodStart = now;
         ++it;
      }
   }
}

ClientFailureLog::Verdict ClientFailureLog::Note(const std::string& client, const std::string& cause,
                                                 Clock::time_point now, size_t inFull)
{
   Verdict v;
   std::lock_guard<std::mutex> g(_lock);
   // At most one routine sweep a second, so a flood of failures does not walk the whole table each
   // time.
   if (now - _lastSweep >= kSweepEvery) {
      _lastSweep = now;
      TakeEndedLocked(now, v.counts);
   }
   auto key = std::make_pair(client, cause);
   auto it = _entries.find(key);
   if (it == _entries.end() && _entries.size() >= kMaxKeys) {
      TakeEndedLocked(now, v.counts);
      _lastSweep = now;
      // If the sweep freed no place, new pairs share one entry, so the table grows by at most that
      // one.
      if (_entries.size() >= kMaxKeys) {
         key = std::make_pair(std::string(kOtherClients), std::string("any failure"));
      }
      it = _entries.find(key);
   }
   if (it == _entries.end()) {
      it = _entries.emplace(std::move(key), Entry{now, 0, 0}).first;
   }
   Entry& e = it->second;
   if (now - e.periodStart >= kPeriod) {
      if (e.unwritten == 0) {
         e = Entry{now, 0, 0};
      } else {
         v.counts.push_back({it->first.first, it->first.second, e.unwritten, SecondsBetween(e.periodStart, now)});
         // writtenInFull stays, so a cause that goes on failing is only counted until a period
         // passes without unwritten failures.
         e.unwritten = 0;
         e.periodStart = now;
      }
   }
   if (e.writtenInFull < inFull) {
      ++e.writtenInFull;
      v.writeInFull = true;
   } else {
      ++e.unwritten;
   }
   return v;
}

ClientFailureLog& ClientFailureLog::Shared()
{
   // Never deleted, so code that still logs during process exit finds the table alive.
   static ClientFailureLog* table = new ClientFailureLog();
   return *table;
}

bool ClientFailureLog::Admit(Kernix::Service::Logger* logger, int level, const std::string& client,
                             const std::string& cause, size_t inFull)
{
   Verdict v = Shared().Note(client, cause, Clock::now(), inFull);
   for (const Unwritten& u : v.counts) {
      Kernix::Service::Log(logger, level, "%1 more log entries of %2 from %3 in the last %4 s were not written",
                           u.count, u.cause, u.client, u.seconds);
   }
   return v.writeInFull;
}
