#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

#include "platform/kernix/Logger.h"
#include "platform/kernix/StringUtil.h"
#include "platform/zulat/Fault.h"
#include "platform/zulat/Soap.h"
#include "platform/zulat/Type.h"
#include "shared/TavError.h"
#include "shared/TavLogger.h"
#include "types/TavReplica.h"
#include "tests/support/TavTestSupport.h"

namespace {

namespace Api = Tav::Replica;

std::vector<std::string> Messages(const TavError& e) { return e.GetBody()->messages; }

TEST(TavErrorConversionTest, FaultPerCode)
{
   // Codes with a fault make that fault; the rest and foreign classes make
   // the runtime fault of the API.
   struct Case {
      TavErrorCode::ErrNum code;
      const char* wireName;
   };
   const Case cases[] = {
      {TavErrorCode::NoSuchGroup, "tav.replica.fault.GroupNotFound"},
      {TavErrorCode::DbObjectNotFound, "tav.replica.fault.DatabaseError"},
      {TavErrorCode::StorageLocked, "tav.replica.fault.StorageLocked"},
      {TavErrorCode::ReplicationError, "tav.replica.fault.ReplicationVmFault"},
      {TavErrorCode::ServerOverloaded, "tav.replica.fault.ServiceOverloadFault"},
      {TavErrorCode::DiskNeedsFullSync, "tav.replica.fault.TavRuntimeFault"},
      {TavErrorCode::TaskCanceled, "sirex.fault.RequestCanceled"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.wireName);
      Kernix::Ref<Zulat::MethodFault> f = TavError::NewTav(c.code).GetZulatFault();
      ASSERT_TRUE(f);
      EXPECT_STREQ(f->_GetDataType()->GetName(), c.wireName);
   }
   Kernix::Ref<Zulat::MethodFault> errnoFault = TavError::NewErrno(2).Comment("While x").GetZulatFault();
   EXPECT_STREQ(errnoFault->_GetDataType()->GetName(), "tav.replica.fault.TavRuntimeFault");
   EXPECT_EQ(errnoFault->GetMessage(), TavError::NewErrno(2).Comment("While x").Summarize());
   EXPECT_FALSE(TavError::NONE.GetZulatFault());
}

TEST(TavErrorConversionTest, MethodFaultsHaveTheirProperties)
{
   Kernix::Ref<Zulat::MethodFault> f = TavErrorCode::NewMethodFault(TavErrorCode::ImageAlreadyCommitted);
   auto* state = dynamic_cast<Api::Fault::InvalidImageState*>(f.get());
   ASSERT_NE(state, nullptr);
   EXPECT_TRUE(state->committed);
   EXPECT_FALSE(state->reverted);
   EXPECT_NE(f.get(), TavErrorCode::NewMethodFault(TavErrorCode::ImageAlreadyCommitted).get());
   auto* notCommitted = dynamic_cast<Api::Fault::InvalidImageState*>(
      TavErrorCode::NewMethodFault(TavErrorCode::ImageCommitInProgress).get());
   ASSERT_NE(notCommitted, nullptr);
   EXPECT_FALSE(notCommitted->committed);

   Kernix::Ref<Zulat::MethodFault> arg = TavErrorCode::NewMethodFault(TavErrorCode::InvalidArgument);
   auto* ia = dynamic_cast<Zulat::Fault::InvalidArgument*>(arg.get());
   ASSERT_NE(ia, nullptr);
   ASSERT_TRUE(ia->invalidProperty.IsSet());
   EXPECT_EQ(ia->invalidProperty.GetValue(), "");
   auto* size =
      dynamic_cast<Zulat::Fault::InvalidArgument*>(TavErrorCode::NewMethodFault(TavErrorCode::InvalidDiskSize).get());
   ASSERT_NE(size, nullptr);
   EXPECT_EQ(size->invalidProperty.GetValue(), "newSize");
   EXPECT_FALSE(TavErrorCode::NewMethodFault(TavErrorCode::Timeout));

   // Every code's fault can be made (no fault type is missing from the API).
   for (int c = TavErrorCode::kFirstCode; c <= TavErrorCode::kLastCode; ++c) {
      TavError e = TavError::NewTav(static_cast<TavErrorCode::ErrNum>(c));
      EXPECT_EQ(static_cast<bool>(TavErrorCode::NewMethodFault(static_cast<TavErrorCode::ErrNum>(c))), !e.IsGeneric())
         << c;
   }
}

TEST(TavErrorConversionTest, ArgumentsReachFaultProperties)
{
   TavError e = TavError::NewTav(TavErrorCode::NoSuchGroup);
   e.SetGroupID("group-7").SetPrimitiveArgument<int32_t>("notAProperty", 3);
   Kernix::Ref<Zulat::MethodFault> f = e.GetZulatFault();
   auto* gnf = dynamic_cast<Api::Fault::GroupNotFound*>(f.get());
   ASSERT_NE(gnf, nullptr);
   EXPECT_EQ(gnf->groupId, "group-7");

   // A value of the wrong type is logged and skipped; the fault still comes.
   Kernix::Service::Logger* main = TavLogger::MainLog();
   main->SetLevel(Kernix::Service::Logger::LEVEL_TRIVIA);
   TavError wrong = TavError::NewTav(TavErrorCode::NoSuchGroup);
   wrong.SetPrimitiveArgument<int32_t>("groupId", 5);
   Kernix::Ref<Zulat::MethodFault> f2 = wrong.GetZulatFault();
   ASSERT_TRUE(f2);
   EXPECT_EQ(dynamic_cast<Api::Fault::GroupNotFound*>(f2.get())->groupId, "");

   // An empty value for a required member still gives the fault, not a
   // refusal from the runtime.
   TavError empty = TavError::NewTav(TavErrorCode::NoSuchGroup);
   empty.SetCloneArgument("groupId", nullptr);
   Kernix::Ref<Zulat::MethodFault> f3;
   EXPECT_NO_THROW(f3 = empty.GetZulatFault());
   EXPECT_NE(dynamic_cast<Api::Fault::GroupNotFound*>(f3.get()), nullptr);

   // A reason kept as its enumeration reaches a fault member of text as the
   // reason's name.
   TavError pending = TavError::NewTav(TavErrorCode::GroupBeingDestroyed);
   pending.SetPrimitiveArgument<Api::Fault::GroupDestructionPending::Reason>(
      "reason", Api::Fault::GroupDestructionPending::Reason::UnconfigurePending);
   Kernix::Ref<Zulat::MethodFault> f4 = pending.GetZulatFault();
   auto* gdp = dynamic_cast<Api::Fault::GroupDestructionPending*>(f4.get());
   ASSERT_NE(gdp, nullptr);
   EXPECT_EQ(gdp->reason, "UnconfigurePending");
}

TEST(TavErrorConversionTest, TooManyIndependentInstances)
{
   TavError e = TavError::NewTav(TavErrorCode::TooManyIndependentInstances);
   e.SetPrimitiveArgument<int32_t>("maxIndependentInstances", 7);
   auto* f = dynamic_cast<Api::Fault::TooManyIndependentInstancesFault*>(e.GetZulatFault().get());
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(f->maxSupportedIndependentInstances, 7);
   auto* none = dynamic_cast<Api::Fault::TooManyIndependentInstancesFault*>(
      TavError::NewTav(TavErrorCode::TooManyIndependentInstances).GetZulatFault().get());
   ASSERT_NE(none, nullptr);
   EXPECT_EQ(none->maxSupportedIndependentInstances, 0);
}

TEST(TavErrorConversionTest, LongMessagesAreCut)
{
   TavError exact = TavError::New().Comment(std::string(12288, 'a'));
   EXPECT_EQ(exact.GetZulatFault()->GetMessage().size(), 12288u);
   std::string text = std::string(6144, 'a') + "M" + std::string(6144, 'z');
   TavError longer = TavError::New().Comment(text);
   const std::string msg = longer.GetZulatFault()->GetMessage();
   EXPECT_EQ(msg.size(), 12295u);
   EXPECT_EQ(msg, std::string(6144, 'a') + "...\n..." + std::string(6144, 'z'));
}

TEST(TavErrorConversionTest, ThrowZulatExc)
{
   TavError ok;
   ok.ThrowZulatExc();
   TavError e = TavError::NewTav(TavErrorCode::NoSuchGroup);
   try {
      e.ThrowZulatExc();
      FAIL() << "no throw";
   } catch (const Api::Fault::GroupNotFound::Exception& ex) {
      EXPECT_NE(ex.GetFault(), nullptr);
   }
   EXPECT_EQ(Messages(e).back(), "Error converted to Zulat fault tav.replica.fault.GroupNotFound");
}

TEST(TavErrorConversionTest, ApiErrorRoundTrip)
{
   Kernix::Ref<Zulat::DynamicData> okApi = TavError::NONE.ToApiError();
   auto* ok = dynamic_cast<Api::TavApiError*>(okApi.get());
   ASSERT_NE(ok, nullptr);
   EXPECT_EQ(ok->majorVersion, 1);
   EXPECT_EQ(ok->minorVersion, 163);
   EXPECT_FALSE(ok->codeClass.IsSet());
   EXPECT_FALSE(ok->code.IsSet());
   EXPECT_FALSE(ok->messages);
   EXPECT_OK(TavError::FromApiError(ok));

   TavError e = TavError::NewTav(TavErrorCode::InsufficientSpace);
   e.SetFlag(TavErrorFlag::Retriable).SetFlag(TavErrorFlag::ParvLibError).SetHostID("h1");
   e.SetPrimitiveArgument<int32_t>("count", -4);
   Kernix::Ref<Zulat::DynamicData> api = e.ToApiError();
   auto* typed = dynamic_cast<Api::TavApiError*>(api.get());
   ASSERT_NE(typed, nullptr);
   EXPECT_EQ(typed->codeClass.GetValue(), "tav");
   EXPECT_EQ(typed->code.GetValue(), 91);
   TavError back = TavError::FromApiError(api.get());
   EXPECT_TAV_CODE(back, TavErrorClass::Tav, TavErrorCode::InsufficientSpace);
   EXPECT_EQ(back.GetBody()->flags, e.GetBody()->flags);
   EXPECT_EQ(Messages(back), Messages(e));
   EXPECT_EQ(back.GetHostID(), "h1");
   EXPECT_EQ(back.GetPrimitiveArgument<int32_t>("count"), -4);
   EXPECT_FALSE(back.GetBody()->minimalLogs);

   // Each class travels by its own name.
   for (TavErrorClass c :
        {TavErrorClass::NONE, TavErrorClass::Errno, TavErrorClass::OLT, TavErrorClass::SQLite, TavErrorClass::ParvLib,
         TavErrorClass::TrusLib, TavErrorClass::NepIO, TavErrorClass::Hvk, TavErrorClass::Uq}) {
      TavError x(new TavErrorObj(c, -7));
      TavError y = TavError::FromApiError(x.ToApiError().get());
      EXPECT_TAV_CODE(y, c, -7) << c.ClassName();
   }
}

// An API error from a peer with a class value this server does not know
// (or the sentinel) becomes a generic error rather than one with no class.
TEST(TavErrorConversionTest, UnknownClassIsGeneric)
{
   Kernix::Ref<Api::TavApiError> api(new Api::TavApiError());
   api->codeClass = std::string("errorClassLast");
   api->code = 12;
   TavError e = TavError::FromApiError(api.get());
   ASSERT_ERR(e);
   EXPECT_TAV_CODE(e, TavErrorClass::NONE, 12);
   EXPECT_EQ(e.GetBody()->errorClass.ClassName(), "NONE");
}

// A peer's code is read whole: one beyond 32 bits is no code of this server
// and becomes a generic error naming it, never the code its low bits name.
TEST(TavErrorConversionTest, ACodeBeyond32BitsIsNoCodeOfOurs)
{
   const struct {
      int64_t sent;
      TavErrorClass klass;
      int32_t code;
   } cases[] = {
      {57, TavErrorClass::Tav, 57},
      {int64_t{0xFFFFFFFF}, TavErrorClass::Tav, -1},
      {std::numeric_limits<int32_t>::min(), TavErrorClass::Tav, std::numeric_limits<int32_t>::min()},
      {(int64_t{1} << 32) + 57, TavErrorClass::NONE, 0},
      {-(int64_t{1} << 32) + 57, TavErrorClass::NONE, 0},
      {std::numeric_limits<int64_t>::max(), TavErrorClass::NONE, 0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.sent);
      Kernix::Ref<Api::TavApiError> api(new Api::TavApiError());
      api->codeClass = std::string("tav");
      api->code = c.sent;
      TavError e = TavError::FromApiError(api.get());
      ASSERT_ERR(e);
      EXPECT_TAV_CODE(e, c.klass, c.code);
      if (c.klass == TavErrorClass::NONE) {
         EXPECT_NE(e.Summarize().find("The peer's error code " + std::to_string(c.sent)), std::string::npos)
            << e.Summarize();
      }
   }
}

// Numbers from a peer that are no flag of this server are dropped, also when
// the error comes as text (as the data-protection daemon's results carry it).
// The whole number is checked: one beyond 32 bits is no flag, whatever its
// low bits name.
TEST(TavErrorConversionTest, UnknownFlagsFromAPeerAreDropped)
{
   struct Case {
      int64_t sent;
      bool kept;
   };
   const Case cases[] = {
      {int64_t{TavErrorFlag::Retriable}, true},
      {int64_t{TavErrorFlag::PickNewHost}, true},
      {1, true},
      {15, true},
      {0, false},
      {16, false},
      {-1, false},
      {-5, false},
      {(int64_t{1} << 32) + 4, false},
      {(int64_t{1} << 32) | 6, false},
      {-(int64_t{1} << 32) + 4, false},
      {std::numeric_limits<int64_t>::max(), false},
      {std::numeric_limits<int64_t>::min() + 4, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.sent);
      Kernix::Ref<Api::TavApiError> api(new Api::TavApiError());
      api->codeClass = std::string("tav");
      api->code = 91;
      api->flags = new Zulat::Array<long>();
      api->flags->values = {c.sent};
      const std::set<TavErrorFlag::FlagNum> want =
         c.kept ? std::set<TavErrorFlag::FlagNum>{static_cast<TavErrorFlag::FlagNum>(c.sent)}
                : std::set<TavErrorFlag::FlagNum>{};
      TavError e = TavError::FromApiError(api.get());
      EXPECT_EQ(e.GetBody()->flags, want);
      const std::string text = Kernix::StringUtil::Base64Encode(
         Zulat::SerializeObjectToSoap(api.get(), Tav::Replica::officialVersions.version));
      TavError read = TavError::Deserialize(text);
      EXPECT_EQ(read.GetBody()->flags, want);
      EXPECT_EQ(read.Summarize().find("flags: -"), std::string::npos) << read.Summarize();
   }

   // Known and unknown together: only the known ones stay, named.
   Kernix::Ref<Api::TavApiError> api(new Api::TavApiError());
   api->codeClass = std::string("tav");
   api->code = 91;
   api->flags = new Zulat::Array<long>();
   api->flags->values = {-1, int64_t{TavErrorFlag::Retriable}, (int64_t{1} << 32) + 4, 16, int64_t{6}};
   TavError e = TavError::FromApiError(api.get());
   EXPECT_EQ(e.GetBody()->flags, (std::set<TavErrorFlag::FlagNum>{TavErrorFlag::Retriable, TavErrorFlag::PickNewHost}));
   EXPECT_EQ(e.GetBody()->ArgsToString(), "(flags: retriable, pick-new-host)");
}

TEST(TavErrorSetTest, Summary)
{
   TavErrorSet none;
   none.Append(TavError::NONE);
   EXPECT_TRUE(none.Empty());
   EXPECT_OK(none.SummaryError());

   TavErrorSet one;
   TavError only = TavError::NewErrno(2);
   one.Append(only);
   EXPECT_EQ(one.SummaryError().GetBody(), only.GetBody());

   TavErrorSet three;
   TavError a = TavError::NewErrno(2);
   TavError b = TavError::NewTav(TavErrorCode::NoSuchGroup);
   b.SetGroupID("g");
   TavError c = TavError::NewSQLite(19, nullptr);
   three.Append(a);
   three.Append(b);
   three.Append(c);
   TavError s = three.SummaryError();
   EXPECT_TAV_CODE(s, TavErrorClass::Tav, TavErrorCode::NoSuchGroup);
   EXPECT_EQ(s.GetPrimitiveArgument<std::string>("groupId"), "g");
   EXPECT_EQ(Messages(s),
             (std::vector<std::string>{"Multiple (3) errors encountered", "Error 1 of 3: " + a.Summarize(),
                                       "Error 2 of 3: " + b.Summarize(), "Error 3 of 3: " + c.Summarize()}));

   TavErrorSet generic;
   generic.Append(TavError::NewErrno(5));
   generic.Append(TavError::NewErrno(6));
   EXPECT_TAV_CODE(generic.SummaryError(), TavErrorClass::Errno, 5);
}

} // namespace

