#include "shared/TavError.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/orv/Fault.h"
#include "platform/zulat/Fault.h"
#include "platform/zulat/MoRef.h"
#include "shared/Path.h"
#include "shared/TavLogger.h"
#include "shared/TavUUID.h"
#include "tests/support/TavTestSupport.h"

namespace {

std::vector<std::string> Messages(const TavError& e) { return e.GetBody()->messages; }

// Collects the lines one logger writes.
class LineCatcher {
public:
   explicit LineCatcher(Kernix::Service::Logger* logger)
      : _logger(logger)
   {
      _sink = Kernix::Service::LogManager::sInstance->AddSink([this](const Kernix::Service::LogRecord& r) {
         if (r.logger == _logger) {
            lines.emplace_back(r.text);
         }
      });
   }
   ~LineCatcher() { Kernix::Service::LogManager::sInstance->RemoveSink(_sink); }
   std::vector<std::string> lines;

private:
   Kernix::Service::Logger* _logger;
   int _sink;
};

TEST(TavErrorClassTest, CodeTexts)
{
   EXPECT_EQ(TavErrorClass::Tav.CodeToString(56), "No such group");
   EXPECT_EQ(TavErrorClass::Tav.CodeToString(0), "Unknown TAV error code.");
   EXPECT_EQ(TavErrorClass::Tav.CodeToString(163), "Unknown TAV error code.");
   EXPECT_EQ(TavErrorClass::OLT.CodeToString(5), "Class: OLT Code: 5");
   EXPECT_EQ(TavErrorClass::NONE.CodeToString(0), "Class: NONE Code: 0");
   EXPECT_EQ(TavErrorClass::SQLite.CodeToString(19), "SQLite 19");
   EXPECT_EQ(TavErrorClass::SQLite.CodeToString(-1), "SQLite 4294967295");
   EXPECT_EQ(TavErrorClass::Errno.CodeToString(-2), TavErrorClass::Errno.CodeToString(2));
   EXPECT_EQ(TavErrorClass::Errno.CodeToString(2), std::strerror(2));
   EXPECT_EQ(TavErrorClass::Hvk.ClassName(), "Hvk");
   EXPECT_NE(TavErrorClass::Hvk, TavErrorClass::Uq);
}

TEST(TavErrorCodeTest, EveryCodeHasAMessage)
{
   for (int c = TavErrorCode::kFirstCode; c <= TavErrorCode::kLastCode; ++c) {
      EXPECT_NE(TavErrorCode::ToString(static_cast<TavErrorCode::ErrNum>(c)), nullptr) << c;
   }
   EXPECT_EQ(TavErrorCode::ToString(static_cast<TavErrorCode::ErrNum>(41)), nullptr);
   EXPECT_EQ(TavErrorCode::ToString(static_cast<TavErrorCode::ErrNum>(163)), nullptr);
   EXPECT_STREQ(TavErrorCode::ToString(TavErrorCode::QueryTimeFormat),
                "The provided InstanceQuerySpec is invalid: startTime and endTime should be of format "
                "\"YYYY-MM-DD HH:MM:SS UTC\".");
   EXPECT_STREQ(TavErrorCode::ToString(TavErrorCode::DbCorrupted), "Database is corrupted");
   EXPECT_STREQ(TavErrorCode::ToString(TavErrorCode::DatabaseCorrupt), "Database is corrupted.");
}

TEST(TavErrorCodeTest, WireCodes)
{
   // Every code with a wire result other than 1, and samples of 1 and none.
   const std::map<int, int> specific = {{51, 6},   {52, 5},   {95, 5},   {53, 8},   {131, 8},  {148, 8},
                                        {54, 11},  {55, 7},   {61, 7},   {99, 9},   {111, 12}, {120, 13},
                                        {132, 14}, {133, 15}, {136, 17}, {139, 18}, {140, 18}, {141, 18},
                                        {142, 18}, {143, 19}, {144, 3},  {145, 3},  {155, 20}, {156, 21}};
   const std::set<int> failed = {42, 47, 48,  49,  50,  56,  79,  84,  85,  86,  87,  88,  89, 90,
                                 91, 92, 100, 104, 105, 108, 114, 125, 127, 134, 137, 138, 153};
   for (int c = TavErrorCode::kFirstCode; c <= TavErrorCode::kLastCode; ++c) {
      TavWireProtocolResult out = TavWireProtocolResult::Success;
      const bool has = TavErrorCode::ToWireCode(static_cast<TavErrorCode::ErrNum>(c), out);
      if (auto it = specific.find(c); it != specific.end()) {
         EXPECT_TRUE(has) << c;
         EXPECT_EQ(static_cast<int>(out), it->second) << c;
      } else if (failed.count(c)) {
         EXPECT_TRUE(has) << c;
         EXPECT_EQ(out, TavWireProtocolResult::Failed) << c;
      } else {
         EXPECT_FALSE(has) << c;
         EXPECT_EQ(out, TavWireProtocolResult::Success) << "left unchanged " << c;
      }
   }
}

TEST(TavErrorFlagTest, Names)
{
   EXPECT_STREQ(TavErrorFlag::ToString(TavErrorFlag::Retriable), "retriable");
   EXPECT_STREQ(TavErrorFlag::ToString(TavErrorFlag::OnSyncStart), "on-sync-start");
   EXPECT_STREQ(TavErrorFlag::ToString(TavErrorFlag::UnrecoverableParvLibError), "unrecoverable-parvlib-error");
   EXPECT_EQ(TavErrorFlag::ToString(static_cast<TavErrorFlag::FlagNum>(0)), nullptr);
   EXPECT_EQ(TavErrorFlag::ToString(static_cast<TavErrorFlag::FlagNum>(16)), nullptr);
}

TEST(TavErrorTest, SuccessStaysSuccess)
{
   TavError ok;
   EXPECT_EQ(ok, TavError::NONE);
   EXPECT_EQ(ok.Summarize(), "No error");
   ok.Comment("While doing %1", 3).SetGroupID("g").SetDatastore("ds");
   EXPECT_EQ(ok, TavError::NONE);
   EXPECT_FALSE(ok.GetDatastore());
   EXPECT_FALSE(ok.HasFlag(TavErrorFlag::Retriable));
   EXPECT_FALSE(ok.IsSameCode(TavError::NONE));
   EXPECT_TRUE(ok.IsGeneric());
}

TEST(TavErrorTest, SummaryForms)
{
   TavError e = TavError::New();
   EXPECT_EQ(e.Summarize(), "");
   e.Comment("first").Comment("second %1 %2", "x", 2);
   EXPECT_EQ(e.Summarize(), "first; second x 2");
   e.SetDatastore("ds1").SetHostID("h1");
   EXPECT_EQ(e.Summarize(), "Error for (datastoreUUID: \"ds1\"), (hostId: \"h1\"): first; second x 2");

   TavError flagsOnly = TavError::New();
   flagsOnly.SetFlag(TavErrorFlag::PickNewHost).SetFlag(TavErrorFlag::Retriable);
   EXPECT_EQ(flagsOnly.GetBody()->ArgsToString(), "(flags: retriable, pick-new-host)");
}

TEST(TavErrorTest, CopyOnWriteKeepsSharersApart)
{
   TavError a = TavError::New().Comment("one");
   TavError b = a;
   EXPECT_EQ(a.GetBody(), b.GetBody());
   b.Comment("two").SetID("x");
   EXPECT_EQ(Messages(a), std::vector<std::string>{"one"});
   EXPECT_EQ(Messages(b), (std::vector<std::string>{"one", "two"}));
   EXPECT_FALSE(a.GetID());
   // A private body is changed in place.
   TavErrorObj* body = b.GetBody();
   b.Comment("three");
   EXPECT_EQ(b.GetBody(), body);
}

TEST(TavErrorTest, CodesAndFlags)
{
   TavError a = TavError::NewTav(TavErrorCode::NoSuchGroup).Comment("x");
   TavError b = TavError::NewTav(TavErrorCode::NoSuchGroup);
   EXPECT_TRUE(a.IsSameCode(b));
   EXPECT_TAV_CODE(a, TavErrorClass::Tav, TavErrorCode::NoSuchGroup);
   TavErrorCode::ErrNum code;
   ASSERT_TRUE(a.GetTavCode(code));
   EXPECT_EQ(code, TavErrorCode::NoSuchGroup);
   EXPECT_FALSE(TavError::NewErrno(2).GetTavCode(code));

   TavError f = TavError::New();
   f.SetFlag(TavErrorFlag::Retriable).SetFlag(TavErrorFlag::Retriable);
   EXPECT_EQ(f.GetBody()->flags.size(), 1u);
   EXPECT_EQ(Messages(f), (std::vector<std::string>{"Set error flag: retriable", "Set error flag: retriable"}));
   EXPECT_TRUE(f.HasFlag(TavErrorFlag::Retriable));
   EXPECT_FALSE(f.HasFlag(TavErrorFlag::DoNotReport));

   f.SetMinimalLogs();
   f.SetCode(TavErrorCode::InsufficientSpace);
   EXPECT_FALSE(f.GetBody()->minimalLogs);
   EXPECT_EQ(Messages(f).back(), "Code set to: Insufficient storage space.");
   EXPECT_TAV_CLASS(f, TavErrorClass::Tav);
}

TEST(TavErrorTest, IsGeneric)
{
   EXPECT_FALSE(TavError::NewTav(TavErrorCode::NoSuchGroup).IsGeneric());
   EXPECT_TRUE(TavError::NewTav(TavErrorCode::DiskNeedsFullSync).IsGeneric());
   EXPECT_FALSE(TavError::NewSQLite(19, nullptr).IsGeneric());
   EXPECT_TRUE(TavError::NewErrno(2).IsGeneric());
}

TEST(TavErrorTest, PathAndIdArguments)
{
   TavError e = TavError::New();
   e.SetPath(Path());
   EXPECT_EQ(e.GetDatastore(), "<unknown>");
   EXPECT_EQ(e.GetPrimitiveArgument<std::string>("pathname"), "<unknown>");

   TavError p = TavError::New();
   p.SetPath(Path("[ds] vm/disk.zimg"));
   ASSERT_TRUE(p.GetPath());
   EXPECT_EQ(p.GetPath()->FullPath(), Path::VolumesRoot() + "ds/vm/disk.zimg");

   TavError onlyName = TavError::New();
   onlyName.SetPrimitiveArgument("pathname", std::string("x"));
   EXPECT_FALSE(onlyName.GetPath());

   TavError bad = TavError::New();
   bad.SetFullBracketPath("no brackets");
   EXPECT_EQ(bad.GetDatastore(), "<unknown>");
   EXPECT_EQ(bad.GetPrimitiveArgument<std::string>("pathname"), "no brackets");

   Tav_UUID gid;
   ASSERT_EQ(StringToGroupID("group-1", gid), TavError::NONE);
   Tav_DiskUUID did;
   ASSERT_EQ(StringToDiskID("disk-1", did), TavError::NONE);
   TavError ids = TavError::New();
   ids.SetGroupID(gid).SetDiskID(did);
   ASSERT_TRUE(ids.GetGroupID());
   EXPECT_EQ(*ids.GetGroupID(), gid);
   EXPECT_EQ(*ids.GetDiskID(), did);
   EXPECT_EQ(ids.GetPrimitiveArgument<std::string>("groupId"), "group-1");
   // A value of another type reads as absent, not as a wrong string.
   ids.SetPrimitiveArgument<int32_t>("id", 7);
   EXPECT_FALSE(ids.GetID());
   EXPECT_EQ(ids.GetPrimitiveArgument<int32_t>("id"), 7);
}

TEST(TavErrorTest, CloneArguments)
{
   Kernix::Ref<Zulat::MoRef> task(new Zulat::MoRef("tav.replica.Task", "task-1"));
   TavError e = TavError::New();
   e.SetTask(task.get());
   ASSERT_TRUE(e.GetTask());
   EXPECT_EQ((*e.GetTask())->GetId(), "task-1");
   e.SetCloneArgument("spec", nullptr);
   ASSERT_TRUE(e.GetSpec());
   EXPECT_FALSE(*e.GetSpec());
   EXPECT_FALSE(e.GetObj());
}

TEST(TavErrorTest, Duplicates)
{
   TavError e = TavError::NewTav(TavErrorCode::StorageLocked);
   e.SetFlag(TavErrorFlag::Retriable).SetHostID("h").Comment("c");
   TavError d = TavError::DupWithoutMsgs(e);
   EXPECT_NE(d.GetBody(), e.GetBody());
   EXPECT_TRUE(d.IsSameCode(e));
   EXPECT_TRUE(d.HasFlag(TavErrorFlag::Retriable));
   EXPECT_EQ(d.GetHostID(), "h");
   EXPECT_TRUE(Messages(d).empty());
   EXPECT_EQ(Messages(TavError::Dup(e)), Messages(e));
   EXPECT_EQ(TavError::Dup(TavError::NONE), TavError::NONE);

   TavError none;
   TavError made = TavError::NewIfNone(none);
   EXPECT_NE(none, TavError::NONE);
   EXPECT_EQ(made.GetBody(), none.GetBody());
   EXPECT_TAV_CODE(made, TavErrorClass::NONE, 0);
   EXPECT_EQ(TavError::NewIfNone(e).GetBody(), e.GetBody());
}

TEST(TavErrorTest, PrintMessages)
{
   Kernix::Service::Logger* log = TavLogger::TestingLog();
   log->SetLevel(Kernix::Service::Logger::LEVEL_TRIVIA);
   {
      LineCatcher c(log);
      TavError e = TavError::New().Comment("a").Comment("b");
      e.PrintMessages(log, Kernix::Service::Logger::LEVEL_WARNING);
      EXPECT_EQ(c.lines, (std::vector<std::string>{"TavError stack:", "   [0] a", "   [1] b"}));
   }
   {
      LineCatcher c(log);
      TavError e = TavError::New().Comment("a").Comment("b");
      e.SetID("x");
      e.SetMinimalLogs();
      e.PrintMessages(log, Kernix::Service::Logger::LEVEL_WARNING);
      EXPECT_EQ(c.lines, (std::vector<std::string>{"TavError for (id: \"x\") (minimized): a"}));
   }
   {
      LineCatcher c(log);
      log->SetLevel(Kernix::Service::Logger::LEVEL_ERROR);
      TavError::New().Comment("quiet").PrintMessages(log, Kernix::Service::Logger::LEVEL_WARNING);
      EXPECT_TRUE(c.lines.empty());
      log->SetLevel(Kernix::Service::Logger::LEVEL_TRIVIA);
   }
   {
      LineCatcher c(log);
      TavError e = TavError::New().Comment("dropped");
      e.Ignored(log, Kernix::Service::Logger::LEVEL_INFO);
      EXPECT_EQ(c.lines.back(), "   [1] Ignored error.");
   }
}

// A group's error printed on a thread that runs for no group is written as
// the group's; a thread's own group stays.
TEST(TavErrorTest, AGroupsErrorIsPrintedInItsGroupsContext)
{
   Kernix::Service::Logger* log = TavLogger::TestingLog();
   log->SetLevel(Kernix::Service::Logger::LEVEL_TRIVIA);
   std::vector<std::string> groups;
   const int sink = Kernix::Service::LogManager::sInstance->AddSink([&](const Kernix::Service::LogRecord& r) {
      if (r.logger != log)
         return;
      std::string group;
      for (const auto& [k, v] : *r.context)
         if (k == "groupID")
            group = v;
      groups.push_back(group);
   });
   TavError e = TavError::New().Comment("a");
   e.SetGroupID(std::string("g1"));
   e.PrintMessages(log, Kernix::Service::Logger::LEVEL_WARNING);
   {
      Kernix::Service::ScopedLogContext ctx("groupID", "g2");
      e.PrintMessages(log, Kernix::Service::Logger::LEVEL_WARNING);
   }
   TavError::New().Comment("b").PrintMessages(log, Kernix::Service::Logger::LEVEL_WARNING);
   Kernix::Service::LogManager::sInstance->RemoveSink(sink);
   EXPECT_EQ(groups, (std::vector<std::string>{"g1", "g1", "g2", "g2", "", ""}));
   EXPECT_EQ(Kernix::Service::GetLogContext("groupID"), "");
}

TEST(TavErrorTest, PanicIfErrEndsTheProcess)
{
   TavError::NONE.PanicIfErr();
   EXPECT_DEATH(TavError::New().Comment("boom").PanicIfErr(), "Unrecoverable error encountered.");
}

struct LibCase {
   const char* name;
   TavError err;
   int code; // TAV code, or -1 when the library class stays
   std::vector<TavErrorFlag::FlagNum> flags;
};

TEST(TavErrorFactoriesTest, LibraryMappings)
{
   const Path path("[ds] vm/disk.zimg");
   using F = TavErrorFlag::FlagNum;
   const LibCase cases[] = {
      {"parvlib 13", TavError::NewParvLib(13, path), 91, {F::ParvLibError}},
      {"parvlib 9/16", TavError::NewParvLib((16u << 16) | 9, path), 86, {F::Retriable, F::ParvLibError}},
      {"parvlib 2", TavError::NewParvLib(2, path), -1, {F::Retriable, F::ParvLibError}},
      {"parvlib 25", TavError::NewParvLib(25, path), 47, {F::UnrecoverableParvLibError, F::ParvLibError}},
      {"parvlib 8/6", TavError::NewParvLib((6u << 12) | 8, path), 48, {F::ParvLibError}},
      {"parvlib 75/truslib errno 28",
       TavError::NewParvLib(static_cast<uint32_t>(((28ull << 16) | 4) << 8) | 75, path),
       91,
       {F::ParvLibError}},
      {"truslib errno 28", TavError::NewTrusLib((28ull << 16) | 4, path), 91, {F::TrusLibError}},
      {"truslib nepio 4", TavError::NewTrusLib((4ull << 16) | 2, path), 86, {F::Retriable, F::TrusLibError}},
      {"truslib other", TavError::NewTrusLib(1, path), -1, {F::Retriable, F::TrusLibError}},
      {"nepio 6", TavError::NewNepIO(6, path), 48, {F::NepIOError}},
      {"nepio 0", TavError::NewNepIO(0, path), -1, {F::Retriable, F::NepIOError}},
      {"olt 5", TavError::NewOLT(5, 0, "host-1"), 108, {F::OltError, F::Retriable, F::PickNewHost, F::OltNoMemory}},
      {"olt 6", TavError::NewOLT(6, 0, "host-1"), 85, {F::OltError, F::Retriable}},
      {"olt 16", TavError::NewOLT(16, 0, "h"), 87, {F::OltError}},
      {"olt ext nepio 10", TavError::NewOLT(1, (3ull << 56) | 10, "h"), 91, {F::OltError}},
      {"olt ext unknown", TavError::NewOLT(1, 7ull << 56, "h"), -1, {F::OltError}},
   };
   for (const LibCase& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.code >= 0) {
         EXPECT_TAV_CODE(c.err, TavErrorClass::Tav, static_cast<TavErrorCode::ErrNum>(c.code));
      } else {
         EXPECT_FALSE(c.err.IsClass(TavErrorClass::Tav)) << TavTest::ErrorText(c.err);
      }
      std::set<TavErrorFlag::FlagNum> want(c.flags.begin(), c.flags.end());
      EXPECT_EQ(c.err.GetBody()->flags, want);
   }
}

