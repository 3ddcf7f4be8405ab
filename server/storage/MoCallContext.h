// MoCallContext: the scope every managed-object API method opens first. It
// gives the call a fresh operation id ("tv-" and a random number, or the id
// the management client sent, joined to an id already in force) in the
// thread's log context ("opID") and in the call's invocation context, and
// restores both when the scope ends, also by an exception.
//
// Threads: per thread; nest freely.
#pragma once

#include <string>

#include "server/core/OpIdUtil.h"

namespace TavServer {

class MoCallContext {
public:
   MoCallContext()
      : _ids("tv-", std::string(), std::string())
   {}
   MoCallContext(const MoCallContext&) = delete;
   MoCallContext& operator=(const MoCallContext&) = delete;

   const std::string& OpId() const { return _ids.OpId(); }

private:
   PreserveOpId _ids;
};

} // namespace TavServer
