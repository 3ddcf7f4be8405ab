// The session handler over a real group (database rows and a replica disk
// made through the database and disk layers) and a group object whose
// answers each test chooses.
#include "server/wire/GroupClientHandler.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "platform/kernix/Stress.h"
#include "server/db/DistDb.h"
#include "server/db/GroupMapCache.h"
#include "server/storage/GroupStorageHandler.h"
#include "server/wire/GroupClientHandlerOptions.h"
#include "server/wire/GroupErrorReporter.h"
#include "server/wire/GroupObjectServices.h"
#include "server/wire/test/HandlerOverGroup.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/SysCallCheck.h"

using namespace TavServer;

namespace {

// Stands in for a running move of the group. It has no task to show, and a test places it in the
// group state only so that the handler finds a move there.
class Move : public Kernix::ObjectImpl, public GroupLro {
public:
   const Zulat::MoRef* GetTask() const override { return nullptr; }
};

// Each test gets a fresh group from SetUp, so session ids, tokens and sequence numbers start over
// and the tests can expect exact values. The tests change the answers of _group and read its
// counters to see what the handler asked of the group object.
class GroupClientHandlerTest : public WireTest::HandlerOverGroup {
protected:
   GroupClientHandlerTest()
      : HandlerOverGroup("tav-gch")
   {}
   void SetUp() override { MakeGroup("gch"); }
   void TearDown() override { ReleaseGroup(); }

   // A session; its token.
   uint64_t Connect(uint64_t clientId = 0, uint64_t* sessionId = nullptr)
   {
      uint64_t sid = 0;
      uint64_t token = 0;
      std::vector<TavWireInitSessionDisk> disks;
      TavError err = _handler->Connect(clientId, sid, token, disks);
      // A fatal gtest assertion returns without a value, so it cannot stand in a function that
      // returns one. On failure the test runs on with whatever token was filled in, 0 if none was.
      EXPECT_OK(err);
      EXPECT_EQ(disks.size(), 1u);
      if (sessionId != nullptr) {
         *sessionId = sid;
      }
      return token;
   }
   // For connects that should be refused: hands back the error unjudged and drops the ids, token
   // and disk list.
   TavError ConnectError(uint64_t clientId)
   {
      uint64_t sid = 0;
      uint64_t token = 0;
      std::vector<TavWireInitSessionDisk> disks;
      return _handler->Connect(clientId, sid, token, disks);
   }
   // Begins an instance that names the fixture's one disk, hence the count of 1 beside a pointer
   // to a single entry. With hasSequence false the handler picks the number itself and the tests
   // pass 0 for seq.
   TavError Start(uint64_t token, uint64_t seq, bool hasSequence = true)
   {
      TavWireReplicaStartDisk e{};
      std::memcpy(e.diskId, _d.id, sizeof(e.diskId));
      return _handler->StartInstance(token, "label", hasSequence, seq, 0, 1, &e);
   }
   // Incomplete instances left by earlier sessions.
   void AddPartialInstances(int n)
   {
      // A failed ASSERT in this helper leaves only the helper; the calling test goes on with fewer
      // leftovers than it asked for.
      DistDb db;
      ASSERT_OK(DistDb::Route(db, _g));
      for (int i = 0; i < n; ++i) {
         DbKey key;
         ASSERT_OK(db.StartNewInstance(_g, "old", 100 + i, 0, 1, Timestamp(1000 + i, 0), "", key));
      }
      // Without a current key in the row, the last instance added counts as a leftover too.
      // FakeGroup::PruneInstances spares the instance that this key names, so a key left set would
      // keep one of them alive.
      ASSERT_OK(db.ClearGroupCurrentInstanceKey(_g));
   }
   static std::string Text(const TavError& err) { return err.Summarize(); }
};

TEST_F(GroupClientHandlerTest, SessionIdsAndTokens)
{
   uint64_t sid = 0;
   EXPECT_EQ(Connect(0, &sid), 1u);
   EXPECT_EQ(sid, 1u);
   EXPECT_EQ(_replicas->GroupRow().sessionID, 1); // stored before the session opens
   Kernix::Ref<ActiveGroup> active = _handler->GetActiveGroup();
   ASSERT_TRUE(active);

   // Reconnecting with the current id keeps the active group, revokes token 1.
   EXPECT_EQ(Connect(1, &sid), 2u);
   EXPECT_EQ(sid, 1u);
   EXPECT_EQ(_handler->GetActiveGroup().get(), active.get());
   // Token 1 was replaced by token 2 on the reconnect, although the session id stayed 1. A client
   // holding the older token is therefore shut out even within the same session.
   TavError stale = _handler->UpdateDiskGenerations(1, 5);
   EXPECT_TAV_CODE(stale, TavErrorClass::Tav, TavErrorCode::GroupRevoked);
   EXPECT_NE(Text(stale).find("Got stale sessionToken 1.  Server has moved on to 2.  (SessionID 1)"), std::string::npos)
      << Text(stale);
   EXPECT_OK(_group->GetLastError()); // a token failure is not reported

   // Wrong ids are refused without touching the session.
   struct Case {
      uint64_t id;
      const char* words;
   } cases[] = {{0, nullptr},
                {1, "Got stale sessionID 1.  Server has moved on to 2."},
                {9, "Client sessionID (9) ahead of servers (2). Unacceptable."}};
   EXPECT_EQ(Connect(cases[0].id, &sid), 4u); // a new session: the old one is deactivated first (token 3)
   EXPECT_EQ(sid, 2u);
   // Taken again because the new session has its own active group; the refusals below are compared
   // with this one.
   active = _handler->GetActiveGroup();
   // The server is at session 2, so id 1 is behind it and id 9 ahead of it, and each gets its own
   // message. Token 4 still validates afterwards, which shows that a refused connect does not use
   // up a token.
   for (const Case& c : {cases[1], cases[2]}) {
      TavError err = ConnectError(c.id);
      EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::GroupRevoked) << c.id;
      EXPECT_NE(Text(err).find(c.words), std::string::npos) << Text(err);
      EXPECT_EQ(_handler->GetActiveGroup().get(), active.get());
   }
   EXPECT_OK(_handler->ValidateSessionToken(4));

