/*
 * Takes one group activation through a state machine with one client command per step, up to a
 * pause, and on to the new generation once the caller makes its second call. A step first sets the
 * state that normally follows, then opens its wait with TransitionAsync, and only then sends its
 * command. The command's completion, built by StepDone, may pick another state or record an error
 * before it ends the wait. The state context decides where to connect, so a brokered activation
 * goes through connect and handshake at least twice. Both halves report through the single slot
 * _pending.
 */
#include "wireclient/TavActivateGroupExecutor.h"

#include <mutex>

#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"
#include "wireclient/TavWireCommandExecutor.h"

using Kernix::Ref;
using Kernix::Service::Log;

namespace {

// The numbers only identify states. The order of the run comes from the TransitionTo calls:
// kDisconnect (204), for example, can lead back to kConnectToServer (201).
enum State : int {
   kConnectToServer = 201,
   kSendHandshake = 202,
   kSendFindServer = 203,
   kDisconnect = 204,
   kSendLogin = 205,
   kSendInitSession = 206,
   kPauseWorkflow = 207,
   kSendExtendDisk = 208,
   kSendUpdateGeneration = 209,
   kActivateGroupComplete = 210,
};

const ::Retry::Spec kActivateRetry{"Activate Group Retry", 1000000, 300000000, 30000000, 0, 20, false};

Kernix::Service::Logger* L() { return TavLogger::WireProtocolClientLog(); }

// The context is created here and shared with the machine as its state data, so the endpoint
// position and the broker's reply survive from one connection attempt to the next.
class TavActivateGroupExecutorImpl : public TavActivateGroupExecutor {
public:
   TavActivateGroupExecutorImpl(TavWireCommandExecutor* executor, const TavWireType::GroupId& group,
                                ActivateGroupSpecInt* spec)
      : _context(new TavActivateGroupStateContext(spec, group)),
        _executor(executor),
        _groupId(group)
   {}

   void BeginActivateGroup(Completion completion) override
   {
      std::string name = "ag-" + _groupId.ToString();
      _machine = StateExecutor::Create(StateExecutor::kGroupActivation, name, kActivateRetry);
      _machine->SetStateData(_context.get());
      StateExecutor::LogContext items = StateExecutor::CallerLogContext();
      items["groupID"] = _groupId.ToString();
      _machine->SetLogContext(items);
      {
         // The completion is stored before the machine starts, because a first step that fails at
         // once already looks for it in CallPending.
         std::lock_guard<std::mutex> g(_pendingLock);
         _pending = std::move(completion);
      }
      // The client holds the executor while its machine runs.
      kStates.Start(_machine.get(), this);
   }

   // Runs no step itself: it stores the second completion and ends the wait that PauseWorkflowStep
   // left open. Call it only after the first completion has run; before that, the assignment would
   // replace a completion that is still owed its report.
   void CompleteActivateGroup(Completion completion) override
   {
      int active = _machine ? _machine->GetActiveState() : StateExecutor::kInactive;
      {
         std::lock_guard<std::mutex> g(_pendingLock);
         _pending = std::move(completion);
      }
      if (_machine) {
         _machine->TransitionNotify(active);
      }
   }

private:
   // The common shape of an asynchronous step: the completion may change the
   // next state or record an error, and always ends the step's wait. It
   // runs on the client's IO thread and writes as the step (its group, its
   // operation, a quiet try's), whose context it takes from the handler.
   Completion StepDone(int state, std::function<void(TavError, StateExecutor*)> onResult)
   {
      // These references keep this object and its machine alive until the command has ended, which
      // is why the handlers passed in as onResult can capture a plain this.
      Ref<TavActivateGroupExecutorImpl> self(this);
      Ref<StateExecutor> machine = _machine;
      return [self, machine, state, onResult, context = Kernix::Service::GetLogContextItems()](TavError err) {
         {
            Kernix::Service::LogContextSaver saver;
            Kernix::Service::SetLogContextItems(context);
            onResult(err, machine.get());
         }
         // The notification comes last. The machine may move on as soon as the wait ends, so a
         // state or error set by onResult after this point would come too late and the step's
         // default successor would run.
         machine->TransitionNotify(state);
      };
   }

