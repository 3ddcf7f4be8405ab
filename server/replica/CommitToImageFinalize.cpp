// The finalize half of a commit to image: the group ends and its failover
// image becomes the virtual machine's own.
#include "server/replica/ReplicationGroupImpl.h"

namespace TavServer {

TavError ReplicationGroupImpl::FinalizeCommitToImageInt(Zulat::MoRef*)
{
   return TavError::NewTav(TavErrorCode::NotImplemented).Comment("Finalize commit to image is not built yet");
}

TavError ReplicationGroupImpl::DoFinalizeCommitToImage(const Kernix::Ref<ReplicaGroupImageImpl>&)
{
   return TavError::NewTav(TavErrorCode::NotImplemented).Comment("Finalize commit to image is not built yet");
}

TavError ReplicationGroupImpl::RollFinalizeCTIInProgressForward(bool& retried)
{
   retried = false;
   return TavError::NONE;
}

} // namespace TavServer
