/*
 * Tests the enumerations and faults of the type library. The enumeration tests convert between
 * texts, ordinals, boxes and arrays through EnumType and its EnumFuncs table, and check that
 * values outside the enumeration or from another one are refused. The fault tests throw faults
 * through the virtual Throw and ThrowInternal and check which handlers catch them, who holds a
 * reference to the fault while an exception is alive, and how faults compare. The expected names
 * and texts come from the catalogue wherever a whole group is covered.
 */
#include <gtest/gtest.h>

#include "types/TavReplica.h"
#include "types/test/Catalogue.h"

using namespace TavTypesTest;
using namespace Tav::Replica;

TEST(TavTypesEnums, TextsAndOrdinalsRoundTripAndRangesAreChecked)
{
   for (const TypeEntry& e : Catalogue()) {
      if (e.group != "dataEnums" && e.group != "faultEnums")
         continue;
      SCOPED_TRACE(e.wire);
      auto* t = static_cast<Zulat::EnumType*>(Zulat::FindTypeByName(e.wire));
      // The catalogue lists values in ordinal order, so a position in the list is the expected
      // ordinal. Moving an entry in the middle would shift the numbers behind it and fail here.
      for (size_t i = 0; i < e.values.size(); ++i) {
         EXPECT_EQ(t->GetValue(e.values[i]), static_cast<int32_t>(i));
         EXPECT_EQ(t->GetTag(static_cast<int32_t>(i)), e.values[i]);
      }
      // Valid ordinals run from 0 to size - 1, so with three values 3 and -1 are the nearest
      // refused ones.
      EXPECT_THROW(t->GetTag(static_cast<int32_t>(e.values.size())), Kernix::InvalidArgumentException);
      EXPECT_THROW(t->GetTag(-1), Kernix::InvalidArgumentException);
      EXPECT_THROW(t->GetValue("noSuchValue"), Kernix::InvalidArgumentException);
      // Texts are matched whole: a known value with one more character is unknown.
      EXPECT_THROW(t->GetValue(e.values[0] + "X"), Kernix::InvalidArgumentException);
      const Zulat::EnumFuncs& f = t->GetFuncs();
      int32_t last = static_cast<int32_t>(e.values.size()) - 1;
      Kernix::Ref<Zulat::Any> box(f.createBox(last));
      EXPECT_EQ(f.getOrdinal(box.get()), last);
      EXPECT_EQ(box->_GetType(), t);
      Kernix::Ref<Zulat::ArrayBase> empty(f.createArray());
      EXPECT_EQ(empty->GetLength(), 0u);
      // The last value comes before the first, so a conversion that sorted the entries would be
      // noticed when the array is turned back into texts.
      Kernix::Ref<Zulat::Array<std::string>> tags(new Zulat::Array<std::string>({e.values[last], e.values[0]}));
      Kernix::Ref<Zulat::ArrayBase> ords(f.fromTagArray(tags.get(), t));
      // The length must be known to be right before the round trip below means anything, hence the
      // ASSERT.
      ASSERT_EQ(ords->GetLength(), 2u);
      EXPECT_EQ(ords->GetRefCount(), 1); // handed out with a count of 0
      Kernix::Ref<Zulat::Any> back;
      f.toTagArray(ords.get(), t, back);
      EXPECT_TRUE(back->_IsEqual(tags.get(), false));
      // An unknown text refuses the whole array.
      Kernix::Ref<Zulat::Array<std::string>> bad(new Zulat::Array<std::string>({e.values[0], "noSuchValue"}));
      EXPECT_THROW(f.fromTagArray(bad.get(), t), Kernix::InvalidArgumentException);
   }
}

