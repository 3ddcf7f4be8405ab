/*
 * Runs the runtime's serialization walk over a value with a fresh counting visitor and returns the
 * byte total it gathered.
 */
#include "shared/ZulatObjMemoryConsumption.h"

#include "platform/zulat/MoRef.h"

void ZulatObjMemoryConsumptionVisitor::MoRefValue(const Zulat::Property*, const Zulat::MoRef& v)
{
   _bytes += 32 + v.GetId().size() + v.GetServerGuid().size();
}

int64_t GetZulatObjectMemoryConsumption(const Zulat::Any* value)
{
   ZulatObjMemoryConsumptionVisitor visitor;
   Zulat::SerializeObj(value, visitor, 0);
   return static_cast<int64_t>(visitor.GetBytes());
}
