// TavActivateGroupExecutor: the activation of one group at its target, in
// two halves. BeginActivateGroup connects (through a broker when the activation spec
// names one), hand-shakes, logs in where a token is given and opens the
// session, writing the server's answer per disk into the caller's list,
// then pauses and reports. CompleteActivateGroup grows replica disks that
// are smaller than their sources, moves the group to a new generation and
// reports again.
//
// Each completion runs exactly once. A failure before the pause reaches the
// first completion, after it only the second. The machine never retries:
// the caller decides whether to activate again. An activation is stopped by
// cancelling the client's stream, which fails its commands.
#pragma once

#include <functional>

#include "platform/kernix/Object.h"
#include "shared/StateExecutor.h"
#include "wireclient/TavActivateGroupStateContext.h"

class TavWireCommandExecutor;

class TavActivateGroupExecutor : public Kernix::ObjectImpl {
public:
   using Completion = std::function<void(TavError)>;

   static Kernix::Ref<TavActivateGroupExecutor> Create(TavWireCommandExecutor* executor,
                                                       const TavWireType::GroupId& group, ActivateGroupSpecInt* spec);

   virtual void BeginActivateGroup(Completion completion) = 0;
   virtual void CompleteActivateGroup(Completion completion) = 0;

protected:
   ~TavActivateGroupExecutor() override = default;
};