   // After this the answer changes from revoked to removed, for new connects and for the last good
   // token alike, and no later connect opens a session.
   _handler->ClearSession();
   TavError gone = ConnectError(0);
   EXPECT_TAV_CODE(gone, TavErrorClass::Tav, TavErrorCode::GroupRemoved);
   EXPECT_NE(Text(gone).find("Group no longer registered here."), std::string::npos);
   EXPECT_TAV_CODE(_handler->ValidateSessionToken(4), TavErrorClass::Tav, TavErrorCode::GroupRemoved);
   EXPECT_FALSE(_handler->GetActiveGroup());
}

TEST_F(GroupClientHandlerTest, FailoverImageRefusesSessionsWithoutReporting)
{
   const uint64_t token = Connect();
   _handler->SetFailoverImage();
   EXPECT_FALSE(_handler->GetActiveGroup());
   // The holder of the old token sees a plain revocation; only a new connect is told about the
   // failover image. Clearing the image is enough for the next connect to work.
   EXPECT_TAV_CODE(_handler->ValidateSessionToken(token), TavErrorClass::Tav, TavErrorCode::GroupRevoked);
   TavError err = ConnectError(0);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::GroupHasFailoverImage);
   EXPECT_OK(_group->GetLastError());
   _handler->ClearFailoverImage();
   Connect();
}

// A crash in the middle of a prune can leave a chain that opens only once
// the prune is finished: activation finishes it rather than failing.
TEST_F(GroupClientHandlerTest, AnInterruptedPruneIsFinishedWhenTheDisksDoNotOpen)
{
   const std::string disk = _root + "/ds-" + _id + "/vm-" + _id + "/d1.zimg";
   const std::string aside = disk + ".aside";
   // Moving the replica disk aside makes activation fail. With no instance marked as pruned, the
   // handler must return that error without calling the group's prune.
   ASSERT_SYS_OK(::rename(disk.c_str(), aside.c_str()), disk + " -> " + aside);
   TavError err = ConnectError(0);
   EXPECT_TRUE(err.HasFlag(TavErrorFlag::UnrecoverableParvLibError)) << Text(err);
   EXPECT_EQ(_group->prunes.load(), 0) << "no prune was interrupted";

   {
      DistDb db;
      ASSERT_OK(DistDb::Route(db, _g));
      DbKey key;
      ASSERT_OK(db.StartNewInstance(_g, "old", 100, 0, 1, Timestamp(1000, 0), "", key));
      ASSERT_OK(db.ClearGroupCurrentInstanceKey(_g));
      // An incomplete instance that is marked pruned but still has its row is what an interrupted
      // prune leaves behind. This mark is the difference between the first connect, which fails,
      // and the second, which prunes.
      ASSERT_OK(db.MarkInstancePruned(key));
   }
   // The hook runs inside PruneInstances, so the disk is back only once the handler has asked for
   // the prune. The connect below can thus succeed only if the disks are opened after pruning.
   _group->onPrune = [&] { ASSERT_SYS_OK(::rename(aside.c_str(), disk.c_str()), aside + " -> " + disk); };
   Connect();
   EXPECT_EQ(_group->prunes.load(), 1);
}

