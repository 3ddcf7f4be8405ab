/*
 * Checks that the runtime's registered types match the catalogue, and that the version table and
 * the fixed type positions are what the library expects. One loop compares each catalogue entry
 * with the type found under its wire name, and further tests cover totals, property look-up and
 * the way versions include each other. InitializeStaticTypes fills in the namespace id and the
 * official versions, so the first test has to run before anything else in the process triggers it.
 * Numbers such as 178 types or 104 methods are written out on purpose: a catalogue and a library
 * that both lost an entry would still agree with each other.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "types/TavReplica.h"
#include "types/test/Catalogue.h"

using namespace TavTypesTest;
using namespace Tav::Replica;

namespace {
// Bit 1 means array and bit 2 optional, so an optional array gives 3. Interface properties add a
// further 4 where they are checked.
uint32_t Flags(const Prop& p) { return (p.array ? 1u : 0u) | (p.optional ? 2u : 0u); }
} // namespace

TEST(TavTypesRegistration, NamespaceIdIsAssignedByTheRuntime)
{
   // The id must still be unassigned here, which holds only as long as the types have not been
   // initialised in this process.
   EXPECT_EQ(sirexNamespaceId, -1);
   Zulat::InitializeStaticTypes();
   EXPECT_GE(sirexNamespaceId, 0);
   EXPECT_EQ(sirexNamespaceId, Zulat::GetNamespaceId("tav.replica"));
   ASSERT_NE(officialVersions.version, nullptr);
   EXPECT_EQ(officialVersions.version->GetName(), "tav.replica.version.v9_0_0_0");
   // The ten entries match the number of released versions that VersionListIsComplete finds in the
   // table.
   EXPECT_EQ(officialVersions.all.size(), 10u);
   EXPECT_EQ(GetRcVersion(), officialVersions.version);
}

TEST(TavTypesRegistration, CreatedTypesSitAtTheirFixedPositions)
{
   // Code reaches types by their index in this array, so an inserted or moved entry would give it
   // another type without any compile error. These samples pin the positions.
   EXPECT_STREQ(Detail::gApiTypes[83]->GetName(), "tav.replica.BaseGroup");
   EXPECT_STREQ(Detail::gApiTypes[86]->GetName(), "tav.replica.Disk");
   EXPECT_STREQ(Detail::gApiTypes[90]->GetName(), "tav.replica.ReplicationGroup");
   EXPECT_STREQ(Detail::gApiTypes[78]->GetName(), "tav.replica.TavApiError.ErrorClass");
   EXPECT_EQ(Zulat::GetMoType<Disk>(), Detail::gApiTypes[86]);
   EXPECT_EQ(Zulat::GetEnumType<TavApiError::ErrorClass>(), Detail::gApiTypes[78]);
   EXPECT_STREQ(Zulat::GetDoType<GroupSpec>()->GetName(), "tav.replica.GroupSpec");
   EXPECT_STREQ(Zulat::GetDoType<Fault::GroupNotFound>()->GetName(), "tav.replica.fault.GroupNotFound");
   for (Zulat::Type* t : Detail::gApiTypes)
      ASSERT_NE(t, nullptr);
   for (Zulat::Type* t : Detail::gFaultTypes)
      ASSERT_NE(t, nullptr);
}

// Every type of the catalogue: kind, WSDL name, version, base and members.
TEST(TavTypesRegistration, EveryCatalogueTypeIsRegisteredAsListed)
{
   // Counts the entries seen, so that an empty or shortened catalogue cannot pass just because the
   // loop had nothing to check.
   size_t n = 0;
   for (const TypeEntry& e : Catalogue()) {
      SCOPED_TRACE(e.wire);
      Zulat::Type* t = Zulat::FindTypeByName(e.wire);
      ASSERT_NE(t, nullptr);
      ++n;
      EXPECT_EQ(t->GetWsdlName(), e.wsdl);
      EXPECT_EQ(t->GetVersion(), FullVersion(e.since));
      // The wire name and the WSDL name must lead to the same type object, not to two equal ones.
      EXPECT_EQ(Zulat::FindTypeByWsdlName(e.wsdl), t);
      // Both enumeration groups fall through to KIND_ENUM; the runtime has one kind for them.
      int32_t kind = e.group == "dataObjects"  ? Zulat::KIND_DATA
                     : e.group == "faults"     ? Zulat::KIND_FAULT
                     : e.group == "interfaces" ? Zulat::KIND_MANAGED
                                               : Zulat::KIND_ENUM;
      EXPECT_EQ(t->GetKind(), kind);
      // Covers data objects and faults, as both are described by a DataObjectType. Interfaces take
      // the next branch and enumerations the last.
      if (auto* d = dynamic_cast<Zulat::DataObjectType*>(t)) {
         ASSERT_NE(d->GetBase(), nullptr);
         EXPECT_EQ(d->GetBase()->GetName(), e.base);
         // The loop below indexes both lists with the same i, so a different length has to stop
         // the test here. Inherited members are not counted.
         ASSERT_EQ(d->GetOwnProperties().size(), e.props.size());
         const Zulat::DataTypeInfo* di = d->GetDataInfo();
         // A type without members of its own has no getter in its table, and unsetProperty is
         // present only if at least one own member is optional. Callers have to test these
         // pointers before using them.
         EXPECT_EQ(di->getProperty == nullptr, e.props.empty());
         bool anyOptional = false;
         for (size_t i = 0; i < e.props.size(); ++i) {
            const Zulat::Property* p = d->GetOwnProperties()[i].get();
            EXPECT_EQ(p->GetName(), e.props[i].name);
            EXPECT_EQ(p->GetFlags(), Flags(e.props[i])) << e.props[i].name;
            EXPECT_EQ(p->GetType()->GetName(), e.props[i].type == "boolean" ? std::string("boolean") : e.props[i].type);
            EXPECT_STREQ(p->GetInfo()->version, FullVersion(e.props[i].since).c_str());
            anyOptional |= e.props[i].optional;
         }
         EXPECT_EQ(di->unsetProperty != nullptr, anyOptional);
         // The default object of the type is of the type.
         Kernix::Ref<Zulat::Any> obj(d->CreateInstance());
         ASSERT_TRUE(obj);
         EXPECT_EQ(obj->_GetType(), t);
      } else if (auto* m = dynamic_cast<Zulat::ManagedObjectType*>(t)) {
         ASSERT_EQ(m->GetOwnProperties().size(), e.props.size());
         for (size_t i = 0; i < e.props.size(); ++i) {
            EXPECT_EQ(m->GetOwnProperties()[i]->GetName(), e.props[i].name);
            // A plain interface property has flags 4, an array 1 | 4 = 5.
            EXPECT_EQ(m->GetOwnProperties()[i]->GetFlags(), Flags(e.props[i]) | 4u);
         }
         const Zulat::ManagedTypeInfo* mi = m->GetManagedInfo();
         // Properties appear among the own methods too, one for each, so 3 methods and 2
         // properties give 5.
         ASSERT_EQ(m->GetOwnMethods().size(), e.methods.size() + e.props.size());
         for (size_t i = 0; i < e.methods.size(); ++i) {
            const Zulat::MethodInfo& mm = mi->methods[i];
            EXPECT_EQ(mm.name, e.methods[i].name);
            EXPECT_EQ(mm.wsdlName, e.methods[i].wsdl);
            EXPECT_EQ(mm.task != 0, e.methods[i].task);
            EXPECT_EQ(mm.log != 0, e.methods[i].log);
            size_t np = 0;
            // The parameter list ends with an entry whose name is null and the fault list with a
            // null pointer. Neither carries a length, so they have to be counted.
            while (mm.params[np].name != nullptr)
               ++np;
            EXPECT_EQ(np, e.methods[i].params.size());
            size_t nf = 0;
            while (mm.faults[nf] != nullptr)
               ++nf;
            EXPECT_EQ(nf, e.methods[i].faults.size());
            EXPECT_EQ(mm.result.type == nullptr, !e.methods[i].hasResult);
         }
         // The method-object array: methods, then properties, then null.
         for (size_t i = 0; i < m->GetOwnMethods().size(); ++i)
            EXPECT_EQ(mi->methodObjects[i], m->GetOwnMethods()[i].get());
         // The closing null lets a reader walk the array without knowing its length.
         EXPECT_EQ(mi->methodObjects[m->GetOwnMethods().size()], nullptr);
      } else {
         auto* en = dynamic_cast<Zulat::EnumType*>(t);
         ASSERT_NE(en, nullptr);
         EXPECT_EQ(static_cast<size_t>(en->GetCount()), e.values.size());
      }
   }
   EXPECT_EQ(n, 178u);
}

TEST(TavTypesRegistration, TaskAndLogBytesAndMethodConstants)
{
   int tasks = 0, logs = 0, methods = 0;
   for (const TypeEntry& e : Group("interfaces")) {
      auto* m = static_cast<Zulat::ManagedObjectType*>(Zulat::FindTypeByName(e.wire));
      // The method table is closed by an entry with a null name. Properties are not part of it, so
      // the total below counts declared methods alone.
      for (const Zulat::MethodInfo* mi = m->GetManagedInfo()->methods; mi->name != nullptr; ++mi) {
         ++methods;
         // The raw bytes are summed, so a byte other than 0 or 1 would also upset the totals.
         tasks += mi->task;
         logs += mi->log;
         // Ties two facts together: a method returns a task exactly when its WSDL name ends in
         // "_Task".
         EXPECT_EQ(mi->task != 0, std::string(mi->wsdlName).ends_with("_Task")) << mi->name;
      }
   }
   EXPECT_EQ(methods, 104);
   EXPECT_EQ(tasks, 53);
   EXPECT_EQ(logs, 1);
   EXPECT_STREQ(VirtualMachine::METHOD_GETDISK, "tav.replica.VirtualMachine.getDisk");
   // 12 characters for "tav.replica.", 15 for "VirtualMachine." and 7 for "getDisk" make 34.
   EXPECT_EQ(strlen(VirtualMachine::METHOD_GETDISK), 34u);
   EXPECT_STREQ(ServerManager::METHOD_SETIOSTATSCOLLECTION, "tav.replica.ServerManager.SetIoStatsCollection");
   EXPECT_STREQ(SessionManager::METHOD_RESTARTSIREXSERVER, "tav.replica.SessionManager.restartSirexServer");
   // Results of API types carry that type's version; primitive ones the base version.
   auto* rm = Zulat::GetMoType<ReplicationManager>();
   const Zulat::ManagedMethod* load = rm->FindMethod("loadGroup");
   ASSERT_NE(load, nullptr);
   // The method is newer than the type it returns: loadGroup came with version11, its result type
   // with version5. The two versions must not be mixed up.
   EXPECT_STREQ(load->GetResultInfo()->version, "tav.replica.version.version5");
   EXPECT_STREQ(load->GetMethodInfo()->version, "tav.replica.version.version11");
   EXPECT_STREQ(Zulat::GetMoType<BaseGroup>()->FindMethod("getInstanceCount")->GetResultInfo()->version,
                "sirex.version.version0");
}

TEST(TavTypesRegistration, InterfacePropertyLookUp)
{
   struct Case {
      Zulat::ManagedObjectType* type;
      const char* name;
      int32_t index;
   } cases[] = {
      {Zulat::GetMoType<ReplicationGroup>(), "vms", 9},
      {Zulat::GetMoType<ReplicationGroup>(), "distDbVersion", 15},
      {Zulat::GetMoType<ReplicationGroup>(), "state", 0},
      {Zulat::GetMoType<ReplicationGroup>(), "Vms", -1},
      {Zulat::GetMoType<ReplicationGroup>(), "vmsX", -1},
      {Zulat::GetMoType<ReplicationGroup>(), "", -1},
      {Zulat::GetMoType<Task>(), "info", 0},
      {Zulat::GetMoType<GroupImage>(), "instanceId", 2},
   };
   for (const Case& c : cases) {
      // Look-up is exact and minds case: "Vms", "vmsX" and the empty name all give -1. Since 0 is
      // a valid index, as for "state", callers must compare with -1 and not test for zero.
      EXPECT_EQ(c.type->GetManagedInfo()->findProperty(c.name, strlen(c.name)), c.index) << c.name;
   }
   // A name need not be terminated.
   EXPECT_EQ(Zulat::GetMoType<Task>()->GetManagedInfo()->findProperty("infoXYZ", 4), 0);
}

TEST(TavTypesRegistration, VersionsExtendAsDeclared)
{
   // Short names are completed with the API's prefix. Versions of other namespaces, like the query
   // one below, need their full name.
   auto v = [](const char* n) { return Zulat::FindVersion(std::string("tav.replica.version.") + n); };
   ASSERT_NE(v("version5"), nullptr);
   EXPECT_TRUE(v("v9_0_0_0")->Includes(v("version5")));
   EXPECT_TRUE(v("version12")->Includes(Zulat::FindVersion("sirex.query.version.version4")));
   // Inclusion runs from newer to older and not back.
   EXPECT_FALSE(v("version6")->Includes(v("version7")));
   EXPECT_TRUE(v("unstable")->Includes(v("policyEngine")));
   EXPECT_TRUE(v("disabled")->Includes(v("TAV_LOG")));
   // The newest released version must not pull in an internal one, while unstable above does
   // include it.
   EXPECT_FALSE(v("v9_0_0_0")->Includes(v("policyEngine")));
   // The id is a string of its own and does not follow the number in the name.
   EXPECT_EQ(v("version12")->GetId(), "13.0");
}

namespace Tav::Replica {
// Declared here because the test reads the table directly. A const object at namespace scope has
// internal linkage unless it is declared extern, so the keyword is what lets this name refer to
// the library's table.
extern const Zulat::SirexVersions kVersionsForFaults;
}

TEST(TavTypesRegistration, VersionListIsComplete)
{
   const Zulat::SirexVersions& list = kVersionsForFaults;
   const int32_t counts[8] = {84, 11, 163, 1, 1, 1, 10, -1};
   for (int i = 0; i < 8; ++i)
      EXPECT_EQ(list.counts[i], counts[i]) << "counts word " << i;
   // The four kinds below add up to 10 + 72 + 1 + 1 = 84 entries, the same as the first counts
   // word.
   std::map<int32_t, int> kinds;
   for (int32_t i = 0; i < list.VersionCount(); ++i)
      ++kinds[list.versions[i].kind];
   EXPECT_EQ(kinds[Zulat::VERSION_RELEASED], 10);
   EXPECT_EQ(kinds[Zulat::VERSION_INTERNAL], 72);
   EXPECT_EQ(kinds[Zulat::VERSION_UNSTABLE], 1);
   EXPECT_EQ(kinds[Zulat::VERSION_DISABLED], 1);
   // The released versions close the table, newest first.
   const char* released[] = {"v9_0_0_0", "v8_0_2_0", "version12", "version11", "version10",
                             "version9", "version8", "version7",  "version6",  "version5"};
   // The other three kinds fill 72 + 1 + 1 = 74 places, so the released versions start at index 74
   // and end at 83.
   for (int i = 0; i < 10; ++i)
      EXPECT_EQ(std::string(list.versions[74 + i].name), std::string("tav.replica.version.") + released[i]);
   // Every internal version sits between v9_0_0_0 and unstable.
   Zulat::InitializeStaticTypes();
   const Zulat::Version* unstable = Zulat::FindVersion("tav.replica.version.unstable");
   const Zulat::Version* v9 = Zulat::FindVersion("tav.replica.version.v9_0_0_0");
   for (int32_t i = 0; i < list.VersionCount(); ++i) {
      if (list.versions[i].kind != Zulat::VERSION_INTERNAL)
         continue;
      const Zulat::Version* v = Zulat::FindVersion(list.versions[i].name);
      ASSERT_NE(v, nullptr) << list.versions[i].name;
      // The three checks together place the version strictly between the two: unstable includes
      // it, it includes v9_0_0_0, and v9_0_0_0 does not include it.
      EXPECT_TRUE(unstable->Includes(v)) << v->GetName();
      EXPECT_TRUE(v->Includes(v9)) << v->GetName();
      EXPECT_FALSE(v9->Includes(v)) << v->GetName();
   }
}

// Members added after their type are optional, so older clients stay valid;
// the one exception the API makes is the owner id of GroupHasOwner.
TEST(TavTypesRegistration, MembersNewerThanTheirTypeAreOptional)
{
   std::vector<std::string> required;
   for (const TypeEntry& e : Catalogue()) {
      if (e.group != "dataObjects" && e.group != "faults")
         continue;
      const Zulat::Version* tv = Zulat::FindVersion(FullVersion(e.since));
      ASSERT_NE(tv, nullptr) << e.wire;
      for (const Prop& p : e.props) {
         const Zulat::Version* pv = Zulat::FindVersion(FullVersion(p.since));
         ASSERT_NE(pv, nullptr) << e.wire << "." << p.name;
         // If the type's version does not include the member's, the member came later. For a type
         // from version6, a member from version7 is such a case and has to be optional.
         if (!tv->Includes(pv) && !p.optional)
            required.push_back(e.wire + "." + p.name);
      }
   }
   // Collecting the names first shows all offenders in one failure. Comparing the whole list also
   // makes the test fail if the known exception disappears.
   EXPECT_EQ(required, std::vector<std::string>{"tav.replica.fault.GroupHasOwner.ownerId"});
}
