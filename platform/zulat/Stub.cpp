#include "platform/zulat/Stub.h"

#include <cctype>

#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "platform/zulat/Dispatch.h"
#include "platform/zulat/Fault.h"
#include "platform/zulat/MethodFault.h"
#include "platform/zulat/Primitive.h"

namespace Zulat {

void RequestContext::Set(const std::string& key, const std::string& value)
{
   std::lock_guard<std::mutex> g(_lock);
   for (auto& kv : _items) {
      if (kv.first == key) {
         kv.second = value;
         return;
      }
   }
   _items.emplace_back(key, value);
}

void RequestContext::Remove(const std::string& key)
{
   std::lock_guard<std::mutex> g(_lock);
   for (auto it = _items.begin(); it != _items.end(); ++it) {
      if (it->first == key) {
         _items.erase(it);
         return;
      }
   }
}

bool RequestContext::IsSendableKey(const std::string& key)
{
   if (key.empty() || !(std::isalpha(static_cast<unsigned char>(key[0])) || key[0] == '_'))
      return false;
   for (char c : key) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
         return false;
   }
   return true;
}

namespace {

thread_local RequestContext* t_invokeContext = nullptr;

RequestContext* ThreadBaseContext()
{
   static thread_local Kernix::Ref<RequestContext> base(new RequestContext());
   return base.get();
}

} // namespace

InvokeContextOnStack::InvokeContextOnStack()
   : _context(new RequestContext()),
     _previous(t_invokeContext)
{
   t_invokeContext = _context.get();
}

InvokeContextOnStack::InvokeContextOnStack(const RequestContext* copyOf)
   : InvokeContextOnStack()
{
   if (copyOf != nullptr) {
      for (const auto& [key, value] : copyOf->GetItems())
         _context->Set(key, value);
   }
}

InvokeContextOnStack::~InvokeContextOnStack() { t_invokeContext = _previous; }

RequestContext* GetThreadInvokeContext() { return t_invokeContext != nullptr ? t_invokeContext : ThreadBaseContext(); }

RequestContext* GetThreadInvokeContextIfSet()
{
   RequestContext* c = GetThreadInvokeContext();
   return c->GetItems().empty() ? nullptr : c;
}

std::string RequestContext::Get(const std::string& key) const
{
   std::lock_guard<std::mutex> g(_lock);
   for (const auto& kv : _items) {
      if (kv.first == key)
         return kv.second;
   }
   return {};
}

std::vector<std::pair<std::string, std::string>> RequestContext::GetItems() const
{
   std::lock_guard<std::mutex> g(_lock);
   return _items;
}

StubImpl::StubImpl(MoRef* ref, StubAdapter* adapter, RequestContext* context)
   : _ref(ref),
     _adapter(adapter),
     _context(context)
{}

void StubImpl::_Invoke(const ManagedMethod* method, const std::vector<Kernix::Ref<Any>>& args, Kernix::Ref<Any>& result)
{
   _Invoke_Task(method, args, result);
}

void StubImpl::_Invoke_Task(const ManagedMethod* method, const std::vector<Kernix::Ref<Any>>& args,
                            Kernix::Ref<Any>& result)
{
   result = nullptr;
   _adapter->Invoke(_ref.get(), method, args, result, _context ? _context.get() : GetThreadInvokeContextIfSet());
}

void StubImpl::_Invoke_Task(const ManagedMethod* method, const std::vector<Kernix::Ref<Any>>& args)
{
   Kernix::Ref<Any> ignored;
   _Invoke_Task(method, args, ignored);
}

void StubImpl::_StartInvoke(const ManagedMethod* method, const std::vector<Kernix::Ref<Any>>& args,
                            const StubCompletion& done, Kernix::Ref<Kernix::System::ScheduledItem>& item)
{
   _StartInvoke_Task(method, args, done, item);
}

