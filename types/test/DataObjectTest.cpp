/*
 * Tests how data objects and faults store, copy, compare and diff their members. The first two
 * tests loop over the types that AllDataTypes takes from the catalogue and drive them through
 * their Property objects and DataTypeInfo tables, so a type added there is picked up without new
 * code here. The later tests use concrete classes to pin down details: class checks on assignment,
 * arrays installed on first use, the raw byte of optional booleans, the form of diff paths, and
 * what a clone shares with its source. Objects a test keeps are held in a Ref, which owns them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/zulat/Compare.h"
#include "types/TavReplica.h"
#include "types/test/Catalogue.h"
#include "types/test/Samples.h"

using namespace TavTypesTest;
using namespace Tav::Replica;
using Zulat::Property;

namespace {
// The group filter is what makes the static_cast valid: enumerations and interfaces have other
// type classes. Faults are included because they are described by a DataObjectType too.
std::vector<Zulat::DataObjectType*> AllDataTypes()
{
   std::vector<Zulat::DataObjectType*> out;
   for (const auto& e : Catalogue()) {
      if (e.group == "dataObjects" || e.group == "faults")
         out.push_back(static_cast<Zulat::DataObjectType*>(Zulat::FindTypeByName(e.wire)));
   }
   return out;
}
// CreateInstance hands out an object with a count of 0, so it has to go straight into a Ref, which
// brings the count to 1 and frees the object at the end.
Kernix::Ref<Zulat::DynamicData> New(const Zulat::DataObjectType* t)
{
   return Kernix::Ref<Zulat::DynamicData>(static_cast<Zulat::DynamicData*>(t->CreateInstance()));
}
} // namespace

// Default objects: required scalars hold a value, optional members are
// unset, object members null.
TEST(TavTypesDataObjects, DefaultsFollowThePresenceRules)
{
   for (auto* t : AllDataTypes()) {
      Kernix::Ref<Zulat::DynamicData> o = New(t);
      for (const auto& owned : t->GetOwnProperties()) {
         const Property* p = owned.get();
         SCOPED_TRACE(std::string(t->GetName()) + "." + p->GetName());
         auto cat = p->GetCategory();
         bool objectHeld = cat == Zulat::PropertyCategory::Object || cat == Zulat::PropertyCategory::Array;
         // Object and array members start as null and so count as unset even when they are
         // required. A required integer is set from the start, an optional one is not.
         EXPECT_EQ(p->IsSet(o.get()), !objectHeld && !p->IsOptional());
         // The raw pointer has to agree with IsSet: null exactly when the member is unset, so
         // callers can use it as a presence test.
         EXPECT_EQ(t->GetDataInfo()->getPropertyPtr(o.get(), p->GetOwnIndex()) != nullptr, p->IsSet(o.get()));
      }
      // An index past the last member answers "set".
      EXPECT_TRUE(t->GetDataInfo()->isPropertySet(o.get(), static_cast<int32_t>(t->GetOwnProperties().size())));
   }
}

// Every member of every type: set, read back, copy, compare, diff, unset.
TEST(TavTypesDataObjects, EveryMemberSetsCopiesComparesAndDiffs)
{
   for (auto* t : AllDataTypes()) {
      for (const Property* p : t->GetAllProperties()) {
         SCOPED_TRACE(std::string(t->GetName()) + "." + p->GetName());
         Kernix::Ref<Zulat::DynamicData> a = New(t);
         Kernix::Ref<Zulat::DynamicData> b = New(t);
         // Variant 0 goes into the source and variant 1 later into the copy. For a required
         // scalar, variant 0 has to differ from the default, or the comparison with the untouched
         // object b below would come out equal.
         Kernix::Ref<Zulat::Any> va = Sample(p, 0);
         ASSERT_TRUE(va);
         p->SetValue(a.get(), va.get());
         EXPECT_TRUE(p->IsSet(a.get()));
         EXPECT_TRUE(Zulat::AreEqualAnysInt(p->GetValue(a.get()).get(), va.get(), 0, false));

         // A copy is equal, and independent of the source.
         Kernix::Ref<Zulat::DynamicData> c(static_cast<Zulat::DynamicData*>(a->_Clone()));
         EXPECT_EQ(typeid(*c), typeid(*a));
         EXPECT_TRUE(a->_IsEqual(c.get(), false));
         auto cat = p->GetCategory();
         if (cat == Zulat::PropertyCategory::Object || cat == Zulat::PropertyCategory::Array) {
            // Data objects and arrays are copied deeply, so the clone must hold another pointer. A
            // single managed object is held by reference, and there the clone must point to the
            // same one.
            if (p->GetType()->GetKind() != Zulat::KIND_MANAGED) {
               EXPECT_NE(p->GetValue(c.get()).get(), p->GetValue(a.get()).get());
            } else if (!p->IsArray()) {
               EXPECT_EQ(p->GetValue(c.get()).get(), p->GetValue(a.get()).get()); // references are shared
            }
         }
         Kernix::Ref<Zulat::Any> vb = Sample(p, 1);
         // Overwriting the member in the copy and then reading the source again shows that the two
         // share no storage for it.
         p->SetValue(c.get(), vb.get());
         EXPECT_TRUE(Zulat::AreEqualAnysInt(p->GetValue(a.get()).get(), va.get(), 0, false));

         // Equality and differences (an object without members has no second value).
         if (!Zulat::AreEqualAnysInt(va.get(), vb.get(), 0, false)) {
            // The objects differ in one member, so exactly one path is expected.
            Zulat::PropertyDiffSet d;
            a->_DiffProperties(c.get(), "", d);
            ASSERT_EQ(d.size(), 1u);
            // Only the start of the path is compared, because a difference inside an object or
            // array may add more text after the member name. For "location" the first 8 + 1 = 9
            // characters must be ".location".
            EXPECT_EQ(d.GetPaths()[0].substr(0, strlen(p->GetName()) + 1), std::string(".") + p->GetName());
            EXPECT_FALSE(a->_IsEqual(c.get(), false));
         }
         EXPECT_FALSE(a->_IsEqual(b.get(), false));
         // onlySet skips members the other side leaves unset, never required scalars.
         bool otherUnset = !p->IsSet(b.get());
         // Here b is the other side. If it leaves the member unset, onlySet skips it and nothing
         // else differs. If the member is a required scalar, b holds the default and the
         // difference counts.
         EXPECT_EQ(a->_IsEqual(b.get(), true), otherUnset);
         // With the sides swapped, the other object has the member set, so onlySet cannot skip it.
         EXPECT_FALSE(b->_IsEqual(a.get(), true));

         if (p->IsOptional() || cat == Zulat::PropertyCategory::Object || cat == Zulat::PropertyCategory::Array) {
            // Setting null is how a member is unset through the runtime. Afterwards the object
            // must equal an untouched one, so no trace of the old value may remain.
            p->SetValue(a.get(), nullptr);
            EXPECT_FALSE(p->IsSet(a.get()));
            EXPECT_TRUE(a->_IsEqual(b.get(), false));
         } else {
            // A required scalar has no unset state, so null is refused instead of being turned
            // into a default.
            EXPECT_THROW(p->SetValue(a.get(), nullptr), Kernix::InvalidArgumentException);
         }
      }
   }
}

// Object-held members refuse values of another class and stay unchanged.
TEST(TavTypesDataObjects, SetPropertyRefusesTheWrongClass)
{
   Kernix::Ref<IdentSpec> id(new IdentSpec());
   // The member is declared as a Location, so any subclass such as CloudLocation fits.
   const Property* loc = Zulat::GetDoType<IdentSpec>()->GetProperty("location");
   Kernix::Ref<CloudLocation> cloud(new CloudLocation());
   loc->SetValue(id.get(), cloud.get());
   EXPECT_EQ(id->location.get(), cloud.get()); // stored, not copied
   try {
      loc->SetValue(id.get(), new GroupSpec());
      FAIL();
   } catch (const Kernix::TypeMismatchException& e) {
      // The message has to name the expected class, which tells the caller what the member would
      // accept.
      EXPECT_NE(std::string(e.what()).find("Location"), std::string::npos);
   }
   EXPECT_EQ(id->location.get(), cloud.get());
   loc->SetValue(id.get(), nullptr);
   EXPECT_FALSE(id->location);

   Kernix::Ref<GroupSpec> g(new GroupSpec());
   const Property* vms = Zulat::GetDoType<GroupSpec>()->GetProperty("vms");
   // Arrays are checked by element class as well: an array of DiskSpec is no substitute for one of
   // VirtualMachineSpec, even though it is empty.
   EXPECT_THROW(vms->SetValue(g.get(), new Zulat::DataArray<DiskSpec>()), Kernix::TypeMismatchException);
   EXPECT_THROW(
      Zulat::GetDoType<GroupSpec>()->GetProperty("rpo")->SetValue(g.get(), new Zulat::Primitive<std::string>("x")),
      Kernix::TypeMismatchException);
   Kernix::Ref<TaskInfo> ti(new TaskInfo());
   EXPECT_THROW(Zulat::GetDoType<TaskInfo>()->GetProperty("task")->SetValue(ti.get(), new Zulat::Primitive<int>(1)),
                Kernix::TypeMismatchException);
   // Unlike the members above, result takes a boxed primitive.
   Zulat::GetDoType<TaskInfo>()->GetProperty("result")->SetValue(ti.get(), new Zulat::Primitive<std::string>("r"));
   EXPECT_TRUE(ti->result);
}

TEST(TavTypesDataObjects, ArraysInstallOnceAndEmptyCountsAsUnset)
{
   Kernix::Ref<GroupSpec> g(new GroupSpec());
   EXPECT_EQ(g->id, "");
   EXPECT_FALSE(g->vms);
   EXPECT_FALSE(g->clientEncryptionRequired.IsSet());
   // An optional boolean is one byte: 0 for false, 1 for true, and 0xFF when unset.
   EXPECT_EQ(g->clientEncryptionRequired.GetRawByte(), 0xFF);
   // The first call installs an array and later calls return that same one, so a caller may keep
   // the pointer while the object lives. Installing it does not make the member set: property 2 is
   // vms, and it reads as unset while the array is empty.
   auto* v = g->GetVms();
   EXPECT_EQ(g->GetVms(), v);
   const Zulat::DataTypeInfo* di = Zulat::GetDoType<GroupSpec>()->GetDataInfo();
   EXPECT_FALSE(di->isPropertySet(g.get(), 2));
   EXPECT_EQ(di->getPropertyPtr(g.get(), 2), nullptr);
   Kernix::Ref<Zulat::Any> out;
   Kernix::Ref<GroupSpec> fresh(new GroupSpec());
   // The getter hands out the object's own array pointer, not a copy, and reading must not turn
   // the member into a set one.
   di->getProperty(fresh.get(), 2, &out);
   EXPECT_EQ(out.get(), static_cast<Zulat::Any*>(fresh->vms.get()));
   EXPECT_EQ(di->getPropertyPtr(fresh.get(), 2), nullptr);

   // A copy owns its own array; a null array stays null in a copy.
   g->GetVms()->push_back(new VirtualMachineSpec());
   g->retentionPolicy = new IndependentRetentionPolicy();
   Kernix::Ref<GroupSpec> c(static_cast<GroupSpec*>(g->_Clone()));
   // After this the copy holds two machines and the source still one, which a shared array would
   // not allow.
   c->GetVms()->push_back(new VirtualMachineSpec());
   EXPECT_EQ(g->vms->size(), 1u);
   EXPECT_NE(c->retentionPolicy.get(), g->retentionPolicy.get());
   // The member is declared with a base class, so the clone must keep the dynamic class of the
   // value and not cut it down.
   EXPECT_NE(dynamic_cast<IndependentRetentionPolicy*>(c->retentionPolicy.get()), nullptr);
   Kernix::Ref<VirtualMachineSpec> vm(new VirtualMachineSpec());
   Kernix::Ref<VirtualMachineSpec> vmc(static_cast<VirtualMachineSpec*>(vm->_Clone()));
   EXPECT_FALSE(vmc->replicatedDisks);

   // Two threads installing the first array get the same one.
   for (int round = 0; round < 50; ++round) {
      // Each round needs a new object, because the race exists only while no array is installed.
      // The results are read after both joins, which makes the threads' writes to got visible
      // here.
      Kernix::Ref<VirtualMachineImage> img(new VirtualMachineImage());
      Zulat::DataArray<DiskImage>* got[2];
      std::thread t1([&] { got[0] = img->GetDisks(); });
      std::thread t2([&] { got[1] = img->GetDisks(); });
      t1.join();
      t2.join();
      EXPECT_EQ(got[0], got[1]);
      EXPECT_EQ(got[0], img->disks.get());
   }
}

TEST(TavTypesDataObjects, OptionalScalarsAndAccessors)
{
   const Zulat::DataTypeInfo* di = Zulat::GetDoType<DiskSpec>()->GetDataInfo();
   Kernix::Ref<DiskSpec> d(new DiskSpec());
   EXPECT_EQ(di->getPropertyPtr(d.get(), 5), nullptr); // capacity
   // Zero is a real value and must not be mistaken for unset: after the store the pointer is
   // non-null and points to 0.
   long zero = 0;
   di->setProperty(d.get(), 5, &zero);
   ASSERT_NE(di->getPropertyPtr(d.get(), 5), nullptr);
   EXPECT_EQ(*static_cast<const long*>(di->getPropertyPtr(d.get(), 5)), 0);
   EXPECT_TRUE(di->isPropertySet(d.get(), 5));
   Kernix::Ref<DiskSpec> c(static_cast<DiskSpec*>(d->_Clone()));
   EXPECT_TRUE(c->capacity.IsSet());
   EXPECT_FALSE(c->useNativeSnapshots.IsSet());

   // For an optional boolean the table functions exchange the raw byte, not a bool. Reading an
   // unset member gives 0xFF, writing 1 sets it to true, and writing 0xFF clears it again.
   uint8_t b = 0;
   di->getProperty(d.get(), 1, &b);
   EXPECT_EQ(b, 0xFF);
   b = 1;
   di->setProperty(d.get(), 1, &b);
   EXPECT_TRUE(d->useNativeSnapshots.GetValue());
   b = 0xFF;
   di->setProperty(d.get(), 1, &b);
   EXPECT_FALSE(d->useNativeSnapshots.IsSet());
   di->unsetProperty(d.get(), 5);
   EXPECT_FALSE(d->capacity.IsSet());

   // swap exchanges value and presence.
   Kernix::Ref<IndependentRetentionPolicy> irp(new IndependentRetentionPolicy());
   irp->maxInstancesToReport = 9L;
   // The local starts out unset, so after the swap the member is unset and the local holds 9.
   // Swapping the number alone would leave the presence behind.
   Kernix::Optional<long> other;
   Zulat::GetDoType<IndependentRetentionPolicy>()->GetDataInfo()->swapProperty(irp.get(), 1, &other);
   EXPECT_FALSE(irp->maxInstancesToReport.IsSet());
   EXPECT_EQ(other.GetValue(), 9);

   // Optional booleans: 0xFF on the other side is skipped by onlySet, not the reverse.
   Kernix::Ref<DiskSpec> x(new DiskSpec()), y(new DiskSpec());
   // Both sides get an equal, empty IdentSpec, so useNativeSnapshots is the one member that
   // differs.
   x->diskIdent = new IdentSpec();
   y->diskIdent = new IdentSpec();
   x->useNativeSnapshots = false;
   EXPECT_FALSE(x->_IsEqual(y.get(), false));
   EXPECT_TRUE(x->_IsEqual(y.get(), true));
   EXPECT_FALSE(y->_IsEqual(x.get(), true));
   // Any byte with the top bit set reads as unset.
   y->useNativeSnapshots = Kernix::Optional<bool>::FromRawByte(0x80);
   EXPECT_FALSE(Zulat::GetDoType<DiskSpec>()->GetDataInfo()->isPropertySet(y.get(), 1));
}

TEST(TavTypesDataObjects, DifferentSubclassesInOneMemberAreUnequalWithoutCrashing)
{
   Kernix::Ref<IdentSpec> a(new IdentSpec()), b(new IdentSpec());
   a->location = new CloudLocation();
   auto* hf = new HostFilePathLocation();
   b->location = hf;
   EXPECT_FALSE(a->_IsEqual(b.get(), false));
   // onlySet does not help here, because both sides have the member set.
   EXPECT_FALSE(a->_IsEqual(b.get(), true));
   Zulat::PropertyDiffSet d;
   a->_DiffProperties(b.get(), "spec", d);
   ASSERT_EQ(d.size(), 1u);
   // Objects of different classes are reported as one difference at the member itself; the walk
   // does not go down into them. The prefix "spec" and the member name are joined with a dot.
   EXPECT_EQ(d.GetPaths()[0], "spec.location");
   // Objects of different classes are never compared member by member.
   Kernix::Ref<GroupSpec> g(new GroupSpec());
   EXPECT_FALSE(a->_IsEqual(g.get(), false));
}

TEST(TavTypesDataObjects, DiffPathsComeInMemberOrderBaseFirst)
{
   Kernix::Ref<DiskInstance> a(new DiskInstance()), b(new DiskInstance());
   b->transferBytes = 10;
   b->snapshotCookie = std::string("c");
   Zulat::PropertyDiffSet d;
   a->_DiffProperties(b.get(), "", d);
   // Compared as an ordered list, so a changed order fails just like a missing path. An empty
   // prefix still leaves the leading dot.
   std::vector<std::string> want = {".transferBytes", ".snapshotCookie"};
   EXPECT_EQ(d.GetPaths(), want);

   Kernix::Ref<GroupInstanceDataEx> x(new GroupInstanceDataEx()), y(new GroupInstanceDataEx());
   y->key = "i";
   y->GetVirtualMachines()->push_back(new VirtualMachineInstance());
   Zulat::PropertyDiffSet d2;
   x->_DiffProperties(y.get(), "p", d2);
   ASSERT_EQ(d2.size(), 2u);
   EXPECT_EQ(d2.GetPaths()[0], "p.key");
   // One side has an array of one element and the other none. This is reported once for the whole
   // member, without an element index.
   EXPECT_EQ(d2.GetPaths()[1], "p.virtualMachines");
}

TEST(TavTypesDataObjects, TaskInfoCopySharesTheTaskReference)
{
   Kernix::Ref<TaskInfo> t(new TaskInfo());
   t->task = new Zulat::MoRef("tav.replica.Task", "task-7");
   t->error = new Fault::GroupNotFound();
   t->result = new Zulat::Primitive<std::string>("r");
   Kernix::Ref<TaskInfo> c(static_cast<TaskInfo*>(t->_Clone()));
   // A MoRef only names a managed object, so the copy may share it. The error and the result are
   // values and must be cloned, with the error keeping its subclass.
   EXPECT_EQ(c->task.get(), t->task.get());
   EXPECT_NE(c->error.get(), t->error.get());
   EXPECT_NE(dynamic_cast<Fault::GroupNotFound*>(c->error.get()), nullptr);
   EXPECT_NE(c->result.get(), t->result.get());
   EXPECT_EQ(c->state, TaskInfo::State::queued);
   Kernix::Ref<AuthSpec> none(new AuthNoneSpec());
   // Cloning through a Ref to the base class must still give an AuthNoneSpec.
   Kernix::Ref<Zulat::Any> nc(none->_Clone());
   EXPECT_NE(dynamic_cast<AuthNoneSpec*>(nc.get()), nullptr);
   EXPECT_EQ(Kernix::Ref<Zulat::Any>(Zulat::GetDoType<AuthNoneSpec>()->CreateInstance())->GetRefCount(), 1);
}
