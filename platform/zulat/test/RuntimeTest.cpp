#include <gtest/gtest.h>

#include "platform/zulat/Array.h"
#include "platform/zulat/Compare.h"
#include "platform/zulat/Fault.h"
#include "platform/zulat/Format.h"
#include "platform/zulat/MoRef.h"
#include "platform/zulat/Serialize.h"
#include "platform/zulat/TypeInfoLoader.h"

using namespace Zulat;

TEST(ZulatRuntime, RuntimeFaultsThrowTheirOwnClassAndShareTheFault)
{
   Kernix::Ref<Fault::InvalidArgument> f(new Fault::InvalidArgument(""));
   MethodFault* base = f.get();
   try {
      base->Throw();
   } catch (RuntimeFault::Exception& e) {
      auto* ia = dynamic_cast<Fault::InvalidArgument::Exception*>(&e);
      ASSERT_NE(ia, nullptr);
      EXPECT_EQ(e.GetFault(), f.get());
      EXPECT_EQ(f->GetRefCount(), 2);
      EXPECT_STREQ(e.what(), "Fault cause: sirex.fault.InvalidArgument\n");
      std::unique_ptr<Kernix::Exception> kept(e.Clone());
      EXPECT_EQ(f->GetRefCount(), 3);
      EXPECT_THROW(kept->Throw(), Fault::InvalidArgument::Exception);
   }
   EXPECT_EQ(f->GetRefCount(), 1);
   // An empty invalid-property path is present, not absent.
   EXPECT_TRUE(f->invalidProperty.IsSet());
   EXPECT_EQ(f->GetHttpResponseCode(), 500);
   EXPECT_TRUE(GetDoType<Fault::InvalidArgument>()->IsA(GetDoType<RuntimeFault>()));
   EXPECT_TRUE(GetDoType<Fault::InvalidArgument>()->IsFault());
}

TEST(ZulatRuntime, PropertiesOfRuntimeFaultsByName)
{
   Kernix::Ref<Fault::InvalidArgument> f(new Fault::InvalidArgument());
   const Property* p = GetDoType<Fault::InvalidArgument>()->GetProperty("invalidProperty");
   ASSERT_NE(p, nullptr);
   EXPECT_FALSE(p->IsSet(f.get()));
   p->SetValue(f.get(), new Primitive<std::string>("newRpo"));
   EXPECT_EQ(f->invalidProperty.GetValue(), "newRpo");
   EXPECT_THROW(p->SetValue(f.get(), new Primitive<long>(3)), Kernix::TypeMismatchException);
   EXPECT_EQ(f->invalidProperty.GetValue(), "newRpo");
   // Inherited members of the fault part are found too.
   EXPECT_NE(GetDoType<Fault::InvalidArgument>()->GetProperty("msg"), nullptr);
   EXPECT_EQ(GetDoType<Fault::InvalidArgument>()->GetProperty("nope"), nullptr);
}

TEST(ZulatRuntime, MoRefsAreSharedAndDataArraysCopyDeeply)
{
   Kernix::Ref<MoRef> r(new MoRef("tav.replica.Task", "task-1"));
   EXPECT_EQ(r->_Clone(), r.get());

   Kernix::Ref<DataArray<LocalizableMessage>> a(new DataArray<LocalizableMessage>());
   Kernix::Ref<LocalizableMessage> m(new LocalizableMessage());
   m->key = "k";
   a->push_back(m);
   Kernix::Ref<DataArray<LocalizableMessage>> c(static_cast<DataArray<LocalizableMessage>*>(a->_Clone()));
   ASSERT_EQ(c->size(), 1u);
   EXPECT_NE((*c)[0], m.get());
   (*c)[0]->key = "changed";
   EXPECT_EQ(m->key, "k");
   EXPECT_FALSE(AreEqualAnysInt(a.get(), c.get(), 1, false));
}

TEST(ZulatRuntime, EqualityChecksClassesAndUnsetRules)
{
   Kernix::Ref<Fault::NotSupported> ns(new Fault::NotSupported());
   Kernix::Ref<Fault::NotImplemented> ni(new Fault::NotImplemented());
   EXPECT_FALSE(AreEqualAnysInt(ns.get(), ni.get(), 0, false));
   EXPECT_TRUE(AreEqualAnysInt(ns.get(), nullptr, 0, true));
   EXPECT_FALSE(AreEqualAnysInt(nullptr, ns.get(), 0, true));
   Kernix::Ref<Array<std::string>> empty(new Array<std::string>());
   EXPECT_TRUE(AreEqualAnysInt(empty.get(), nullptr, 1, false));
   PropertyDiffSet d;
   DiffAnyPropertiesInt(ns.get(), ni.get(), "", ".fault", 0, d);
   ASSERT_EQ(d.size(), 1u);
   EXPECT_EQ(d.GetPaths()[0], ".fault");
}

