/*
 * Serves a datastore's state to the management API: the getters open a call context first, and the
 * mutable fields are read and written under the object's own lock.
 */
#include "server/storage/DatastoreImpl.h"

#include "server/storage/MoCallContext.h"

namespace TavServer {

DatastoreImpl::DatastoreImpl(const std::string& uuid)
   : TavServerManagedObjectImpl(kMoIdPrefix + uuid),
     _uuid(uuid)
{}

std::string DatastoreImpl::GetUuid()
{
   MoCallContext call;
   // No object lock is needed, as _uuid is const.
   return _uuid;
}

bool DatastoreImpl::IsAccessible()
{
   MoCallContext call;
   Kernix::System::ScopedReadLock lock(*this);
   return _accessible;
}

void DatastoreImpl::GetLastError(Kernix::Ref<Zulat::MethodFault>& result)
{
   MoCallContext call;
   Kernix::System::ScopedReadLock lock(*this);
   result = Kernix::Ref<Zulat::MethodFault>();
   if (_lastError) {
      // Hands out a clone, so the caller never shares the fault that the lock guards.
      result = Kernix::Ref<Zulat::MethodFault>(dynamic_cast<Zulat::MethodFault*>(_lastError->_Clone()));
   }
}

Kernix::Ref<Zulat::MoRef> DatastoreImpl::_GetRef() const
{
   return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef(_GetType()->GetName(), GetMoId()));
}

void DatastoreImpl::SetAccessible(bool accessible)
{
   Kernix::System::ScopedWriteLock lock(*this);
   if (_accessible != accessible) {
      _accessible = accessible;
      RecordAssign("accessible");
   }
}

} // namespace TavServer
