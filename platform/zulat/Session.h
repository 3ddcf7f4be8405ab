// Sessions of the managed-object endpoint, the call being served, and the
// call validator of the adapter server.
//
// A management client keeps one session across its calls (the endpoint
// carries its id in a cookie); what the client proved at login is attached to
// the session as Kernix::SessionAuthData and stays until it is detached or
// the session ends. The runtime attaches nothing itself.
//
// Contract the system relies on:
//  - During a call dispatched by the adapter server, GetCurrentActivation on
//    the dispatching thread names the call's session and method descriptor;
//    outside a call it is null. Activations nest (a call made inside a call
//    sees its own and restores the outer one).
//  - The installed validator runs before every dispatched call, on the
//    dispatching thread, with the activation in force. When it refuses, the
//    call is not executed and the client gets the fault it set.
//  - Session ids are random (128 bits), so one client cannot guess another's
//    session. NewSession makes a session that no id finds yet: a call runs in
//    it, and the endpoint keeps it (KeepSession) only once someone logged in
//    on it, so callers that never log in fill no table.
//  - A kept session unused for the idle limit ends, also when nobody asks for
//    it: the table is swept on the thread pool's timer while it holds
//    sessions. When the maximum number are kept and one more is kept, one
//    goes: first a session that nobody is logged in on any more, else the
//    least recently used one of the principal that keeps the most
//    (SessionAuthData::GetPrincipal), so that one user's logins cannot push
//    out another's sessions. A principal keeps at most UserSessionShare
//    sessions: keeping one more of its sessions is refused.
//  - The session-end listeners are told a session's id when its login ends
//    (ClearAuthData on a logged-in session) and when a kept session ends
//    (idle, pushed out, EndSession), once for each; never under a lock of
//    the runtime's sessions, in the order they were added.
//  - A session's authentication data is read and changed under the session's
//    own lock: SetAuthDataIfNone attaches only when nothing is attached, so
//    two logins racing on one session cannot both succeed.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/kernix/Object.h"
#include "platform/kernix/SessionAuthData.h"

namespace Zulat {

class ManagedMethod;
class MethodFault;
class RequestContext;

class Session : public Kernix::ObjectImpl {
public:
   Session(std::string id, uint64_t serial);
   Session(const Session&) = delete;
   Session& operator=(const Session&) = delete;

   // The id is what the client presents to use the session, so it is as good
   // as a password: name a session in logs by its serial number instead.
   const std::string& GetId() const { return _id; }
   uint64_t GetSerial() const { return _serial; }

   // Null when nobody logged in on this session.
   Kernix::Ref<Kernix::SessionAuthData> GetAuthData() const;
   // Attaches data when none is attached and returns true; otherwise leaves
   // the attached data in place and returns false.
   bool SetAuthDataIfNone(Kernix::Ref<Kernix::SessionAuthData> data);
   void ClearAuthData();
   // The principal of the attached data; "" when nobody is logged in.
   std::string GetPrincipal() const;

private:
   const std::string _id;
   const uint64_t _serial;
   mutable std::mutex _lock;
   Kernix::Ref<Kernix::SessionAuthData> _auth;
};

// One call being served.
struct Activation {
   Session* session = nullptr;            // null when the call has no session
   const ManagedMethod* method = nullptr; // the descriptor the call resolved to
   // The request context the client sent with the call ("operationID",
   // ...); null when it sent none.
   const RequestContext* context = nullptr;
};

// Null outside a call.
const Activation* GetCurrentActivation();

// Makes an activation the current one for the scope's life.
class ActivationScope {
public:
   explicit ActivationScope(const Activation& activation);
   ~ActivationScope();
   ActivationScope(const ActivationScope&) = delete;
   ActivationScope& operator=(const ActivationScope&) = delete;

private:
   Activation _activation;
   const Activation* _previous;
};

class ActivationValidator : public virtual Kernix::Object {
public:
   // Returns true to let the call run; false with fault set refuses it.
   virtual bool Validate(const Activation& activation, Kernix::Ref<MethodFault>& fault) = 0;
};

// The limits a process starts with.
inline constexpr std::chrono::seconds kDefaultSessionIdleLimit{30 * 60};
inline constexpr size_t kDefaultMaxSessions = 4096;

class AdapterServer {
public:
   // Replaces the validator; null removes it (every call runs).
   void SetValidator(Kernix::Ref<ActivationValidator> validator);
   Kernix::Ref<ActivationValidator> GetValidator() const;

   // How many sessions are kept at most, and how long a kept session lives
   // unused. Kept sessions beyond a new maximum go at the next KeepSession.
   // REQUIRES: maxSessions > 0, idleLimit > 0.
   void SetSessionLimits(size_t maxSessions, std::chrono::seconds idleLimit);
   size_t GetMaxSessions() const;
   std::chrono::seconds GetSessionIdleLimit() const;

   // The kept session with that id, marked used; null for an unknown or
   // ended one.
   Kernix::Ref<Session> FindSession(const std::string& id);
   // A new session with a fresh id, not kept: FindSession does not find it.
   Kernix::Ref<Session> NewSession();
   // Keeps a session NewSession made, marked used (again: no effect).
   // False, with why, when its principal keeps its share already.
   bool KeepSession(const Kernix::Ref<Session>& session, std::string* refused = nullptr);
   // The most sessions one principal keeps: a quarter of the table, at
   // least one.
   size_t UserSessionShare() const;
   void EndSession(const std::string& id);
   // The kept sessions.
   size_t SessionCount() const;

   // What a session held for its login is to be released (see the
   // contract). Listeners stay for the life of the process.
   using SessionEndListener = void (*)(const std::string& sessionId);
   void AddSessionEndListener(SessionEndListener listener);
};

// The process's adapter server (never destroyed).
AdapterServer* GetAdapterServer();

} // namespace Zulat
