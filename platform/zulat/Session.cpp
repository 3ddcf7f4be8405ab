#include "platform/zulat/Session.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <vector>

#include "platform/kernix/ThreadPool.h"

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
   Kernix::Ref<Kernix::System::ScheduledItem> sweep; // the next sweep, while one is due
};

struct Listeners {
   std::mutex lock;
   std::vector<AdapterServer::SessionEndListener> all;
};

Listeners& TheListeners()
{
   static Listeners* l = new Listeners();
   return *l;
}

// REQUIRES: no lock of the session table held.
void TellEnded(const std::vector<std::string>& ids)
{
   if (ids.empty())
      return;
   std::vector<AdapterServer::SessionEndListener> listeners;
   {
      Listeners& l = TheListeners();
      std::lock_guard<std::mutex> g(l.lock);
      listeners = l.all;
   }
   for (const std::string& id : ids) {
      for (AdapterServer::SessionEndListener listener : listeners)
         listener(id);
   }
}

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

// Ends the idle sessions, noting their ids in ended.
// REQUIRES: s.lock held.
void EndIdleLocked(AdapterState& s, std::chrono::steady_clock::time_point now, std::vector<std::string>& ended)
{
   for (auto it = s.sessions.begin(); it != s.sessions.end();) {
      if (now - it->second.lastUse > s.idleLimit) {
         ended.push_back(it->first);
         it = s.sessions.erase(it);
      } else {
         ++it;
      }
   }
}

// Makes room for one more kept session: the idle ones end, then, while the
// table is full, a session nobody is logged in on goes before one somebody
// is, the least recently used first.
// REQUIRES: s.lock held.
// ... of the principal that keeps the most.
// REQUIRES: s.lock held.
void MakeRoomLocked(AdapterState& s, std::chrono::steady_clock::time_point now, std::vector<std::string>& ended)
{
   EndIdleLocked(s, now, ended);
   while (!s.sessions.empty() && s.sessions.size() >= s.maxSessions) {
      std::map<std::string, size_t> kept;
      for (const auto& [id, entry] : s.sessions)
         ++kept[entry.session->GetPrincipal()];
      auto victim = s.sessions.end();
      bool victimAuthenticated = true;
      size_t victimKept = 0;
      for (auto it = s.sessions.begin(); it != s.sessions.end(); ++it) {
         const std::string principal = it->second.session->GetPrincipal();
         const bool authenticated = static_cast<bool>(it->second.session->GetAuthData());
         const size_t mine = kept[principal];
         const bool better =
            victim == s.sessions.end() || (victimAuthenticated && !authenticated) ||
            (authenticated == victimAuthenticated &&
             (mine > victimKept || (mine == victimKept && it->second.lastUse < victim->second.lastUse)));
         if (better) {
            victim = it;
            victimAuthenticated = authenticated;
            victimKept = mine;
         }
      }
      ended.push_back(victim->first);
      s.sessions.erase(victim);
   }
}

size_t ShareLocked(const AdapterState& s) { return std::max<size_t>(1, s.maxSessions / 4); }

void Sweep();

// A session nobody asks for still ends near its time: the table is swept
// at a tenth of the idle limit (1 s to 60 s) while it holds sessions.
// REQUIRES: s.lock held.
void ScheduleSweepLocked(AdapterState& s)
{
   if (s.sweep || s.sessions.empty())
      return;
   const auto period =
      std::clamp<std::chrono::seconds>(s.idleLimit / 10, std::chrono::seconds(1), std::chrono::seconds(60));
   s.sweep = Kernix::System::GetThreadPool()->ScheduleTimer(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(period).count()),
      [](Kernix::System::ScheduledItem*) { Sweep(); });
}

void Sweep()
{
   AdapterState& s = State();
   std::vector<std::string> ended;
   {
      std::lock_guard<std::mutex> g(s.lock);
      s.sweep = nullptr;
      EndIdleLocked(s, std::chrono::steady_clock::now(), ended);
      ScheduleSweepLocked(s);
   }
   TellEnded(ended);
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
   {
      std::lock_guard<std::mutex> g(_lock);
      old = std::move(_auth);
      _auth = nullptr;
   }
   if (old)
      TellEnded({_id});
}

std::string Session::GetPrincipal() const
{
   Kernix::Ref<Kernix::SessionAuthData> auth = GetAuthData();
   return auth ? auth->GetPrincipal() : std::string();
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
   {
      std::lock_guard<std::mutex> g(s.lock);
      auto it = s.sessions.find(id);
      if (it == s.sessions.end())
         return nullptr;
      if (now - it->second.lastUse <= s.idleLimit) {
         it->second.lastUse = now;
         return it->second.session;
      }
      s.sessions.erase(it);
   }
   TellEnded({id});
   return nullptr;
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

bool AdapterServer::KeepSession(const Kernix::Ref<Session>& session, std::string* refused)
{
   AdapterState& s = State();
   const auto now = std::chrono::steady_clock::now();
   std::vector<std::string> ended;
   bool kept = true;
   {
      std::lock_guard<std::mutex> g(s.lock);
      auto it = s.sessions.find(session->GetId());
      if (it != s.sessions.end()) {
         it->second.lastUse = now;
         return true;
      }
      EndIdleLocked(s, now, ended);
      const std::string principal = session->GetPrincipal();
      size_t mine = 0;
      if (!principal.empty()) {
         for (const auto& [id, entry] : s.sessions)
            mine += entry.session->GetPrincipal() == principal ? 1 : 0;
      }
      if (!principal.empty() && mine >= ShareLocked(s)) {
         kept = false;
         if (refused != nullptr) {
            *refused = "Too many sessions: this user keeps " + std::to_string(mine) + ", the most one user may keep (" +
                       std::to_string(ShareLocked(s)) + " of the " + std::to_string(s.maxSessions) +
                       " this server keeps); log off one first";
         }
      } else {
         MakeRoomLocked(s, now, ended);
         s.sessions[session->GetId()] = SessionEntry{session, now};
         ScheduleSweepLocked(s);
      }
   }
   TellEnded(ended);
   return kept;
}

size_t AdapterServer::UserSessionShare() const
{
   AdapterState& s = State();
   std::lock_guard<std::mutex> g(s.lock);
   return ShareLocked(s);
}

void AdapterServer::SetSessionLimits(size_t maxSessions, std::chrono::seconds idleLimit)
{
   AdapterState& s = State();
   std::lock_guard<std::mutex> g(s.lock);
   s.maxSessions = maxSessions;
   s.idleLimit = idleLimit;
   // The sweep keeps to the new limit.
   if (s.sweep && s.sweep->Cancel())
      s.sweep = nullptr;
   ScheduleSweepLocked(s);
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
   {
      std::lock_guard<std::mutex> g(s.lock);
      if (s.sessions.erase(id) == 0)
         return;
   }
   TellEnded({id});
}

void AdapterServer::AddSessionEndListener(SessionEndListener listener)
{
   Listeners& l = TheListeners();
   std::lock_guard<std::mutex> g(l.lock);
   if (std::find(l.all.begin(), l.all.end(), listener) == l.all.end())
      l.all.push_back(listener);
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
