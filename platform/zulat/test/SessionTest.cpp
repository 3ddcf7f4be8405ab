// The adapter server's session table: only kept sessions are found, a full
// table lets a session nobody is logged in on go first, and a kept session
// unused for the idle limit ends, also unasked, and the session-end listeners
// are told each login and kept session that ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/zulat/Session.h"

namespace {

class Login : public Kernix::SessionAuthData, public Kernix::ObjectImpl {
public:
   explicit Login(std::string user)
      : _user(std::move(user))
   {}
   std::string GetUserName() const override { return _user; }
   std::vector<std::string> GetGroups() const override { return {}; }

private:
   const std::string _user;
};

class SessionTable : public ::testing::Test {
protected:
   void TearDown() override
   {
      for (const auto& s : _made)
         _server->EndSession(s->GetId());
      _server->SetSessionLimits(Zulat::kDefaultMaxSessions, Zulat::kDefaultSessionIdleLimit);
   }
   // Logged in as a user of its own unless one is named.
   Kernix::Ref<Zulat::Session> Make(bool loggedIn, std::string user = "")
   {
      Kernix::Ref<Zulat::Session> s = _server->NewSession();
      if (user.empty())
         user = "u" + std::to_string(s->GetSerial());
      if (loggedIn)
         s->SetAuthDataIfNone(Kernix::Ref<Kernix::SessionAuthData>(new Login(user)));
      _made.push_back(s);
      return s;
   }
   bool Kept(const Kernix::Ref<Zulat::Session>& s) { return _server->FindSession(s->GetId()).get() == s.get(); }