   void CallPending(TavError status)
   {
      Completion c;
      {
         // The completion is moved out under the lock but called outside it, since the caller may
         // call CompleteActivateGroup from inside it and that takes the same non-recursive mutex.
         // Emptying the slot is what keeps a completion from running twice.
         std::lock_guard<std::mutex> g(_pendingLock);
         c = std::move(_pending);
         _pending = nullptr;
      }
      if (c) {
         c(status);
      }
   }

   // Picks the next endpoint and connects to it, skipping endpoints whose security text is
   // refused. With three found endpoints, if the token of the first is refused, the loop takes the
   // second; if connecting to that one fails, the index stands at 2 of 3, so the state is entered
   // again for the third. An activation without found endpoints has no alternative, and its first
   // failure is final.
   TavError ConnectToServerStep(StateExecutor* ex)
   {
      TavWireTCPEndpoint endpoint;
      std::string_view security;
      TavError err = _context->NextConnection(endpoint, security);
      while (err) {
         err.Comment("NextConnection error:");
         if (!_context->AnotherFoundEndpointRemains()) {
            return err;
         }
         TavError(err).Ignored(L(), Kernix::Service::Logger::LEVEL_INFO);
         err = _context->NextConnection(endpoint, security);
      }
      // Successor and wait are set before the command goes out, because the completion runs on
      // another thread and may arrive before this step returns.
      ex->TransitionTo(kSendHandshake);
      ex->TransitionAsync();
      _executor->ConnectToServer(endpoint, security, StepDone(kConnectToServer, [this](TavError e, StateExecutor* m) {
                                    if (e.IsSuccess()) {
                                       // ErrorStep reads this flag to decide whether there is a
                                       // connection to close.
                                       _connected = true;
                                    } else if (_context->AnotherFoundEndpointRemains()) {
                                       e.Comment("ConnectToServer error:");
                                       e.Ignored(L(), Kernix::Service::Logger::LEVEL_INFO);
                                       m->TransitionTo(kConnectToServer);
                                    } else {
                                       e.Comment("On processing result for connect to server command.");
                                       m->Error(e);
                                    }
                                 }));
      return TavError::NONE;
   }

   // A successful handshake leads to FIND_SERVER at a broker, to login when the activation has a
   // token, and otherwise to the default kSendInitSession. Once the broker's reply is stored,
   // ConnectionIsBroker is false, so the handshake with a found server does not ask for servers
   // again.
   TavError SendHandshakeStep(StateExecutor* ex)
   {
      ex->TransitionTo(kSendInitSession);
      ex->TransitionAsync();
      _executor->SendHandshakeRequest(StepDone(kSendHandshake, [this](TavError e, StateExecutor* m) {
         if (e.IsSuccess()) {
            if (_context->ConnectionIsBroker()) {
               m->TransitionTo(kSendFindServer);
            } else if (!_context->Spec()->securityToken.empty()) {
               m->TransitionTo(kSendLogin);
            }
         } else if (_context->AnotherFoundEndpointRemains()) {
            e.Comment("SendHandshake error:");
            e.Ignored(L(), Kernix::Service::Logger::LEVEL_INFO);
            // The connection is up here, so the next endpoint is reached through kDisconnect,
            // whereas a failed connect returns to kConnectToServer directly. No error is recorded
            // on the machine: DisconnectStep would take one as the end of the activation.
            m->TransitionTo(kDisconnect);
         } else {
            e.Comment("On processing result for send handshake command.");
            m->Error(e);
         }
      }));
      return TavError::NONE;
   }

