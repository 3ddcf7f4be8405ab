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

// REQUIRES: s.lock held.
void ExpireLocked(AdapterState& s, std::chrono::steady_clock::time_point now)
{
   for (auto it = s.sessions.begin(); it != s.sessions.end();) {
      it = now - it->second.lastUse > kSessionIdleLimit ? s.sessions.erase(it) : std::next(it);
   }
   while (s.sessions.size() >= kMaxSessions) {
      auto oldest = s.sessions.begin();
      for (auto it = s.sessions.begin(); it != s.sessions.end(); ++it) {
         if (it->second.lastUse < oldest->second.lastUse)
            oldest = it;
      }
      s.sessions.erase(oldest);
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
   if (now - it->second.lastUse > kSessionIdleLimit) {
      s.sessions.erase(it);
      return nullptr;
   }
   it->second.lastUse = now;
   return it->second.session;
}

Kernix::Ref<Session> AdapterServer::NewSession()
{
   AdapterState& s = State();
   const auto now = std::chrono::steady_clock::now();
   std::lock_guard<std::mutex> g(s.lock);
   ExpireLocked(s, now);
   std::string id = RandomId();
   while (s.sessions.count(id) != 0)
      id = RandomId();
   Kernix::Ref<Session> session(new Session(id, s.nextSerial++));
   s.sessions[id] = SessionEntry{session, now};
   return session;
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
