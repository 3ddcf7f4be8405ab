// The base of every managed-object interface.
//
// An interface class derives virtually from ManagedObject; a server object
// implements one or more interfaces on a counted base. The runtime reaches
// an implementation through the interface type's invoke function.
//
// Contract the system relies on:
//  - _GetType names the most derived interface the object implements.
//  - _GetRef names the object for clients; the same reference every time.
#pragma once

#include "platform/kernix/Object.h"
#include "platform/zulat/MoRef.h"
#include "platform/zulat/Type.h"

namespace Zulat {

class ManagedObject : public virtual Kernix::Object {
public:
   virtual ManagedObjectType* _GetType() const = 0;
   virtual Kernix::Ref<MoRef> _GetRef() const = 0;

protected:
   ~ManagedObject() override = default;
};

} // namespace Zulat
