/*
 * Finds the group object's second interface by a dynamic_cast; a null state or a failed cast gives
 * null.
 */
#include "server/wire/GroupObjectServices.h"

namespace TavServer {

Kernix::Ref<GroupObjectServices> GetGroupObjectServices(const Kernix::Ref<GroupState>& state)
{
   if (!state) {
      return nullptr;
   }
   Kernix::Ref<GroupInternalInterface> group = state->GetGroupInterface();
   return Kernix::Ref<GroupObjectServices>(dynamic_cast<GroupObjectServices*>(group.get()));
}

} // namespace TavServer
