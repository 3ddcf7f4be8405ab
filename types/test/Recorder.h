// The base of the generated recording implementations: keeps every call's
// member name and boxed arguments, and answers with what the test's reply
// function gives for the member.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/zulat/Dispatch.h"
#include "platform/zulat/ManagedObject.h"

namespace TavTypesTest {

class Recorder : public Kernix::ObjectImpl, public virtual Zulat::ManagedObject {
public:
   using ReplyFn = std::function<Kernix::Ref<Zulat::Any>(const std::string& member)>;
   struct Call {
      std::string member;
      Zulat::ArgVector args;
   };

   Recorder(Zulat::MoRef* ref, ReplyFn reply)
      : _ref(ref),
        _reply(std::move(reply))
   {}
   Kernix::Ref<Zulat::MoRef> _GetRef() const override { return _ref; }

   std::vector<Call> calls;

protected:
   Kernix::Ref<Zulat::Any> Record(const char* member, Zulat::ArgVector args)
   {
      calls.push_back({member, std::move(args)});
      return _reply ? _reply(member) : Kernix::Ref<Zulat::Any>();
   }

private:
   Kernix::Ref<Zulat::MoRef> _ref;
   ReplyFn _reply;
};

} // namespace TavTypesTest