   TavError SendFindServerStep(StateExecutor* ex)
   {
      ex->TransitionTo(kSendInitSession);
      ex->TransitionAsync();
      // The allocation callback holds its own reference to the context, because the reply is
      // written into the context's buffer.
      Ref<TavActivateGroupStateContext> ctx = _context;
      _executor->SendFindServer([ctx](uint64_t size) { return ctx->AllocateBrokerBuffer(size); },
                                StepDone(kSendFindServer, [this](TavError e, StateExecutor* m) {
                                   if (e.IsSuccess()) {
                                      TavError perr = _context->ParseBrokerBuffer();
                                      if (perr) {
                                         perr.Comment("On processing BrokerBuffer response from FindServer.");
                                         m->Error(perr);
                                      } else if (_context->AnotherFoundEndpointRemains()) {
                                         // The broker has done its part: its connection is closed
                                         // and the next connect takes the first found endpoint.
                                         m->TransitionTo(kDisconnect);
                                      }
                                   } else if (e.IsTavCode(TavErrorCode::BrokerRequestToServer)) {
                                      // The answer of every target that is a server: the
                                      // endpoint is used as the server itself.
                                      e.Comment("Server is not a broker");
                                      e.Ignored(L(), Kernix::Service::Logger::LEVEL_VERBOSE);
                                   } else {
                                      e.Comment("On processing result for find server command.");
                                      m->Error(e);
                                   }
                                }));
      return TavError::NONE;
   }

   // Serves two paths, told apart by the machine's status. Without an error it makes way for the
   // next endpoint, after one it leads to the final report.
   TavError DisconnectStep(StateExecutor* ex)
   {
      _connected = false;
      TavError status = ex->GetStatus();
      ex->TransitionTo(status.IsSuccess() ? kConnectToServer : kActivateGroupComplete);
      ex->TransitionAsync();
      // The outcome of the disconnect is dropped, so it can neither hide the error being reported
      // nor stop the move to the next endpoint.
      _executor->Disconnect(StepDone(kDisconnect, [](TavError, StateExecutor*) {}));
      return TavError::NONE;
   }

   // Logs in with the security record of the endpoint that NextConnection chose last. The
   // missing-record check returns before TransitionAsync, so no wait is left open.
   TavError SendLoginStep(StateExecutor* ex)
   {
      const TavWireSecurityRecord* sec = _context->CurrentSecurity();
      if (sec == nullptr) {
         // A token with no brokered endpoint: nothing the server could check.
         TavError err = TavError::New();
         err.Comment("No security record of a brokered server to log in with");
         return err;
      }
      ex->TransitionTo(kSendInitSession);
      ex->TransitionAsync();
      _executor->SendLogin(sec, StepDone(kSendLogin, [this](TavError e, StateExecutor* m) {
                              if (e.IsError()) {
                                 if (_context->AnotherFoundEndpointRemains()) {
                                    e.Comment("Login error:");
                                    e.Ignored(L(), Kernix::Service::Logger::LEVEL_INFO);
                                    m->TransitionTo(kDisconnect);
                                 } else {
                                    m->Error(e);
                                 }
                              }
                           }));
      return TavError::NONE;
   }

   // From here on an error is final: the remaining found endpoints are no longer tried once the
   // session request has been sent.
   TavError SendInitSessionStep(StateExecutor* ex)
   {
      ex->TransitionTo(kPauseWorkflow);
      ex->TransitionAsync();
      _executor->SendInitSession(*_context->Spec()->disks, StepDone(kSendInitSession, [](TavError e, StateExecutor* m) {
         if (e) {
            e.Comment("On processing result for send init session.");
            m->Error(e);
         }
      }));
      return TavError::NONE;
   }

   // Reports the first half and then waits for CompleteActivateGroup. The successor is chosen now,
   // from the sizes in the caller's disk list, and not when the caller resumes.
   TavError PauseWorkflowStep(StateExecutor* ex)
   {
      ex->TransitionTo(kSendUpdateGeneration);
      for (const auto& d : *_context->Spec()->disks) {
         // One smaller replica is enough. With local sizes of 10 and 20 GiB and remote sizes of 10
         // and 16 GiB, the second disk selects kSendExtendDisk; with equal or larger replicas the
         // step is left out.
         if (d.remoteSizeBytes < d.localSizeBytes) {
            ex->TransitionTo(kSendExtendDisk);
            break;
         }
      }
      // The wait must be open before the completion runs, since the caller may resume the machine
      // from within it.
      ex->TransitionAsync();
      CallPending(ex->GetStatus());
      return TavError::NONE;
   }

