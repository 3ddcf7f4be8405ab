/*
 * Tests how operation ids are shortened, joined, taken from a managed-object call and carried to
 * other threads. The ids live in a log context that nested scopes set and restore, so most tests
 * open a scope, read the ids back and check them again once the scope has ended. The client id
 * comes through accessors installed for one test and removed at its end.
 */
#include "server/core/OpIdUtil.h"
#include "server/core/OpIdUtilOptions.h"

#include "platform/kernix/ThreadPool.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

using namespace TavServer;
using Kernix::Service::ScopedLogContext;

namespace {

TEST(OpIdUtil, Shortening)
{
   // With max 128 and tail 16, a longer id keeps 128 - 3 - 16 = 109 leading characters, then "..."
   // and its last 16. An id of exactly 128 stays whole.
   struct Case {
      size_t length;
      uint32_t max;
      uint32_t tail;
      size_t expected;
   } cases[] = {{128, 128, 16, 128}, {129, 128, 16, 128}, {200, 128, 16, 128}, {65, 64, 16, 64}, {10, 5, 16, 5}};
   for (const auto& c : cases) {
      std::string id;
      for (size_t i = 0; i < c.length; ++i) {
         id += static_cast<char>('a' + i % 26);
      }
      std::string s = ShortenOpId(id, c.max, c.tail);
      EXPECT_EQ(s.size(), c.expected);
      // For max 5 and tail 16 there is no room for dots and tail, and the unsigned 5 - 3 - 16
      // would wrap, so that row checks the size alone.
      if (c.length > c.max && c.max > 3 + c.tail) {
         EXPECT_EQ(s.substr(0, c.max - 3 - c.tail), id.substr(0, c.max - 3 - c.tail));
         EXPECT_EQ(s.substr(c.max - 3 - c.tail, 3), "...");
         EXPECT_EQ(s.substr(c.max - c.tail), id.substr(id.size() - c.tail));
      }
   }
}

TEST(OpIdUtil, ActivationIds)
{
   EXPECT_TRUE(std::regex_match(GetActivationOpId("tv-", ""), std::regex("tv-[0-9a-f]{1,8}")));
   {
      // An id already in the context becomes the parent and is joined in front with a colon.
      ScopedLogContext outer(kOpIdKey, "abc");
      EXPECT_TRUE(std::regex_match(GetActivationOpId("tv-", ""), std::regex("abc:tv-[0-9a-f]{1,4}")));
      EXPECT_EQ(GetActivationOpId("", "abc"), "abc"); // not joined with itself
      EXPECT_EQ(GetActivationOpId("tvl-", "x"), "abc:tvl-x");
   }
   EXPECT_EQ(GetLogContextOpId(), "");
}

TEST(OpIdUtil, ClientIdOfTheManagedObjectCallIsUsedAndShortened)
{
   std::optional<std::string> clientId = std::string(129, 'c');
   // Both accessors capture the local clientId, so they must be reset before this test returns.
   SetInvocationContextAccess({[&] { return clientId; }, [&](const std::optional<std::string>& v) { clientId = v; }});
   std::string id = GetActivationOpId("tv-", "");
   EXPECT_EQ(id, std::string(109, 'c') + "..." + std::string(16, 'c'));

   clientId = std::string(128, 'd');
   {
      PreserveOpId scope("tv-", "", "group-1");
      EXPECT_EQ(scope.OpId(), std::string(128, 'd'));
      EXPECT_EQ(GetLogContextOpId(), scope.OpId());
      EXPECT_EQ(GetLogContextGroupId(), "group-1");
      // The scope also writes its id back through the setter, so the call and the log context
      // agree.
      EXPECT_EQ(clientId, scope.OpId());
   }
   EXPECT_EQ(clientId, std::string(128, 'd'));
   EXPECT_EQ(GetLogContextGroupId(), "");

   OpIdUtilOptions::maxClientOpId = 64; // changed at run time
   clientId = std::string(100, 'e');
   EXPECT_EQ(GetActivationOpId("tv-", "").size(), 64u);
   OpIdUtilOptions::maxClientOpId = 128;
   SetInvocationContextAccess({});
}

TEST(OpIdUtil, WrappedFunctionRunsWithTheCallersIds)
{
   std::function<void()> wrapped;
   std::promise<std::pair<std::string, std::string>> seen;
   {
      ScopedLogContext op(kOpIdKey, "op-7");
      ScopedLogContext group(kGroupIdKey, "g-7");
      // The ids are captured here, at wrapping time. Both scopes have ended when the pool runs the
      // function, yet it still sees op-7 and g-7.
      wrapped = PreserveOpId::Wrap(std::function<void()>([&] {
         seen.set_value({GetLogContextOpId(), GetLogContextGroupId()});
      }));
   }
   Kernix::System::GetThreadPool()->Queue(wrapped);
   auto ids = seen.get_future().get();
   EXPECT_EQ(ids.first, "op-7");
   EXPECT_EQ(ids.second, "g-7");

   // A caller without an id: the function gets a fresh one.
   std::promise<std::string> fresh;
   QueuePreservingOpId([&] { fresh.set_value(GetLogContextOpId()); });
   EXPECT_TRUE(std::regex_match(fresh.get_future().get(), std::regex("[0-9a-f]{1,8}")));
}

} // namespace