TEST_F(GroupClientHandlerTest, StartSequences)
{
   uint64_t token = Connect();
   ASSERT_OK(Start(token, 7));
   // Sequence 5 is below the 7 already started, so the start is refused and the row keeps 7.
   TavError stale = Start(token, 5);
   EXPECT_TAV_CODE(stale, TavErrorClass::Tav, TavErrorCode::InstanceAborted);
   EXPECT_NE(Text(stale).find("instance sequence: '5', latest instance sequence: '7'"), std::string::npos)
      << Text(stale);
   EXPECT_EQ(_replicas->GroupRow().instanceSeq, 7); // the stale start changed nothing

   // Clients without sequences are numbered by the server; the numbering
   // survives the end of a session, the latest sequence does not.
   _handler->Disconnect(token);
   token = Connect();
   // The new session has no latest sequence although the earlier one reached 7. The server's own
   // numbers then run 1, 2, 3 and, after another disconnect, go on with 4 rather than starting
   // again at 1.
   EXPECT_EQ(_handler->LatestSequence(), 0u);
   for (uint64_t expect : {1u, 2u, 3u}) {
      ASSERT_OK(Start(token, 0, false));
      EXPECT_EQ(_handler->LatestSequence(), expect);
   }
   _handler->Disconnect(token);
   token = Connect();
   ASSERT_OK(Start(token, 0, false));
   EXPECT_EQ(_handler->LatestSequence(), 4u);
}

TEST_F(GroupClientHandlerTest, PartialInstancesArePrunedBeforeTheStart)
{
   AddPartialInstances(4);
   const uint64_t token = Connect();
   ASSERT_OK(Start(token, 1));
   EXPECT_EQ(_group->prunes.load(), 1);
   // The new instance has to outlast the pruning: the group row names it as the current one after
   // the start.
   EXPECT_TRUE(_replicas->GroupRow().currentInstanceKey.Valid());
}

TEST_F(GroupClientHandlerTest, AStartThatPruningCannotMakeRoomForFails)
{
   AddPartialInstances(4);
   // The fake now reports success but removes no rows. The failure of the start therefore comes
   // from the leftovers still being there, not from an error returned by the prune.
   _group->prunesWork = false;
   const uint64_t token = Connect();
   TavError err = Start(token, 1);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InstanceAborted) << Text(err);
   EXPECT_EQ(_group->prunes.load(), 1); // each kind of prune runs once
   EXPECT_FALSE(_replicas->GroupRow().currentInstanceKey.Valid());
}

TEST_F(GroupClientHandlerTest, ChecksAreSkippedWhileTheGroupMoves)
{
   AddPartialInstances(4);
   // Has to be in place before the start, since that is where leftovers are looked at. The same
   // four that lead to a prune in the tests above are passed over here.
   _state->SetMoveLro(Kernix::Ref<GroupLro>(new Move()));
   const uint64_t token = Connect();
   ASSERT_OK(Start(token, 1));
   EXPECT_EQ(_group->prunes.load(), 0);
   _state->ClearMoveLro();
}

TEST_F(GroupClientHandlerTest, IndependentPolicyRules)
{
   const uint64_t token = Connect();
   _group->independent = true;
   // Immutable instances need a cookie, and the fake's is still empty, so the start is refused and
   // the refusal becomes the group's error.
   _group->immutable = true;
   TavError err = Start(token, 1);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::MissingSnapshotCookie) << Text(err);
   EXPECT_TAV_CODE(_group->GetLastError(), TavErrorClass::Tav, TavErrorCode::MissingSnapshotCookie);

   _group->cookie = "cookie";
   // The limit is 30 and is itself allowed: 31 unclaimed instances are refused, while 30 let the
   // start below through. Sequences rise from 1 to 3 across the attempts so that none of them is
   // refused as stale.
   _group->unclaimed = 31;
   err = Start(token, 2);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::TooManyIndependentInstances) << Text(err);
   EXPECT_EQ(err.GetPrimitiveArgument<int>("maxIndependentInstances"), std::optional<int>(30));
   EXPECT_EQ(_group->rpoRefreshes.load(), 1);

   _group->unclaimed = 30;
   EXPECT_OK(Start(token, 3));
   // A start that succeeds clears the error left by the refused ones.
   EXPECT_OK(_group->GetLastError());
}

