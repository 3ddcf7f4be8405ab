// Client stubs: an object that implements a managed-object interface by
// sending every call through a StubAdapter to the object's real home.
//
// Contract the system relies on:
//  - A stub holds its reference, adapter and request context; it has no
//    other state, so one stub may be used from several threads at once when
//    its adapter allows it (the adapters of this runtime do).
//  - _Invoke_Task performs the call and leaves the reply (or null) in the
//    result; a fault of the callee arrives as the fault's own exception
//    class, thrown from _Invoke_Task.
//  - A stub made without a request context sends the calling thread's
//    invocation context (below) with each call.
//  - _StartInvoke_Task queues the call on the platform thread pool and
//    returns at once, with item naming the queued call. The completion runs
//    on a pool thread (never inside _StartInvoke_Task) exactly once, with
//    the raw reply or with the exception (the exception object lives only
//    during the call), unless item's Cancel succeeded before the call
//    started: then the call is not made and the completion never runs.
#pragma once

#include <functional>
#include <vector>

#include "platform/kernix/Object.h"
#include "platform/kernix/WorkQueue.h"
#include "platform/zulat/ManagedObject.h"
#include "platform/zulat/MoRef.h"
#include "platform/zulat/Type.h"

namespace Zulat {

// Per-connection facts a call carries (session, locale, operation id).
class RequestContext : public Kernix::ObjectImpl {
public:
   void Set(const std::string& key, const std::string& value);
   void Remove(const std::string& key);
   // Empty when not set.
   std::string Get(const std::string& key) const;
   // Every key and value, in the order first set.
   std::vector<std::pair<std::string, std::string>> GetItems() const;
   // Whether a key can travel as a SOAP header element as it stands (a
   // plain XML name); other keys are not sent.
   static bool IsSendableKey(const std::string& key);

private:
   mutable std::mutex _lock;
   std::vector<std::pair<std::string, std::string>> _items;
};

// The invocation context of the calls a thread makes: the request context
// that a call of a stub without one of its own carries (typed stubs and the
// outside agents' calls alike), and that a call started with _StartInvoke
// takes along to the thread that makes it.
//
// An InvokeContextOnStack gives the thread a context of its own for the
// scope, empty or a copy of another, and puts the enclosing one back when
// the scope ends. Outside every scope the thread has one context for its
// whole life, made on first use. Scopes nest; each belongs to its thread.
class InvokeContextOnStack {
public:
   InvokeContextOnStack();
   explicit InvokeContextOnStack(const RequestContext* copyOf);
   ~InvokeContextOnStack();
   InvokeContextOnStack(const InvokeContextOnStack&) = delete;
   InvokeContextOnStack& operator=(const InvokeContextOnStack&) = delete;

   RequestContext* Get() const { return _context.get(); }

private:
   Kernix::Ref<RequestContext> _context;
   RequestContext* _previous;
};

// The thread's innermost invocation context (never null).
RequestContext* GetThreadInvokeContext();
// Null when the thread's context holds no item (a call then sends none).
RequestContext* GetThreadInvokeContextIfSet();

// Carries calls to the object a MoRef names.
class StubAdapter : public Kernix::ObjectImpl {
public:
   // Performs one call. args has one element per declared parameter (null
   // for an absent one). Throws the callee's fault as its exception class.
   virtual void Invoke(const MoRef* self, const ManagedMethod* method, const std::vector<Kernix::Ref<Any>>& args,
                       Kernix::Ref<Any>& result, RequestContext* context) = 0;
};

using StubCompletion = std::function<void(Kernix::System::ScheduledItem*, Kernix::Exception*, Any*)>;

class StubImpl : public Kernix::ObjectImpl, public virtual ManagedObject {
public:
   // REQUIRES: ref and adapter are not null.
   StubImpl(MoRef* ref, StubAdapter* adapter, RequestContext* context);
   StubImpl(const StubImpl&) = delete;
   StubImpl& operator=(const StubImpl&) = delete;

   Kernix::Ref<MoRef> _GetRef() const override { return _ref; }
   virtual void _Invoke(const ManagedMethod* method, const std::vector<Kernix::Ref<Any>>& args,
                        Kernix::Ref<Any>& result);
   virtual void _Invoke_Task(const ManagedMethod* method, const std::vector<Kernix::Ref<Any>>& args,
                             Kernix::Ref<Any>& result);
   void _Invoke_Task(const ManagedMethod* method, const std::vector<Kernix::Ref<Any>>& args);
   virtual void _StartInvoke(const ManagedMethod* method, const std::vector<Kernix::Ref<Any>>& args,
                             const StubCompletion& done, Kernix::Ref<Kernix::System::ScheduledItem>& item);
   virtual void _StartInvoke_Task(const ManagedMethod* method, const std::vector<Kernix::Ref<Any>>& args,
                                  const StubCompletion& done, Kernix::Ref<Kernix::System::ScheduledItem>& item);
   virtual StubAdapter* _GetStubAdapter() const { return _adapter.get(); }
   virtual RequestContext* _GetRequestContext() const { return _context.get(); }
   virtual void _SetRequestContext(RequestContext* context) { _context = context; }

protected:
   ~StubImpl() override = default;

private:
   Kernix::Ref<MoRef> _ref;
   Kernix::Ref<StubAdapter> _adapter;
   Kernix::Ref<RequestContext> _context;
};

// A stub for ref of its own interface type (FindTypeByName of its type
// name); throws Kernix::NotFoundException for an unknown type.
Kernix::Ref<ManagedObject> CreateStub(MoRef* ref, StubAdapter* adapter, RequestContext* context);

// Server side: runs the member on obj through the declaring interface's
// invoke function. Checks what the interface's invoke may not assume (the
// method belongs to a registered interface) and logs the message argument
// of methods marked for it.
void InvokeMethod(ManagedObject* obj, const ManagedMethod* method, const std::vector<Kernix::Ref<Any>>& args,
                  Kernix::Ref<Any>& result);

// Calls straight into an object of this process, through the runtime's
// dispatch (what a remote call ends in, without the wire).
class LocalStubAdapter : public StubAdapter {
public:
   using Resolver = std::function<Kernix::Ref<ManagedObject>(const MoRef&)>;
   explicit LocalStubAdapter(Resolver resolve)
      : _resolve(std::move(resolve))
   {}
   // Throws Fault::ManagedObjectNotFound when the resolver finds nothing.
   void Invoke(const MoRef* self, const ManagedMethod* method, const std::vector<Kernix::Ref<Any>>& args,
               Kernix::Ref<Any>& result, RequestContext* context) override;

private:
   Resolver _resolve;
};

} // namespace Zulat