TEST(TavErrorFactoriesTest, ParvLibCommentOrder)
{
   TavError e = TavError::NewParvLib(13, Path("[ds1] vm/a.zimg"));
   EXPECT_EQ(e.GetDatastore(), "ds1");
   EXPECT_EQ(e.GetPrimitiveArgument<std::string>("pathname"), "vm/a.zimg");
   EXPECT_EQ(Messages(e), (std::vector<std::string>{"Set error flag: parvlib-error", "Class: ParvLib Code: 13",
                                                    std::string("ParvLib error: ") + ParvLib_Err2String(13),
                                                    "Code set to: Insufficient storage space."}));
   TavError olt = TavError::NewOLT(5, 0, "host-1");
   EXPECT_EQ(olt.GetHostID(), "host-1");
}

TEST(TavErrorFactoriesTest, SystemFactories)
{
   EXPECT_EQ(Messages(TavError::NewErrno(-13)), Messages(TavError::NewErrno(13)));
   EXPECT_FALSE(TavError::NewErrno(-13).IsSameCode(TavError::NewErrno(13)));
   EXPECT_EQ(Messages(TavError::NewSQLite(5, nullptr)), std::vector<std::string>{"SQLite error 5: (no memory)"});
   EXPECT_EQ(TavError::New(boost::system::error_code(), "ctx"), TavError::NONE);
   TavError b = TavError::New(boost::system::errc::make_error_code(boost::system::errc::connection_refused), "ctx");
   ASSERT_EQ(Messages(b).size(), 2u);
   EXPECT_EQ(Messages(b)[1], "ctx");
   TavError m = TavError::NewMissingImpl();
   EXPECT_TAV_CODE(m, TavErrorClass::NONE, 0);
   EXPECT_EQ(Messages(m), std::vector<std::string>{"Implementation incomplete."});
   EXPECT_EQ(Messages(TavError::NewTav(TavErrorCode::NoSuchGroup)), std::vector<std::string>{"No such group"});
}

TEST(TavErrorFactoriesTest, FromExceptions)
{
   TavError plain = TavError::New(Kernix::NotFoundException("gone"));
   EXPECT_EQ(Messages(plain), std::vector<std::string>{"Exception Kernix::NotFoundException: gone"});

   Kernix::Ref<Orv::Fault::InvalidDatastorePath> dsFault(new Orv::Fault::InvalidDatastorePath());
   dsFault->SetMessage("bad path");
   TavError ds = TavError::New(Orv::Fault::InvalidDatastorePath::Exception(dsFault.get()));
   ASSERT_EQ(Messages(ds).size(), 1u);
   EXPECT_NE(Messages(ds)[0].find(": bad path"), std::string::npos);

   Kernix::Ref<Zulat::Fault::NotImplemented> ni(new Zulat::Fault::NotImplemented());
   TavError f = TavError::New(Zulat::Fault::NotImplemented::Exception(ni.get()));
   EXPECT_EQ(Messages(f)[0].rfind("Fault: ", 0), 0u);
}

} // namespace
