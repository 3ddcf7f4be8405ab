// Operation ids in the log context, and how they follow work across threads.
//
// Every line logged while a request is served carries its operation id
// ("opID") and, where a replication group is involved, its group id
// ("groupID") from the per-thread log context. GetActivationOpId chooses the
// id of new work: the explicit id, else the id the management client sent
// with its call, else a random one; joined with an id already in force
// ("outer:inner") and cut to maxClientOpId characters. PreserveOpId sets both
// keys for a scope; the wrappers carry the caller's ids into a function run
// on another thread.
//
// All state is per thread; the two length options are read under the option
// registry's lock at each use, so a change at run time is seen at once.
#pragma once

#include "platform/kernix/Logger.h"
#include "platform/kernix/WorkQueue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace TavServer {

inline constexpr const char* kOpIdKey = "opID";
inline constexpr const char* kGroupIdKey = "groupID";

std::string GetLogContextOpId();
std::string GetLogContextGroupId();

// Cuts an id longer than maxLength to its first maxLength - 3 - tailLength
// characters, "..." and its last tailLength characters.
std::string ShortenOpId(const std::string& id, uint32_t maxLength, uint32_t tailLength);

// The operation id of the managed-object call running on this thread
// ("operationID" of its invocation context). The managed-object runtime
// installs the accessors; without them no call is seen.
struct InvocationContextAccess {
   std::function<std::optional<std::string>()> getOperationId;
   std::function<void(const std::optional<std::string>&)> setOperationId;
};
void SetInvocationContextAccess(InvocationContextAccess access);

std::string GetActivationOpId(const std::string& prefix, const std::string& explicitId);

// Sets "groupID" (when groupId is not empty), "opID" (GetActivationOpId) and
// the invocation context's "operationID" for the scope; leaving restores all
// three.
class PreserveOpId {
public:
   PreserveOpId(const std::string& prefix, const std::string& explicitId, const std::string& groupId);
   ~PreserveOpId();
   PreserveOpId(const PreserveOpId&) = delete;
   PreserveOpId& operator=(const PreserveOpId&) = delete;

   const std::string& OpId() const { return _opId; }

   // f wrapped so that it runs with the ids in force now.
   static std::function<void()> Wrap(std::function<void()> f);
   static Kernix::System::ScheduledFunc Wrap(Kernix::System::ScheduledFunc f);

private:
   std::unique_ptr<Kernix::Service::ScopedLogContext> _group;
   std::unique_ptr<Kernix::Service::ScopedLogContext> _op;
   std::optional<std::string> _previousOperationId;
   bool _restoreOperationId = false;
   std::string _opId;
};

// Runs f on the platform thread pool with the caller's ids.
void QueuePreservingOpId(std::function<void()> f);
void ScheduleTimerPreservingOpId(std::function<void()> f, uint64_t delayUs,
                                 Kernix::Ref<Kernix::System::ScheduledItem>& item);

} // namespace TavServer
