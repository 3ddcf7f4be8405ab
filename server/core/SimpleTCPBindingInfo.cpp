#include "server/core/SimpleTCPBindingInfo.h"

#include "platform/kernix/Format.h"

namespace TavServer {

std::string SimpleTCPBindingInfo::ToString() const { return Kernix::ASPrint("<TCP '%1 : %2'>", _address, _port); }

}  // namespace TavServer
