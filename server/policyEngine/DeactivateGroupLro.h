// DeactivateGroupLro: disconnects a source group from its target: asks the
// transport service to deactivate the group, then marks the group not
// connected. A failure at the transport is not reported: the group is not
// connected afterwards either way, and the operation always succeeds.
#pragma once

#include "server/policyEngine/ReplicationGroupLro.h"

namespace Tav::PolicyEngine {

class DeactivateGroupLro : public ReplicationGroupLro {
public:
   DeactivateGroupLro(SourceReplicationGroup* group, DoneCallback done);

protected:
   void DoAsyncWork() override;

private:
   class Steps;
   friend class Steps;
};

// Shared with the activation: "Activate group retry".
extern const ::Retry::Spec kActivateGroupRetry;

} // namespace Tav::PolicyEngine