TEST(TavTypesEnums, BoxesOfAnotherEnumerationAreRefused)
{
   auto* state = Zulat::GetEnumType<TaskInfo::State>();
   auto* op = Zulat::GetEnumType<TaskInfo::Operation>();
   // The ordinal alone is not enough to accept a box: it carries its enumeration, and the
   // functions of Operation must refuse one made by State.
   Kernix::Ref<Zulat::Any> box(state->GetFuncs().createBox(2));
   EXPECT_THROW(op->GetFuncs().getOrdinal(box.get()), Kernix::TypeMismatchException);
   Kernix::Ref<Zulat::Array<TaskInfo::State>> vals(
      new Zulat::Array<TaskInfo::State>({TaskInfo::State::success, TaskInfo::State::queued}));
   Kernix::Ref<Zulat::Any> out;
   state->GetFuncs().toTagArray(vals.get(), state, out);
   auto* strs = dynamic_cast<Zulat::Array<std::string>*>(out.get());
   ASSERT_NE(strs, nullptr);
   // Texts come out in the order of the array, not in ordinal order: success was put in before
   // queued.
   EXPECT_EQ(strs->values, (std::vector<std::string>{"success", "queued"}));
   EXPECT_THROW(op->GetFuncs().toTagArray(vals.get(), op, out), Kernix::TypeMismatchException);
   EXPECT_STREQ(BaseGroup::REPLICATIONSTATE_PASSIVE, "passive");
   EXPECT_STREQ(Fault::ReplicationVmFault::REASONFORFAULT_NOTCONFIGURED, "notConfigured");
   EXPECT_STREQ(Fault::GroupDestructionPending::REASON_COMMITTOIMAGEPENDING, "CommitToImagePending");
   EXPECT_STREQ(TavApiError::ERRORCLASS_ERRORCLASSLAST, "errorClassLast");
   // An out-of-range ordinal cannot be stored through the runtime.
   Kernix::Ref<TaskInfo> ti(new TaskInfo());
   EXPECT_THROW(Zulat::GetDoType<TaskInfo>()->GetProperty("state")->SetValue(ti.get(), state->GetFuncs().createBox(99)),
                Kernix::InvalidArgumentException);
}

namespace {
// Throws the fault and tells whether a handler for Catch takes it. The caller has to hold its own
// reference, because the exception drops the one it took when the handler ends.
template <class Catch>
bool CaughtAs(Zulat::MethodFault* f)
{
   try {
      f->ThrowInternal();
   } catch (const Catch&) {
      // The second handler swallows whatever does not match, so a miss becomes false and does not
      // abort the test.
      return true;
   } catch (...) {
      return false;
   }
   return false;
}
} // namespace

TEST(TavTypesFaults, EveryFaultThrowsItsOwnExceptionClass)
{
   for (const TypeEntry& e : Group("faults")) {
      SCOPED_TRACE(e.wire);
      auto* t = static_cast<Zulat::DataObjectType*>(Zulat::FindTypeByName(e.wire));
      // This Ref is the first holder of the fault; the counts checked below build on it.
      Kernix::Ref<Zulat::MethodFault> f(static_cast<Zulat::MethodFault*>(t->CreateInstance()));
      EXPECT_EQ(f->GetHttpResponseCode(), 500);
      EXPECT_EQ(f->_GetType(), t);
      EXPECT_EQ(f->_GetDataType(), t);
      try {
         f->Throw();
      } catch (const Zulat::MethodFault::Exception& ex) {
         // Catching by reference makes no further exception object, so two holders exist: f and
         // the exception.
         EXPECT_EQ(ex.GetFault(), f.get());
         EXPECT_EQ(f->GetRefCount(), 2);
         EXPECT_EQ(std::string(ex.what()), "Fault cause: " + e.wire + "\n");
         // Builds the C++ name from the wire name: "tav.replica.fault.GroupNotFound" gives
         // "Tav::Replica::Fault::GroupNotFound::Exception".
         std::string cls = "Tav::Replica::Fault::" + e.wire.substr(strlen("tav.replica.fault.")) + "::Exception";
         EXPECT_EQ(ex.GetTypeName(), cls);
         // Kept and rethrown, the copy keeps its class.
         std::unique_ptr<Kernix::Exception> kept(ex.Clone());
         try {
            kept->Throw();
         } catch (const Zulat::MethodFault::Exception& again) {
            EXPECT_EQ(again.GetTypeName(), cls);
            // Four holders now: f, ex, the kept clone and the exception thrown from it.
            EXPECT_EQ(f->GetRefCount(), 4);
         }
         // Runtime faults and method faults are told apart by the tree.
         bool runtime = dynamic_cast<const Zulat::RuntimeFault::Exception*>(&ex) != nullptr;
         // The C++ class tree of the exceptions and the registered type tree are separate
         // structures and have to agree, or a handler would catch something IsA denies.
         EXPECT_EQ(runtime, t->IsA(Zulat::GetDoType<Zulat::RuntimeFault>()));
      }
      // The exceptions and the clone are gone by now and must have returned their references.
      EXPECT_EQ(f->GetRefCount(), 1);
      // Creates the exception without throwing it; it takes its reference all the same.
      std::unique_ptr<Kernix::Exception> made(f->CreateException());
      EXPECT_EQ(f->GetRefCount(), 2);
   }
}