void StubImpl::_StartInvoke_Task(const ManagedMethod* method, const std::vector<Kernix::Ref<Any>>& args,
                                 const StubCompletion& done, Kernix::Ref<Kernix::System::ScheduledItem>& item)
{
   // The stub keeps its adapter and reference alive until the call ran.
   Kernix::Ref<StubImpl> self(this);
   // The call carries the starting thread's invocation context as it is now.
   Kernix::Ref<RequestContext> invoke(new RequestContext());
   for (const auto& [key, value] : GetThreadInvokeContext()->GetItems())
      invoke->Set(key, value);
   Kernix::System::GetThreadPool()->ScheduleTimer(
      0,
      [self, method, args, done, invoke](Kernix::System::ScheduledItem* it) {
         InvokeContextOnStack scope(invoke.get());
         Kernix::Ref<Any> result;
         try {
            self->_Invoke_Task(method, args, result);
         } catch (Kernix::Exception& e) {
            done(it, &e, nullptr);
            return;
         }
         done(it, nullptr, result.get());
      },
      item);
}

Kernix::Ref<ManagedObject> CreateStub(MoRef* ref, StubAdapter* adapter, RequestContext* context)
{
   auto* t = dynamic_cast<ManagedObjectType*>(FindTypeByName(ref->GetTypeName()));
   if (t == nullptr || t->GetManagedInfo()->createStub == nullptr) {
      throw Kernix::NotFoundException("No stub for managed-object type " + ref->GetTypeName());
   }
   return Kernix::Ref<ManagedObject>(t->GetManagedInfo()->createStub(ref, adapter, context));
}

void InvokeMethod(ManagedObject* obj, const ManagedMethod* method, const std::vector<Kernix::Ref<Any>>& args,
                  Kernix::Ref<Any>& result)
{
   result = nullptr;
   if (obj == nullptr || method == nullptr)
      ThrowInvalidArgument("_this");
   const ManagedTypeInfo* info = method->GetOwner()->GetManagedInfo();
   if (info == nullptr || info->invoke == nullptr) {
      Kernix::Ref<Fault::NotImplemented> f(new Fault::NotImplemented());
      f->ThrowInternal();
   }
   if (const MethodInfo* mi = method->GetMethodInfo(); mi != nullptr && mi->log != 0 && !args.empty()) {
      // The message is client text: the formatter quotes it, so control
      // characters cannot forge log lines.
      if (auto* s = dynamic_cast<const Primitive<std::string>*>(args[0].get())) {
         static Kernix::Ref<Kernix::Service::Logger> channel =
            Kernix::Service::Logger::sDefaultLogger->CreateLogger("Zulat");
         channel->Log(Kernix::Service::Logger::LEVEL_WARNING, "Client log: %1", s->ToString());
      }
   }
   info->invoke(obj, method->GetIndex(), args, result);
}

void LocalStubAdapter::Invoke(const MoRef* self, const ManagedMethod* method, const std::vector<Kernix::Ref<Any>>& args,
                              Kernix::Ref<Any>& result, RequestContext*)
{
   Kernix::Ref<ManagedObject> obj = _resolve(*self);
   if (!obj) {
      Kernix::Ref<Fault::ManagedObjectNotFound> f(new Fault::ManagedObjectNotFound(const_cast<MoRef*>(self)));
      f->ThrowInternal();
   }
   InvokeMethod(obj.get(), method, args, result);
}

void ThrowInvalidArgument(const std::string& path)
{
   throw Fault::InvalidArgument::Exception(new Fault::InvalidArgument(path));
}

namespace Arg {
void CheckCount(const ArgVector& args, size_t declared)
{
   if (args.size() != declared) {
      Kernix::Ref<Fault::InvalidArgument> f(new Fault::InvalidArgument(""));
      f->SetMessage("Expected " + std::to_string(declared) + " arguments, got " + std::to_string(args.size()));
      f->ThrowInternal();
   }
}
void BadIndex(int32_t index)
{
   Kernix::Ref<Fault::InvalidArgument> f(new Fault::InvalidArgument(""));
   f->SetMessage("No member with index " + std::to_string(index));
   throw Fault::InvalidArgument::Exception(f.get());
}
} // namespace Arg

} // namespace Zulat
