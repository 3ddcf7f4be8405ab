/*
 * Chooses a host id from an offered set: uniformly, by the calling thread's affinity context, or
 * through a filter that first removes avoided hosts. The context lives in a per-thread slot that
 * SetHostAffinityContext writes and that the affinity picker's Pick and Forget read, so it must be
 * set on the same thread before either call. The affinity picker maps each context to its last
 * host under its own lock and purges old entries as part of picking. An empty set is turned away
 * before the uniform draw, which divides by the set's size.
 */
#include "server/host/HostPicker.h"

#include <atomic>
#include <iterator>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Time.h"
#include "platform/kernix/Tls.h"
#include "server/host/HostPickerOptions.h"
#include "shared/TavLogger.h"
#include "shared/TavUtil.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;

class StringObj : public Kernix::ObjectImpl {
public:
   std::string text;
};

std::atomic<Kernix::System::TlsKey> gContextKey{0};

// The key is reserved on first use, and 0 means not reserved yet. If two threads race with keys 5
// and 6 and 5 is stored first, the other thread's exchange fails and loads 5 into key; it then
// releases 6 and returns 5, so both use the same slot.
Kernix::System::TlsKey ContextKey()
{
   Kernix::System::TlsKey key = gContextKey.load();
   if (key != 0)
      return key;
   Kernix::System::TlsKey mine = Kernix::System::ReserveTlsKey();
   if (gContextKey.compare_exchange_strong(key, mine))
      return mine;
   Kernix::System::ReleaseTlsKey(mine);
   return key;
}

// The slot's value is ours to free: the thread's exit releases it.
struct ContextReleaser {
   StringObj* obj = nullptr;
   ~ContextReleaser()
   {
      // Gives back the reference ThreadContext took with IncRef. On a thread that never created a
      // context obj is still null.
      if (obj)
         obj->DecRef();
   }
};
thread_local ContextReleaser tContextReleaser;

// The caller borrows the returned pointer, which is good only on this thread. Without create, a
// thread that never set a context gets null and nothing is allocated.
StringObj* ThreadContext(bool create)
{
   const Kernix::System::TlsKey key = ContextKey();
   auto* obj = static_cast<StringObj*>(Kernix::System::GetTlsValue(key));
   if (!obj && create) {
      obj = new StringObj;
      obj->IncRef();
      Kernix::System::SetTlsValue(key, obj);
      tContextReleaser.obj = obj;
   }
   return obj;
}

TavError NoAccessibleHost() { return TavError::New().Comment("No accessible host"); }

// REQUIRES: hosts is not empty.
const std::string& PickUniform(const HostIdSet& hosts)
{
   // The cast comes before the remainder so that a negative random value cannot give a negative
   // index. A draw of 7 over 3 hosts gives index 1, the second id in sorted order.
   const size_t n = static_cast<size_t>(RandomInt()) % hosts.size();
   return *std::next(hosts.begin(), static_cast<std::ptrdiff_t>(n));
}

// Signed, so that PurgeLocked can subtract an age larger than the clock's reading and get a
// negative cutoff instead of wrapping round.
int64_t NowNs() { return static_cast<int64_t>(Kernix::System::GetMonotonicTimeNs()); }

} // namespace

void SetHostAffinityContext(const std::string& context, std::string* previous)
{
   StringObj* obj = ThreadContext(true);
   // Copied out before the overwrite, so that a caller can later pass it back to restore the
   // earlier context.
   if (previous)
      *previous = obj->text;
   obj->text = context;
}

std::string GetHostAffinityContext()
{
   StringObj* obj = ThreadContext(false);
   return obj ? obj->text : std::string();
}

TavError RandomPickerImpl::Pick(const HostIdSet* hosts, std::string& out)
{
   if (!hosts || hosts->empty())
      return NoAccessibleHost();
   out = PickUniform(*hosts);
   Kernix::Service::Log(TavLogger::HostPickerLog(), Logger::LEVEL_VERBOSE, "RandomPicker choosing host %1.", out);
   return TavError::NONE;
}

AffinityHostPicker::AffinityHostPicker()
   : RankLockableObjectImpl(LockRank::LEAF)
{}