   Zulat::AdapterServer* _server = Zulat::GetAdapterServer();
   std::vector<Kernix::Ref<Zulat::Session>> _made;
};

TEST_F(SessionTable, ANewSessionIsFoundOnlyOnceKept)
{
   const size_t before = _server->SessionCount();
   Kernix::Ref<Zulat::Session> s = Make(false);
   EXPECT_FALSE(Kept(s));
   EXPECT_EQ(_server->SessionCount(), before);
   _server->KeepSession(s);
   _server->KeepSession(s);
   EXPECT_TRUE(Kept(s));
   EXPECT_EQ(_server->SessionCount(), before + 1);
   _server->EndSession(s->GetId());
   EXPECT_FALSE(Kept(s));
}

TEST_F(SessionTable, AFullTableDropsALoggedOffSessionBeforeALoggedInOne)
{
   _server->SetSessionLimits(_server->SessionCount() + 3, std::chrono::hours(1));
   Kernix::Ref<Zulat::Session> a = Make(true);
   Kernix::Ref<Zulat::Session> b = Make(true);
   Kernix::Ref<Zulat::Session> loggedOff = Make(true);
   for (const auto& s : {a, b, loggedOff}) {
      _server->KeepSession(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
   }
   loggedOff->ClearAuthData();
   // The logged-off session is the newest, and still the one to go.
   Kernix::Ref<Zulat::Session> c = Make(true);
   _server->KeepSession(c);
   EXPECT_FALSE(Kept(loggedOff));
   EXPECT_TRUE(Kept(a));
   // a was just used, so b is now the least recently used.
   Kernix::Ref<Zulat::Session> d = Make(true);
   _server->KeepSession(d);
   EXPECT_FALSE(Kept(b));
   EXPECT_TRUE(Kept(a));
   EXPECT_TRUE(Kept(c));
   EXPECT_TRUE(Kept(d));
}

// One user's sessions take a quarter of the table at most: its next login is
// refused, and when the table is full the user keeping the most gives one up,
// never another user.
TEST_F(SessionTable, OneUsersSessionsTakeOnlyItsShareOfTheTable)
{
   const size_t others = _server->SessionCount();
   _server->SetSessionLimits(others + 8, std::chrono::hours(1));
   const size_t share = _server->UserSessionShare();
   EXPECT_EQ(share, (others + 8) / 4);
   std::vector<Kernix::Ref<Zulat::Session>> many;
   for (size_t i = 0; i < share; ++i) {
      many.push_back(Make(true, "many"));
      EXPECT_TRUE(_server->KeepSession(many.back()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
   }
   std::string why;
   Kernix::Ref<Zulat::Session> past = Make(true, "many");
   EXPECT_FALSE(_server->KeepSession(past, &why));
   EXPECT_FALSE(Kept(past));
   EXPECT_NE(why.find("this user keeps " + std::to_string(share) + ", the most one user may keep"), std::string::npos)
      << why;
   // The rest of the table goes to other users, one each; then one more
   // pushes out the oldest of the user that keeps the most.
   std::vector<Kernix::Ref<Zulat::Session>> single;
   while (_server->SessionCount() < others + 8) {
      single.push_back(Make(true));
      ASSERT_TRUE(_server->KeepSession(single.back()));
   }
   Kernix::Ref<Zulat::Session> late = Make(true);
   EXPECT_TRUE(_server->KeepSession(late));
   EXPECT_FALSE(Kept(many.front()));
   for (size_t i = 1; i < many.size(); ++i)
      EXPECT_TRUE(Kept(many[i])) << i;
   for (const auto& s : single)
      EXPECT_TRUE(Kept(s));
}

TEST_F(SessionTable, AKeptSessionEndsOnceIdleForTheLimit)
{
   _server->SetSessionLimits(Zulat::kDefaultMaxSessions, std::chrono::seconds(1));
   EXPECT_EQ(_server->GetSessionIdleLimit(), std::chrono::seconds(1));
   Kernix::Ref<Zulat::Session> s = Make(true);
   _server->KeepSession(s);
   EXPECT_TRUE(Kept(s));
   std::this_thread::sleep_for(std::chrono::milliseconds(1200));
   EXPECT_FALSE(Kept(s));
}

std::mutex gToldLock;
std::vector<std::string> gTold;

void Tell(const std::string& id)
{
   std::lock_guard<std::mutex> g(gToldLock);
   gTold.push_back(id);
}

// How often the listener was told of s.
size_t Told(const Kernix::Ref<Zulat::Session>& s)
{
   std::lock_guard<std::mutex> g(gToldLock);
   return static_cast<size_t>(std::count(gTold.begin(), gTold.end(), s->GetId()));
}

TEST_F(SessionTable, ListenersAreToldOfEachLoginAndKeptSessionThatEnds)
{
   _server->AddSessionEndListener(&Tell);
   _server->AddSessionEndListener(&Tell); // once is enough
   Kernix::Ref<Zulat::Session> loggedOff = Make(true);
   Kernix::Ref<Zulat::Session> neverIn = Make(false);
   Kernix::Ref<Zulat::Session> ended = Make(true);
   for (const auto& s : {loggedOff, neverIn, ended})
      _server->KeepSession(s);
   loggedOff->ClearAuthData();
   loggedOff->ClearAuthData();
   neverIn->ClearAuthData();
   _server->EndSession(ended->GetId());
   _server->EndSession(ended->GetId());
   EXPECT_EQ(Told(loggedOff), 1u) << "a second logoff ends no login";
   EXPECT_EQ(Told(neverIn), 0u);
   EXPECT_EQ(Told(ended), 1u);

   // A full table pushes one out.
   _server->SetSessionLimits(_server->SessionCount(), std::chrono::hours(1));
   Kernix::Ref<Zulat::Session> newest = Make(true);
   _server->KeepSession(newest);
   EXPECT_EQ(Told(loggedOff), 2u) << "its login ended, then the session: nobody logged in, least recently used";
   EXPECT_EQ(Told(neverIn), 0u);

   // Nobody asks for an idle session: it still ends, and is told.
   _server->SetSessionLimits(Zulat::kDefaultMaxSessions, std::chrono::seconds(1));
   bool toldIdle = false;
   for (int i = 0; i < 50 && !toldIdle; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      toldIdle = Told(newest) == 1 && Told(neverIn) == 1;
   }
   EXPECT_TRUE(toldIdle);
}

} // namespace
