// AcceptBackoff: how a listening socket rides out a shortage of descriptors.
//
// When the process (EMFILE) or the system (ENFILE) has no descriptor left,
// or the kernel no buffer memory (ENOBUFS, ENOMEM), every accept fails at
// once and keeps failing until something is closed. Re-arming at once would
// spin on the IO thread and write a log line per turn, so the socket pauses
// for `kPause` before its next accept and reports the run of failures at
// most once per `kReportInterval`; the first accept that succeeds ends the
// run and is reported once. The connections that arrive meanwhile wait in
// the kernel's listen queue.
//
// Thread safety: none; the owning socket calls it under its own lock.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/system/error_code.hpp>

namespace TavServer {

class AcceptBackoff {
public:
   using Clock = std::chrono::steady_clock;
   static constexpr std::chrono::milliseconds kPause{200};
   static constexpr std::chrono::seconds kReportInterval{10};

   // Whether an accept error is a shortage that passes once descriptors or
   // memory are given back (the listening socket itself is sound).
   static bool IsShortage(const boost::system::error_code& ec);

   // Notes one failed accept of a shortage. True when it is to be reported
   // now; `unreported` is then the number of failures since the last report
   // (this one included).
   bool OnShortage(Clock::time_point now, uint64_t& unreported);
   // Notes an accept that succeeded. True when it ends a run of shortages;
   // `failures` is then the number of accepts that failed in the run.
   bool OnAccepted(uint64_t& failures);

private:
   bool _inRun = false;
   uint64_t _runFailures = 0;
   uint64_t _unreported = 0;
   Clock::time_point _lastReport{};
};

} // namespace TavServer
