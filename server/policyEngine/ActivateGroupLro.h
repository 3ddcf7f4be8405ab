// ActivateGroupLro: connects a source group to its target. It reads the
// disks' generations that the daemon keeps (only for disks still without
// one), begins the activation at the target through the transport service
// with them, stores the generations the target answers back at the daemon,
// then applies them to the group's disks and completes the activation. On
// success the group is connected and back in its state from before; a
// failure after the target began the activation deactivates the group at
// the transport again. A failed activation is started again by the group.
//
// The daemon keeps each disk's generations as "previous,current" (unsigned
// decimal, "0,7").
#pragma once

#include <cstdint>
#include <string>

#include "server/policyEngine/ReplicationGroupLro.h"
#include "shared/TavError.h"

namespace Tav::PolicyEngine {

class ActivateGroupLro : public ReplicationGroupLro {
public:
   ActivateGroupLro(SourceReplicationGroup* group, DoneCallback done);

protected:
   void DoAsyncWork() override;

private:
   class Steps;
   friend class Steps;
};

// Parses a stored "previous,current" value (empty pieces dropped).
TavError ParseDiskGenerations(const std::string& value, uint64_t& previous, uint64_t& current);

} // namespace Tav::PolicyEngine