TEST(ZulatRuntime, DateTimeTextRoundTrip)
{
   DateTime t = DateTimeFromXsd("2024-02-29T23:59:58.25Z");
   EXPECT_EQ(ToXsd(t), "2024-02-29T23:59:58.250000Z");
   EXPECT_EQ(ToXsd(DateTime()), "1970-01-01T00:00:00Z");
   EXPECT_EQ(DateTimeFromXsd("1970-01-01T01:00:00+01:00").GetUtcTime(), 0);
   for (const char* bad : {"", "2024-13-01T00:00:00Z", "2024-01-01 00:00:00", "2024-01-01T00:00:00Zjunk"}) {
      EXPECT_THROW(DateTimeFromXsd(bad), Kernix::InvalidArgumentException) << bad;
   }
}

namespace {
struct Recorder : SerializationVisitor {
   std::vector<std::string> calls;
   int Begin(const Any*) override
   {
      calls.push_back("Begin");
      return 0;
   }
   void End() override { calls.push_back("End"); }
   void BeginDataObject(const Property*, const DynamicData*) override { calls.push_back("BeginDataObject"); }
   void EndDataObject(const Property*, const DynamicData*) override { calls.push_back("EndDataObject"); }
   void BeginArray(const Property*, const ArrayBase*) override { calls.push_back("BeginArray"); }
   void EndArray(const Property*, const ArrayBase*) override { calls.push_back("EndArray"); }
   void BeginFault(const Property*, const MethodFault*) override { calls.push_back("BeginFault"); }
   void EndFault(const Property*, const MethodFault*) override { calls.push_back("EndFault"); }
   void BoolValue(const Property*, bool) override { calls.push_back("Bool"); }
   void ByteValue(const Property*, int8_t) override {}
   void ShortValue(const Property*, int16_t) override {}
   void IntValue(const Property*, int32_t) override { calls.push_back("Int"); }
   void LongValue(const Property*, int64_t) override { calls.push_back("Long"); }
   void FloatValue(const Property*, float) override {}
   void DoubleValue(const Property*, double) override {}
   void StringValue(const Property*, const std::string&) override { calls.push_back("String"); }
   void DateTimeValue(const Property*, const DateTime&) override {}
   void UriValue(const Property*, const std::string&) override {}
   void BinaryValue(const Property*, const Binary&) override {}
   void MoRefValue(const Property*, const MoRef&) override { calls.push_back("MoRef"); }
   void LinkValue(const Property*, const std::string&) override {}
   void EnumValue(const Property*, const EnumType*, int32_t) override {}
   void PropertyPathValue(const Property*, const std::string&) override {}
   void TypeNameValue(const Property*, const std::string&) override {}
   void MethodNameValue(const Property*, const std::string&) override {}
   void UnsetValue(const Property*) override { calls.push_back("Unset"); }
};
} // namespace

TEST(ZulatRuntime, WalkVisitsMembersInOrder)
{
   Kernix::Ref<Fault::SystemError> f(new Fault::SystemError("disk"));
   Recorder r;
   SerializeObj(f.get(), r, 0);
   std::vector<std::string> want = {"Begin", "BeginFault", "Unset", "Unset", "Unset", "String", "EndFault", "End"};
   EXPECT_EQ(r.calls, want);
   EXPECT_NE(FormatObject(f.get(), FORMAT_ONE_LINE).find("reason = \"disk\""), std::string::npos);
}

TEST(ZulatRuntime, TypeInfoCallbacksRunOnceAtInitialisation)
{
   std::vector<int> ran;
   static std::vector<int>* sink = nullptr;
   sink = &ran;
   bool before = AreStaticTypesInitialized();
   TypeInfoCallback first([] { sink->push_back(1); });
   TypeInfoCallback second([] { sink->push_back(2); });
   if (!before) {
      EXPECT_TRUE(ran.empty());
   }
   InitializeStaticTypes();
   InitializeStaticTypes();
   EXPECT_EQ(ran, (std::vector<int>{1, 2}));
   TypeInfoCallback late([] { sink->push_back(3); }); // after initialisation: at once
   EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}