namespace {

TEST(TavErrorSerializeTest, RoundTrip)
{
   TavError e = TavError::NewTav(TavErrorCode::InsufficientSpace);
   e.SetFlag(TavErrorFlag::Retriable).SetFlag(TavErrorFlag::ParvLibError);
   e.SetHostID("h1").SetPrimitiveArgument<int32_t>("count", 3);
   e.Comment("While writing");
   e.SetMinimalLogs();
   const std::string text = e.Serialize();
   EXPECT_EQ(text.find('<'), std::string::npos); // Base64, not XML
   TavError back = TavError::Deserialize(text);
   EXPECT_TAV_CODE(back, TavErrorClass::Tav, TavErrorCode::InsufficientSpace);
   EXPECT_EQ(back.GetBody()->flags, e.GetBody()->flags);
   EXPECT_EQ(back.GetBody()->messages, e.GetBody()->messages);
   EXPECT_EQ(back.GetHostID(), "h1");
   EXPECT_EQ(back.GetPrimitiveArgument<int32_t>("count"), 3);
   EXPECT_FALSE(back.GetBody()->minimalLogs);
   EXPECT_OK(TavError::Deserialize(TavError::NONE.Serialize()));
}

TEST(TavErrorSerializeTest, UndecodableTextIsAGenericError)
{
   for (const std::string text : {"not base64 at all!", "PGZvbz48L2Zvbz4=" /* <foo></foo> */, ""}) {
      SCOPED_TRACE(text);
      TavError e = TavError::Deserialize(text);
      ASSERT_ERR(e);
      EXPECT_TAV_CODE(e, TavErrorClass::NONE, 0);
      EXPECT_EQ(e.GetBody()->messages, (std::vector<std::string>{"On deserializing API error", text}));
   }
   // Another data object is no API error either.
   Kernix::Ref<Tav::Replica::HostFilePathLocation> loc(new Tav::Replica::HostFilePathLocation());
   const std::string other =
      Kernix::StringUtil::Base64Encode(Zulat::SerializeObjectToSoap(loc.get(), Tav::Replica::officialVersions.version));
   EXPECT_EQ(TavError::Deserialize(other).GetBody()->messages.front(), "On deserializing API error");
}

} // namespace