   // Passes on the whole disk list, including disks that need no growth.
   TavError SendExtendDiskStep(StateExecutor* ex)
   {
      ex->TransitionTo(kSendUpdateGeneration);
      ex->TransitionAsync();
      _executor->SendExtendDisk(*_context->Spec()->disks, StepDone(kSendExtendDisk, [](TavError e, StateExecutor* m) {
         if (e) {
            e.Comment("On processing result for send extend disk.");
            m->Error(e);
         }
      }));
      return TavError::NONE;
   }

   // The last command. On failure the machine goes through ErrorStep and DisconnectStep before the
   // second completion gets the error.
   TavError SendUpdateGenerationStep(StateExecutor* ex)
   {
      ex->TransitionTo(kActivateGroupComplete);
      ex->TransitionAsync();
      _executor->SendUpdateGeneration(StepDone(kSendUpdateGeneration, [](TavError e, StateExecutor* m) {
         if (e) {
            e.Comment("On processing result for send update generation.");
            m->Error(e);
         }
      }));
      return TavError::NONE;
   }

   // Success and failure both end here. The status is read before Terminate, and the completion is
   // called after it, so the caller hears of the end only when the machine has been told to stop.
   TavError ActivateGroupCompleteStep(StateExecutor* ex)
   {
      Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "Completed ActivateGroup");
      TavError status = ex->GetStatus();
      ex->Terminate();
      CallPending(status);
      return TavError::NONE;
   }

   // Keeps the recorded error as the machine's status, which DisconnectStep and the final step
   // read again. Only an open connection takes the detour through kDisconnect.
   TavError ErrorStep(StateExecutor* ex)
   {
      TavError status = ex->GetStatus();
      Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "ActivateGroup for group '%1' got error '%2'",
          _groupId.ToString(), status.Summarize());
      ex->TransitionTo(_connected ? kDisconnect : kActivateGroupComplete);
      return TavError::NONE;
   }

   static const StateExecutor::StateTable<TavActivateGroupExecutorImpl> kStates;

   Ref<TavActivateGroupStateContext> _context;
   Ref<StateExecutor> _machine;
   std::mutex _pendingLock;
   // One slot for both halves, guarded by _pendingLock; it is empty between the first report and
   // the call of CompleteActivateGroup.
   Completion _pending;
   bool _connected = false;
   TavWireCommandExecutor* _executor; // the client's, outlives the activation
   TavWireType::GroupId _groupId;
};

// Ties each state to its handler; a new state needs an entry here as well as its enum value. The
// error entry is where a failure recorded with Error is handled.
constinit const StateExecutor::StateTable<TavActivateGroupExecutorImpl> TavActivateGroupExecutorImpl::kStates{
   kConnectToServer,
   {
      {kConnectToServer, "kConnectToServer", &TavActivateGroupExecutorImpl::ConnectToServerStep},
      {kSendHandshake, "kSendHandshake", &TavActivateGroupExecutorImpl::SendHandshakeStep},
      {kSendFindServer, "kSendFindServer", &TavActivateGroupExecutorImpl::SendFindServerStep},
      {kDisconnect, "kDisconnect", &TavActivateGroupExecutorImpl::DisconnectStep},
      {kSendLogin, "kSendLogin", &TavActivateGroupExecutorImpl::SendLoginStep},
      {kSendInitSession, "kSendInitSession", &TavActivateGroupExecutorImpl::SendInitSessionStep},
      {kPauseWorkflow, "kPauseWorkflow", &TavActivateGroupExecutorImpl::PauseWorkflowStep},
      {kSendExtendDisk, "kSendExtendDisk", &TavActivateGroupExecutorImpl::SendExtendDiskStep},
      {kSendUpdateGeneration, "kSendUpdateGeneration", &TavActivateGroupExecutorImpl::SendUpdateGenerationStep},
      {kActivateGroupComplete, "kActivateGroupComplete", &TavActivateGroupExecutorImpl::ActivateGroupCompleteStep},
      {StateExecutor::kError, &TavActivateGroupExecutorImpl::ErrorStep},
   }};

} // namespace

Ref<TavActivateGroupExecutor> TavActivateGroupExecutor::Create(TavWireCommandExecutor* executor,
                                                               const TavWireType::GroupId& group,
                                                               ActivateGroupSpecInt* spec)
{
   return Ref<TavActivateGroupExecutor>(new TavActivateGroupExecutorImpl(executor, group, spec));
}
