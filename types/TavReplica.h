// The management API types of the replication server: every data object,
// enumeration, fault and managed-object interface under "tav.replica.",
// registered with the managed-object runtime when the library loads.
//
// Names follow the wire names: "tav.replica.RetentionPolicy.Tier" is
// Tav::Replica::RetentionPolicy::Tier, "tav.replica.fault.GroupNotFound" is
// Tav::Replica::Fault::GroupNotFound. Members are public and named as the
// properties; optional scalars are Kernix::Optional, object members
// Kernix::Ref (null when absent). Copies are deep except for managed-object
// references, which copies share.
#pragma once

#include "types/generated/TavReplicaTypes.h"
