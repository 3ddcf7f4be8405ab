/*
 * Counts accepts that fail for want of descriptors or memory and rations their reports; a
 * successful accept clears the counts for the next run.
 */
#include "server/core/AcceptBackoff.h"

#include <cerrno>

namespace TavServer {

bool AcceptBackoff::IsShortage(const boost::system::error_code& ec)
{
   if (ec.category() != boost::system::system_category()) {
      return false;
   }
   const int v = ec.value();
   return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

bool AcceptBackoff::OnShortage(Clock::time_point now, uint64_t& unreported)
{
   ++_runFailures;
   ++_unreported;
   // _inRun is tested first, so a new run reports its first failure even if the last report was
   // under kReportInterval ago.
   if (_inRun && now - _lastReport < kReportInterval) {
      return false;
   }
   _inRun = true;
   _lastReport = now;
   unreported = _unreported;
   _unreported = 0;
   return true;
}

bool AcceptBackoff::OnAccepted(uint64_t& failures)
{
   if (!_inRun) {
      return false;
   }
   failures = _runFailures;
   _inRun = false;
   _runFailures = 0;
   _unreported = 0;
   return true;
}

} // namespace TavServer