TavError AffinityHostPicker::Pick(const HostIdSet* hosts, std::string& out)
{
   const double affinity = HostPickerOptions::hostAffinity;
   // Written as a negated range test so that NaN, for which both comparisons are false, is refused
   // too.
   if (!(affinity >= 0.0 && affinity <= 1.0)) {
      return TavError::New().Comment("hostAffinity %1 is outside [0, 1]", std::to_string(affinity));
   }
   if (!hosts || hosts->empty())
      return NoAccessibleHost();
   const std::string context = GetHostAffinityContext();
   std::string chosen;
   if (context.empty()) {
      Kernix::Service::Log(TavLogger::HostPickerLog(), Logger::LEVEL_WARNING, "No context for AffinityHostPicker!");
      chosen = PickUniform(*hosts);
   } else {
      Kernix::System::ScopedLock<RankLockableObjectImpl> guard(*this);
      // A context seen for the first time gets a new entry with an empty hostId, which leads to
      // the uniform draw below.
      Entry& entry = _affinity[context];
      // A remembered host is kept only if it is still offered and the draw falls below the
      // affinity. At 0.96 a draw of 0.50 keeps it, while 0.97 picks afresh, which may land on the
      // same host again.
      if (!entry.hostId.empty() && hosts->count(entry.hostId) != 0 && Random01() < affinity) {
         chosen = entry.hostId;
      } else {
         chosen = PickUniform(*hosts);
         entry.hostId = chosen;
      }
      const int64_t now = NowNs();
      // Stamped before the purge, which would otherwise erase a new entry whose time is still 0.
      entry.lastPickNs = now;
      PurgeLocked(now);
   }
   Kernix::Service::Log(TavLogger::HostPickerLog(), Logger::LEVEL_VERBOSE,
                        "AffinityHostPicker choosing host %1 for context '%2'", chosen, context);
   out = chosen;
   return TavError::NONE;
}

void AffinityHostPicker::PurgeLocked(int64_t nowNs)
{
   ++_pickCount;
   // Spreads the cost of a sweep over many picks: with 10 entries it runs on the fifth pick since
   // the last sweep. With 1 entry the threshold is 0, so each pick sweeps.
   if (_affinity.empty() || _pickCount < static_cast<int32_t>(_affinity.size() / 2))
      return;
   // Converts hours to nanoseconds: 48 gives 172,800,000,000,000. An entry stamped exactly at the
   // cutoff stays, since the comparison below is strict.
   const int64_t cutoff = nowNs - static_cast<int64_t>(HostPickerOptions::affinityMapPurgeHrs) * 3600LL * 1000000000LL;
   for (auto it = _affinity.begin(); it != _affinity.end();) {
      // Time 0 marks an entry never picked (a Forget of an unknown context):
      // it goes even while the steady clock is younger than the purge age.
      if (it->second.lastPickNs == 0 || cutoff > it->second.lastPickNs) {
         it = _affinity.erase(it);
      } else {
         ++it;
      }
   }
   _pickCount = 0;
}

void AffinityHostPicker::Forget()
{
   const std::string context = GetHostAffinityContext();
   if (context.empty()) {
      Kernix::Service::Log(TavLogger::HostPickerLog(), Logger::LEVEL_WARNING,
                           "No context set when forgetting host affinity for context '%1'", context);
      return;
   }
   Kernix::System::ScopedLock<RankLockableObjectImpl> guard(*this);
   Kernix::Service::Log(TavLogger::HostPickerLog(), Logger::LEVEL_VERBOSE,
                        "AffinityHostPicker forgetting host affinity for context '%1'", context);
   _affinity[context].hostId.clear();
}

size_t AffinityHostPicker::EntryCountForTest()
{
   Kernix::System::ScopedLock<RankLockableObjectImpl> guard(*this);
   return _affinity.size();
}

HostPickerFilter::HostPickerFilter(Kernix::Ref<HostPicker> inner, bool strict)
   : _inner(std::move(inner)),
     _strict(strict)
{}

// With hosts a and b and only a avoided, the inner picker sees just b. With both avoided, a strict
// filter fails and any other offers a and b again. The reduced set is a local, so the inner picker
// may use the pointer only during the call.
TavError HostPickerFilter::Pick(const HostIdSet* hosts, std::string& out)
{
   if (!hosts || hosts->empty())
      return NoAccessibleHost();
   if (_avoid.empty())
      return _inner->Pick(hosts, out);
   HostIdSet filtered;
   for (const auto& id : *hosts) {
      if (_avoid.count(id) == 0)
         filtered.insert(id);
   }
   if (!filtered.empty())
      return _inner->Pick(&filtered, out);
   if (_strict)
      return TavError::NewTav(TavErrorCode::ManagedObjectNotFound);
   Kernix::Service::Log(TavLogger::HostPickerLog(), Logger::LEVEL_VERBOSE,
                        "HostPickerFilter: cannot avoid hosts, picking from unfiltered set");
   return _inner->Pick(hosts, out);
}

Kernix::Ref<HostPicker> CreateRandomPicker() { return Kernix::Ref<HostPicker>(new RandomPickerImpl); }

Kernix::Ref<HostPickerFilter> CreateHostPickerFilter(Kernix::Ref<HostPicker> inner, bool strict)
{
   return Kernix::Ref<HostPickerFilter>(new HostPickerFilter(std::move(inner), strict));
}

} // namespace TavServer
