// MoCallContext: the scope every managed-object API method opens first. It
// gives the call an operation id (the "operationID" the management client
// sent with its call, else "tv-" and a random hexadecimal number; joined as
// "outer:inner" to an id already in force on the thread) in the thread's
// log context ("opID") and in the call's invocation context, so that calls
// the method makes to other managed-object services carry it. Leaving the
// scope, also by an exception, restores all of them, so nested calls keep
// the outer id once they return.
//
// GroupOpLogContext, for the methods of replication groups and replicated
// virtual machines, also sets "groupID" for the scope.
//
// Threads: per thread, on the caller's stack; nest freely.
#pragma once

#include <string>

#include "platform/zulat/Stub.h"
#include "server/core/OpIdUtil.h"
#include "shared/TavUUID.h"

namespace TavServer {

class MoCallContext {
public:
   MoCallContext()
      : _ids("tv-", std::string(), std::string())
   {}
   MoCallContext(const MoCallContext&) = delete;
   MoCallContext& operator=(const MoCallContext&) = delete;

   const std::string& OpId() const { return _ids.OpId(); }

protected:
   explicit MoCallContext(const std::string& groupId)
      : _ids("tv-", std::string(), groupId)
   {}

private:
   // The call's own invocation context: made before the ids are set in it,
   // dropped after they are restored.
   Zulat::InvokeContextOnStack _invoke;
   PreserveOpId _ids;
};

class GroupOpLogContext : public MoCallContext {
public:
   explicit GroupOpLogContext(const Tav_UUID& groupId)
      : MoCallContext(ToString(groupId))
   {}
   explicit GroupOpLogContext(const std::string& groupId)
      : MoCallContext(groupId)
   {}
};

} // namespace TavServer