TEST_F(GroupClientHandlerTest, ServerStateAndReplicationState)
{
   EXPECT_EQ(_handler->GetState(), GroupClientHandler::kNoSession);
   _handler->BeginPrune();
   EXPECT_EQ(_handler->GetState(), GroupClientHandler::kPrune);
   _handler->EndPrune();

   const uint64_t token = Connect();
   EXPECT_EQ(_handler->GetState(), GroupClientHandler::kOpened);
   std::vector<Tav_DiskUUID> fullSync;
   int32_t last = 0;
   int32_t current = 0;
   ASSERT_OK(_handler->GetServerState(token, 1, &_d, fullSync, last, current));
   // With no instance completed or in progress, both values are -1, meaning unset. Once an
   // instance has started, the current one becomes zero or more.
   EXPECT_EQ(last, -1);
   EXPECT_EQ(current, -1);
   ASSERT_OK(Start(token, 1));
   EXPECT_EQ(_handler->GetState(), GroupClientHandler::kDelta);
   ASSERT_OK(_handler->GetServerState(token, 1, &_d, fullSync, last, current));
   EXPECT_GE(current, 0);

   // A wrong disk set is the group error until a good query clears it.
   Tav_DiskUUID other{};
   ASSERT_OK(StringToDiskID("other", other));
   TavError err = _handler->GetServerState(token, 1, &other, fullSync, last, current);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::DiskSetMismatch) << Text(err);
   EXPECT_TAV_CODE(_group->GetLastError(), TavErrorClass::Tav, TavErrorCode::DiskSetMismatch);
   ASSERT_OK(_handler->GetServerState(token, 1, &_d, fullSync, last, current));
   EXPECT_OK(_group->GetLastError());

   // The group has one disk, so finishing it finishes the instance: the group object is told once
   // and the state falls back from delta to opened.
   ASSERT_OK(_handler->CompleteInstanceDisk(token, _d, 0, 0));
   EXPECT_EQ(_group->completed.load(), 1);
   EXPECT_EQ(_handler->GetState(), GroupClientHandler::kOpened);
}

// Sets a fault point to fire always for the scope.
class AlwaysFires {
public:
   explicit AlwaysFires(const Kernix::Ref<Kernix::StressOption>& point)
      : _point(point)
   {
      _point->level = 1;
   }
   // Sets the level to 0 and not to an earlier value, so use this only on points that are
   // otherwise off. Copying is deleted because a copy's destructor would switch the point off
   // while the first object is still in scope.
   ~AlwaysFires() { _point->level = 0; }
   AlwaysFires(const AlwaysFires&) = delete;
   AlwaysFires& operator=(const AlwaysFires&) = delete;

private:
   Kernix::Ref<Kernix::StressOption> _point;
};

TEST_F(GroupClientHandlerTest, FaultPointsFailActivationAndChangeTheReportedStaleness)
{
   {
      // The inner scope switches the point off again before the Connect below, which has to
      // succeed.
      AlwaysFires fail(GroupClientHandlerOptions::errorsFailActivateGroup);
      TavError err = ConnectError(0);
      EXPECT_NE(Text(err).find("STRESS: Failed to activate group"), std::string::npos) << Text(err);
   }
   const uint64_t token = Connect();
   ASSERT_OK(Start(token, 1));
   Timestamp now;
   ASSERT_OK(_state->GetCurrentTime(now));
   // Puts the latest instance 100 before the group's own clock, so the true last staleness is at
   // least 100 and cannot be mistaken for the unset value of -1.
   _group->latest = Timestamp(now.Internal() - 100, 0);

   using namespace GroupClientHandlerOptions;
   struct Case {
      const char* what;
      Kernix::Ref<Kernix::StressOption> point;
      bool lastUnset, lastHigher, currentUnset, currentHigher;
   } cases[] = {
      {"last unset", otherLastCompletedStalenessUnset, true, false, false, false},
      {"last higher", otherLastCompletedStalenessHigher, false, true, false, false},
      {"current unset", otherCurrentStalenessUnset, false, false, true, false},
      {"current higher", otherCurrentStalenessHigher, false, false, false, true},
   };
   std::vector<Tav_DiskUUID> fullSync;
   int32_t trueLast = 0, trueCurrent = 0;
   // The baseline is read with all four points off; each case is then measured against it.
   ASSERT_OK(_handler->GetServerState(token, 1, &_d, fullSync, trueLast, trueCurrent));
   ASSERT_GE(trueLast, 100);
   ASSERT_GE(trueCurrent, 0);
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      AlwaysFires fires(c.point);
      int32_t last = 0, current = 0;
      ASSERT_OK(_handler->GetServerState(token, 1, &_d, fullSync, last, current));
      if (c.lastUnset) {
         EXPECT_EQ(last, -1);
      } else if (c.lastHigher) {
         EXPECT_GE(last, trueLast + 24 * 3600);
      } else {
         EXPECT_LT(last, trueLast + 24 * 3600);
         // Time passes between the baseline and this query, so an untouched value may grow a
         // little but must stay less than a day above it. With a baseline of 100, untouched means
         // 100 to 86499 and raised means 86500 or more.
         EXPECT_GE(last, trueLast);
      }
      if (c.currentUnset) {
         EXPECT_EQ(current, -1);
      } else if (c.currentHigher) {
         EXPECT_GE(current, trueCurrent + 24 * 3600);
      } else {
         EXPECT_LT(current, trueCurrent + 24 * 3600);
         EXPECT_GE(current, trueCurrent);
      }
   }
}

