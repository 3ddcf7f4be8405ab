/*
 * Chooses operation ids and carries them, with the group id, from one thread's log context to
 * another's. PreserveOpId asks GetActivationOpId for an id, sets it for a scope and puts the old
 * state back; Wrap captures the caller's ids and opens such a scope where the function runs. The
 * queue and timer helpers build on Wrap.
 */
#include "server/core/OpIdUtil.h"

#include "platform/kernix/ThreadPool.h"
#include "server/core/OpIdUtilOptions.h"
#include "shared/TavUtil.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace TavServer {
namespace {

std::mutex accessLock;

// Made on first use: the access may be installed while the program loads,
// before this file's globals would be.
InvocationContextAccess& InstalledAccess()
{
   static InvocationContextAccess* access = new InvocationContextAccess();
   return *access;
}

// Returns a copy so that the accessors run without accessLock held. InstalledAccess itself takes
// no lock, so its callers must.
InvocationContextAccess Access()
{
   std::lock_guard<std::mutex> guard(accessLock);
   return InstalledAccess();
}

std::string Shorten(const std::string& id)
{
   return ShortenOpId(id, TavConfigOpts::maxClientOpId(), TavConfigOpts::maxOpIdTailLength());
}

} // namespace

std::string GetLogContextOpId() { return Kernix::Service::GetLogContext(kOpIdKey); }

std::string GetLogContextGroupId() { return Kernix::Service::GetLogContext(kGroupIdKey); }

// With the defaults 128 and 16, a 200-character id keeps 109 characters, "..." and 16, exactly
// 128. With limits 10 and 16 the tail shrinks to 7 and the head to 0.
std::string ShortenOpId(const std::string& id, uint32_t maxLength, uint32_t tailLength)
{
   if (id.size() <= maxLength) {
      return id;
   }
   // A tail that leaves no room for the head is cut down rather than
   // overrunning the limit.
   if (maxLength < 3) {
      // Without this exit the unsigned maxLength - 3 below would wrap.
      return id.substr(0, maxLength);
   }
   uint32_t tail = std::min(tailLength, maxLength - 3);
   uint32_t head = maxLength - 3 - tail;
   return id.substr(0, head) + "..." + id.substr(id.size() - tail);
}

void SetInvocationContextAccess(InvocationContextAccess access)
{
   std::lock_guard<std::mutex> guard(accessLock);
   InstalledAccess() = std::move(access);
}

std::string GetActivationOpId(const std::string& prefix, const std::string& explicitId)
{
   const std::string current = GetLogContextOpId();
   std::string id;
   if (!explicitId.empty()) {
      id = prefix + explicitId;
   } else if (auto access = Access(); access.getOperationId) {
      if (auto fromCall = access.getOperationId(); fromCall && !fromCall->empty()) {
         id = Shorten(*fromCall);
      }
   }
   if (id.empty()) {
      unsigned number = static_cast<unsigned>(RandomInt());
      if (!current.empty()) {
         // A random id that will be appended to an outer one is kept to four hex digits.
         number &= 0xFFFF;
      }
      char hex[16];
      std::snprintf(hex, sizeof hex, "%x", number);
      id = prefix + hex;
   }
   // An id equal to the one in force is not joined, so nested scopes do not grow "a:a". With "a"
   // in force, "b" gives "a:b".
   if (!current.empty() && current != id) {
      id = current + ":" + id;
   }
   return Shorten(id);
}

PreserveOpId::PreserveOpId(const std::string& prefix, const std::string& explicitId, const std::string& groupId)
{
   if (!groupId.empty()) {
      _group = std::make_unique<Kernix::Service::ScopedLogContext>(kGroupIdKey, groupId);
   }
   // Must be computed before the new context is set, because it reads the id still in force.
   _opId = GetActivationOpId(prefix, explicitId);
   _op = std::make_unique<Kernix::Service::ScopedLogContext>(kOpIdKey, _opId);
   auto access = Access();
   if (access.getOperationId && access.setOperationId) {
      _previousOperationId = access.getOperationId();
      access.setOperationId(_opId);
      _restoreOperationId = true;
   }
}

PreserveOpId::~PreserveOpId()
{
   if (_restoreOperationId) {
      // Fetched again because the accessors may have been replaced since construction. An id that
      // was absent is restored as absent.
      if (auto access = Access(); access.setOperationId) {
         access.setOperationId(_previousOperationId);
      }
   }
   _op.reset();
   _group.reset();
}

std::function<void()> PreserveOpId::Wrap(std::function<void()> f)
{
   // The captures are evaluated now, on the caller's thread; the scope is built later, on the
   // thread that runs f.
   return [f = std::move(f), opId = GetLogContextOpId(), groupId = GetLogContextGroupId()] {
      PreserveOpId scope("", opId, groupId);
      f();
   };
}

Kernix::System::ScheduledFunc PreserveOpId::Wrap(Kernix::System::ScheduledFunc f)
{
   return [f = std::move(f), opId = GetLogContextOpId(),
           groupId = GetLogContextGroupId()](Kernix::System::ScheduledItem* item) {
      PreserveOpId scope("", opId, groupId);
      f(item);
   };
}

void QueuePreservingOpId(std::function<void()> f)
{
   Kernix::System::GetThreadPool()->Queue(PreserveOpId::Wrap(std::move(f)));
}

void ScheduleTimerPreservingOpId(std::function<void()> f, uint64_t delayUs,
                                 Kernix::Ref<Kernix::System::ScheduledItem>& item)
{
   auto wrapped = PreserveOpId::Wrap(std::move(f));
   Kernix::System::GetThreadPool()->ScheduleTimer(
      delayUs, [wrapped = std::move(wrapped)](Kernix::System::ScheduledItem*) { wrapped(); }, item);
}

} // namespace TavServer
