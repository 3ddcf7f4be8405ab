// ReconnectGroupLro: re-establishes a source group at its target by a
// deactivation and then an activation, each a child operation retried until
// it succeeds or 300 s of retrying are used up (the deactivation only for
// retriable errors, the activation for every error). A cancel changes
// nothing: the children run to their end.
#pragma once

#include "server/policyEngine/ReplicationGroupLro.h"

namespace Tav::PolicyEngine {

class ReconnectGroupLro : public ReplicationGroupLro {
public:
   ReconnectGroupLro(SourceReplicationGroup* group, DoneCallback done);

protected:
   void DoAsyncWork() override;

private:
   class Steps;
   friend class Steps;
};

} // namespace Tav::PolicyEngine
