#include "platform/zulat/Session.h"

#include <cstdio>
#include <map>
#include <random>

namespace Zulat {

namespace {

thread_local const Activation* t_current = nullptr;

struct SessionEntry {
   Kernix::Ref<Session> session;
   std::chrono::steady_clock::time_point lastUse;
};

struct AdapterState {
   mutable std::mutex lock;
   Kernix::Ref<ActivationValidator> validator;
   std::map<std::string, SessionEntry> sessions;
   uint64_t nextSerial = 1;
   size_t maxSessions = kDefaultMaxSessions;
   std::chrono::seconds idleLimit = kDefaultSessionIdleLimit;
};

AdapterState& State()
{
   static AdapterState* s = new AdapterState();
   return *s;
}

std::string RandomId()
{
   std::random_device rd;
   std::string id;
   char buf[9];
   for (int i = 0; i < 4; ++i) {
      std::snprintf(buf, sizeof(buf), "%08x", static_cast<unsigned>(rd()));
      id += buf;
   }
   return id;
}

// Makes room for one more kept session: the idle ones end, then, while the
// table is full, a session nobody is logged in on goes before one somebody
// is, the least recently used first.
// REQUIRES: s.lock held.
void MakeRoomLocked(AdapterState& s, std::chrono::steady_clock::time_point now)
{
   for (auto it = s.sessions.begin(); it != s.sessions.end();) {
      it = now - it->second.lastUse > s.idleLimit ? s.sessions.erase(it) : std::next(it);
   }
   while (!s.sessions.empty() && s.sessions.size() >= s.maxSessions) {
      auto victim = s.sessions.end();
      bool victimAuthenticated = true;
      for (auto it = s.sessions.begin(); it != s.sessions.end(); ++it) {
         const bool authenticated = static_cast<bool>(it->second.session->GetAuthData());
         if (victim == s.sessions.end() || (victimAuthenticated && !authenticated) ||
             (authenticated == victimAuthenticated && it->second.lastUse < victim->second.lastUse)) {
            victim = it;
            victimAuthenticated = authenticated;
         }
      }
      s.sessions.erase(victim);
   }
}

} // namespace

Session::Session(std::string id, uint64_t serial)
   : _id(std::move(id)),
     _serial(serial)
{}

Kernix::Ref<Kernix::SessionAuthData> Session::GetAuthData() const
{
   std::lock_guard<std::mutex> g(_lock);
   return _auth;
}

bool Session::SetAuthDataIfNone(Kernix::Ref<Kernix::SessionAuthData> data)
{
   std::lock_guard<std::mutex> g(_lock);
   if (_auth)
      return false;
   _auth = std::move(data);
   return true;
}

void Session::ClearAuthData()
{
   Kernix::Ref<Kernix::SessionAuthData> old;
   std::lock_guard<std::mutex> g(_lock);
   old = std::move(_auth);
   _auth = nullptr;
}

const Activation* GetCurrentActivation() { return t_current; }

ActivationScope::ActivationScope(const Activation& activation)
   : _activation(activation),
     _previous(t_current)
{
   t_current = &_activation;
}

ActivationScope::~ActivationScope() { t_current = _previous; }

void AdapterServer::SetValidator(Kernix::Ref<ActivationValidator> validator)
{
   AdapterState& s = State();
   std::lock_guard<std::mutex> g(s.lock);
   s.validator = std::move(validator);
}

Kernix::Ref<ActivationValidator> AdapterServer::GetValidator() const
{
   AdapterState& s = State();
   std::lock_guard<std::mutex> g(s.lock);
   return s.validator;
}

Kernix::Ref<Session> AdapterServer::FindSession(const std::string& id)
{
   AdapterState& s = State();
   const auto now = std::chrono::steady_clock::now();
   std::lock_guard<std::mutex> g(s.lock);
   auto it = s.sessions.find(id);
   if (it == s.sessions.end())
      return nullptr;
   if (now - it->second.lastUse > s.idleLimit) {
      s.sessions.erase(it);
      return nullptr;
   }
   it->second.lastUse = now;
   return it->second.session;
}

Kernix::Ref<Session> AdapterServer::NewSession()
{
   AdapterState& s = State();
   std::lock_guard<std::mutex> g(s.lock);
   std::string id = RandomId();
   while (s.sessions.count(id) != 0)
      id = RandomId();
   return Kernix::Ref<Session>(new Session(id, s.nextSerial++));
}

void AdapterServer::KeepSession(const Kernix::Ref<Session>& session)
{
   AdapterState& s = State();
   const auto now = std::chrono::steady_clock::now();
   std::lock_guard<std::mutex> g(s.lock);
   auto it = s.sessions.find(session->GetId());
   if (it != s.sessions.end()) {
      it->second.lastUse = now;
      return;
   }
   MakeRoomLocked(s, now);
   s.sessions[session->GetId()] = SessionEntry{session, now};
}

void AdapterServer::SetSessionLimits(size_t maxSessions, std::chrono::seconds idleLimit)
{
   AdapterState& s = State();
   std::lock_guard<std::mutex> g(s.lock);
   s.maxSessions = maxSessions;
   s.idleLimit = idleLimit;
}

size_t AdapterServer::GetMaxSessions() const
{
   AdapterState& s = State();
   std::lock_guard<std::mutex> g(s.lock);
   return s.maxSessions;
}

std::chrono::seconds AdapterServer::GetSessionIdleLimit() const
{
   AdapterState& s = State();
   std::lock_guard<std::mutex> g(s.lock);
   return s.idleLimit;
}

void AdapterServer::EndSession(const std::string& id)
{
   AdapterState& s = State();
   std::lock_guard<std::mutex> g(s.lock);
   s.sessions.erase(id);
}

size_t AdapterServer::SessionCount() const
{
   AdapterState& s = State();
   std::lock_guard<std::mutex> g(s.lock);
   return s.sessions.size();
}

AdapterServer* GetAdapterServer()
{
   static AdapterServer server;
   return &server;
}

} // namespace Zulat