TEST(TavTypesFaults, HandlersCatchAlongTheFaultTree)
{
   // Handlers for the bases up to Kernix::Exception must match. A sibling such as GroupHasImage
   // and the runtime branch must not.
   Kernix::Ref<Zulat::MethodFault> gnf(new Fault::GroupNotFound());
   EXPECT_TRUE(CaughtAs<Fault::GroupFault::Exception>(gnf.get()));
   EXPECT_TRUE(CaughtAs<Fault::TavFault::Exception>(gnf.get()));
   EXPECT_TRUE(CaughtAs<Zulat::MethodFault::Exception>(gnf.get()));
   EXPECT_TRUE(CaughtAs<Kernix::Exception>(gnf.get()));
   EXPECT_FALSE(CaughtAs<Fault::GroupHasImage::Exception>(gnf.get()));
   EXPECT_FALSE(CaughtAs<Fault::TavRuntimeFault::Exception>(gnf.get()));
   EXPECT_FALSE(CaughtAs<Zulat::RuntimeFault::Exception>(gnf.get()));

   // This one sits on the runtime branch, so it passes through TavRuntimeFault and RuntimeFault
   // and must miss TavFault, the mirror image of the case above.
   Kernix::Ref<Zulat::MethodFault> snf(new Fault::StorageNotFound());
   EXPECT_TRUE(CaughtAs<Fault::StorageFault::Exception>(snf.get()));
   EXPECT_TRUE(CaughtAs<Fault::TavRuntimeFault::Exception>(snf.get()));
   EXPECT_TRUE(CaughtAs<Zulat::RuntimeFault::Exception>(snf.get()));
   EXPECT_FALSE(CaughtAs<Fault::TavFault::Exception>(snf.get()));

   Kernix::Ref<Zulat::MethodFault> igs(new Fault::InvalidGroupSpec());
   EXPECT_TRUE(CaughtAs<Fault::InvalidSpec::Exception>(igs.get()));
   // A fault made with count 0 and thrown dies with its last exception.
   try {
      throw Fault::GroupNotFound::Exception(new Fault::GroupNotFound());
   } catch (const Fault::GroupFault::Exception& e) {
      EXPECT_EQ(e.GetFault()->GetRefCount(), 1);
   }
}

TEST(TavTypesFaults, EqualityComparesTheFaultPartAndOwnMembers)
{
   Kernix::Ref<Fault::InvalidGroupServerMappingSpec> a(new Fault::InvalidGroupServerMappingSpec());
   Kernix::Ref<Fault::InvalidGroupServerMappingSpec> b(new Fault::InvalidGroupServerMappingSpec());
   EXPECT_TRUE(a->_IsEqual(b.get(), false));
   b->reason = Fault::InvalidGroupServerMappingSpec::Reason(1);
   EXPECT_FALSE(a->_IsEqual(b.get(), false));
   // The reason is set on both sides, so onlySet has nothing to skip and the faults stay unequal.
   EXPECT_FALSE(a->_IsEqual(b.get(), true));
   Kernix::Ref<Fault::GroupAlreadyExists> x(new Fault::GroupAlreadyExists()), y(new Fault::GroupAlreadyExists());
   x->groupId = "g";
   EXPECT_FALSE(x->_IsEqual(y.get(), true));
   y->groupId = "g";
   // From here on the faults agree in their own members and differ only in the message kept by the
   // fault part. With x as the other side the message is unset, so onlySet skips it and the two
   // are equal.
   y->SetMessage("m");
   EXPECT_FALSE(x->_IsEqual(y.get(), false));
   EXPECT_TRUE(y->_IsEqual(x.get(), true));
   // The generic difference walks the fault part too.
   Zulat::PropertyDiffSet d;
   x->_DiffProperties(y.get(), "", d);
   ASSERT_EQ(d.size(), 1u);
   EXPECT_EQ(d.GetPaths()[0], ".msg");
   // A fault of another class is unequal.
   Kernix::Ref<Fault::GroupNotFound> other(new Fault::GroupNotFound());
   // Giving it the same groupId leaves the class as the reason for the inequality.
   other->groupId = "g";
   EXPECT_FALSE(x->_IsEqual(other.get(), false));
}
