// TransportSyncWorkflow: the transport workflow of one source replication
// group while the group is active at its target.
//
// The provider (TavTransportAdapter) makes it when the group's activation
// begins and sends it every later request of that group. The workflow owns
// the group's connection to the target: a client stream and, on it, the
// group's wire-protocol client. It is one long-lived state machine (operation
// class 2, executor "tcsw-<group>" or "tcsw-<pe>:<group>"):
//
//   3 kOpSetup               validate; load the target's certificate
//   401 kBeginActivateGroup  client BeginActivateGroup        (cancellable)
//   403 kPauseWorkflow       answer the request, wait for the next one
//   402 kCompleteActivateGroup client CompleteActivateGroup   (cancellable)
//   404 kPerformSync         run the sync's sub-workflows     (cancellable)
//   405 kGetServerState      client GetServerState            (cancellable)
//   406 kDeactivateGroup     client DeactivateGroup
//   407 kCompletion          answer the request and every waiter; end
//   7 kError, 8 kCanceled    failures and accepted cancels end in 406 (when
//                            the activation had begun) and 407
//
// A request (CompleteActivateGroup, PerformSync, GetServerState,
// DeactivateGroup) names its state and resumes the paused workflow into it;
// its completion runs the next time the workflow pauses, or at completion
// when it fails. The workflow never retries and never reconnects: a new
// activation makes a new workflow. IsConnectionClosed tells, while the
// workflow is paused, whether the target (or the tunnel to it) has closed
// the connection since, so that its group is activated anew before a sync
// would fail on it.
//
// Only secure activations are accepted ("Insecure connections unsupported");
// the certificate is that of the first "tavsvc_target_info" store object
// whose "ip" is the target's and which has a "certificate", and is held only
// until the begin-activation reply.
//
// Statistics: the workflow's statistics view is registered under the group
// id at creation and removed when the workflow deactivates or completes, so
// a finished workflow holds no client or stream.
//
// Threads: requests come from the provider's threads; steps run on the
// platform thread pool, one at a time; client callbacks on the IO threads.
// The provider issues one request at a time per group. WaitForCompletion
// must not be called from the workflow's or the client's threads.
#pragma once

#include "platform/kernix/Object.h"
#include "server/transport/TransportSync.h"

namespace TavTransport {

// The workflow for one activation request; its statistics view is
// registered under the request's group id.
Kernix::Ref<TransportSync> CreateTransportSyncWorkflow(Kernix::Ref<TavTransportGroupOps::ActivateGroupOp> op);

} // namespace TavTransport
