// What a managed-object session knows about who logged in. The program
// implements it and attaches it to a session; the runtime only holds it.
#pragma once

#include "platform/kernix/Object.h"

#include <string>
#include <vector>

namespace Kernix {

class SessionAuthData : public virtual Object {
public:
   virtual std::string GetUserName() const = 0;
   virtual std::vector<std::string> GetGroups() const = 0;
   // Who logged in, as the server shares what it keeps between its users:
   // the sessions of one principal together get a bounded part of it.
   virtual std::string GetPrincipal() const { return GetUserName(); }
};

} // namespace Kernix