TEST_F(GroupClientHandlerTest, QuiesceBlockAndMoveHolds)
{
   uint64_t token = Connect();
   _handler->BlockDisk(_d);
   EXPECT_TRUE(_handler->IsDiskBlocked(_d));
   _handler->UnblockDisk(_d);
   EXPECT_FALSE(_handler->IsDiskBlocked(_d));

   // Quiesce without deactivation keeps the session.
   _handler->Quiesce(false);
   EXPECT_TRUE(_handler->IsRequestMutexOwned());
   EXPECT_TRUE(_handler->IsDiskBlocked(_d)); // the exclusive holder counts as blocking
   _handler->Unquiesce();
   EXPECT_OK(_handler->ValidateSessionToken(token));
   // With deactivation it ends it.
   _handler->Quiesce(true);
   _handler->Unquiesce();
   EXPECT_TAV_CODE(_handler->ValidateSessionToken(token), TavErrorClass::Tav, TavErrorCode::GroupRevoked);
   EXPECT_FALSE(_handler->GetActiveGroup());

   // A move step's hold keeps the session it held off; a group row that
   // cannot be read back when it ends deactivates the group.
   token = Connect();
   _handler->ConnectExclusive();
   EXPECT_TRUE(_handler->IsRequestMutexOwned());
   // Without a token, Disconnect ends the exclusive hold and leaves the session alone; the form
   // that takes a token, used in StartSequences, ends a session.
   _handler->Disconnect();
   EXPECT_FALSE(_handler->IsRequestMutexOwned());
   EXPECT_OK(_handler->ValidateSessionToken(token));
   _handler->ConnectExclusive();
   // The row vanishes while the hold is in place, so reading it back fails when the hold ends. The
   // request mutex must be given up on this path too.
   _replicas->Exec("DELETE FROM ReplicationGroup");
   _handler->Disconnect();
   EXPECT_FALSE(_handler->IsRequestMutexOwned());
   EXPECT_FALSE(_handler->GetActiveGroup());
}

TEST_F(GroupClientHandlerTest, DatastoreChecks)
{
   // Without a session the check fails as revoked, even though the datastore is there.
   EXPECT_TAV_CODE(_handler->CheckGroupDatastoreAccessible(), TavErrorClass::Tav, TavErrorCode::GroupRevoked);
   Connect();
   EXPECT_OK(_handler->CheckGroupDatastoreAccessible());
   EXPECT_OK(_handler->CheckDiskDatastoreAccessible(_d));
   Tav_DiskUUID other{};
   ASSERT_OK(StringToDiskID("other", other));
   TavError err = _handler->CheckDiskDatastoreAccessible(other);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::NoSuchReplicatedDisk) << Text(err);
   EXPECT_TAV_CODE(_group->GetLastError(), TavErrorClass::Tav, TavErrorCode::NoSuchReplicatedDisk);

   // A datastore that went away is reported for the disk that lives there.
   const std::string ds = _root + "/ds-" + _id;
   std::filesystem::rename(ds, ds + ".gone");
   err = _handler->CheckDiskDatastoreAccessible(_d);
   // Moved back before the result is judged, so that the directory is in place for teardown
   // whatever the check returned.
   std::filesystem::rename(ds + ".gone", ds);
   EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::StorageNotAccessible) << Text(err);
}

} // namespace
