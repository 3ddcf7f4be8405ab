#include "platform/zulat/Remote.h"

#include <gtest/gtest.h>

#include "platform/zulat/CorePropertyCollector.h"
#include "platform/zulat/Fault.h"

namespace {

using Zulat::SoapNode;

TEST(SoapNode, XmlReadsBackToTheSameTree)
{
   SoapNode n("returnval", "", "UpdateSet");
   n.Add("version", "7");
   n.Add("obj", "ds-1", "Datastore");
   SoapNode& nested = n.Add(SoapNode("summary"));
   nested.Add("name", "a <b> & \"c\"");
   nested.AddBool("accessible", true);
   EXPECT_EQ(Zulat::ParseSoapNode(Zulat::SoapNodeToXml(n)), n);
}

TEST(SoapNode, BadInputIsRefusedNotCrashedOn)
{
   std::string deep;
   for (int i = 0; i < 200; ++i)
      deep += "<a>";
   for (int i = 0; i < 200; ++i)
      deep += "</a>";
   for (const std::string& text : {std::string("<a><b></a>"), std::string(""), deep}) {
      SCOPED_TRACE(text.substr(0, 20));
      EXPECT_THROW(Zulat::ParseSoapNode(text), Kernix::InvalidArgumentException);
   }
   EXPECT_THROW(Zulat::ParseSoapCall("<x/>"), Kernix::InvalidArgumentException);
}

TEST(SoapCall, ACallAndItsFaultTravelAsSoapText)
{
   Zulat::MoRef self("SessionManager", "sm");
   Zulat::SoapCall call = Zulat::ParseSoapCall(Zulat::WriteSoapCall(self, "Login", {SoapNode("userName", "u")}));
   EXPECT_EQ(call.method, "Login");
   EXPECT_EQ(call.self->GetId(), "sm");
   ASSERT_EQ(call.args.size(), 1u);
   EXPECT_EQ(call.args[0].text, "u");

   SoapNode members("ManagedObjectNotFound");
   members.AddRef("obj", Zulat::MoRef("Task", "task-1"));
   try {
      Zulat::ThrowRemoteFault("ManagedObjectNotFound", members, "gone");
   } catch (const Zulat::Fault::ManagedObjectNotFound::Exception& e) {
      auto* f = static_cast<Zulat::Fault::ManagedObjectNotFound*>(e.GetFault());
      EXPECT_EQ(f->obj->GetId(), "task-1");
      EXPECT_EQ(f->GetMessage(), "gone");
   }
   EXPECT_THROW(Zulat::ThrowRemoteFault("NoSuchFault", SoapNode(), "x"), Zulat::RuntimeFault::Exception);
}

// The calls a thread makes carry its invocation context; a scope gives it a
// context of its own and puts the enclosing one back.
TEST(SoapCall, TheThreadsInvocationContextTravelsAsTheHeader)
{
   Zulat::MoRef self("SearchIndex", "si");
   EXPECT_EQ(Zulat::GetThreadInvokeContextIfSet(), nullptr);
   EXPECT_FALSE(Zulat::ParseSoapCall(Zulat::WriteSoapCall(self, "FindByUuid", {})).context);
   {
      Zulat::InvokeContextOnStack outer;
      outer.Get()->Set("operationID", "op-outer");
      outer.Get()->Set("not a name", "dropped");
      {
         Zulat::InvokeContextOnStack inner(outer.Get());
         inner.Get()->Set("operationID", "op-inner");
         EXPECT_EQ(Zulat::GetThreadInvokeContext(), inner.Get());
      }
      Zulat::SoapCall call =
         Zulat::ParseSoapCall(Zulat::WriteSoapCall(self, "FindByUuid", {}, Zulat::GetThreadInvokeContextIfSet()));
      ASSERT_TRUE(call.context);
      EXPECT_EQ(call.context->GetItems(),
                (std::vector<std::pair<std::string, std::string>>{{"operationID", "op-outer"}}));
      EXPECT_EQ(call.method, "FindByUuid");
   }
   EXPECT_EQ(Zulat::GetThreadInvokeContextIfSet(), nullptr);
}

TEST(CorePropertyCollector, UpdateSetsTravelWithAbsentAndEmptyParts)
{
   Zulat::Core::UpdateSet set;
   set.version = "3";
   set.truncated = true;
   auto filters = std::make_shared<Zulat::Core::FilterUpdateArray>();
   Zulat::Core::FilterUpdate f;
   f.filter = new Zulat::MoRef("PropertyFilter", "filter-1");
   f.missingSet.push_back({new Zulat::MoRef("Datastore", "ds-9")});
   filters->push_back(f);
   auto objects = std::make_shared<Zulat::Core::ObjectUpdateArray>();
   objects->push_back(
      {Zulat::Core::ObjectUpdate::Kind::modify,
       new Zulat::MoRef("HostSystem", "host-1"),
       {{"runtime.inMaintenanceMode", Zulat::Core::PropertyChange::Op::assign, SoapNode("val", "true")}}});
   f.objectSet = objects;
   f.missingSet.clear();
   filters->push_back(f);
   set.filterSet = filters;

   Zulat::Core::UpdateSet back = Zulat::Core::UpdateSetFromNode(
      Zulat::ParseSoapNode(Zulat::SoapNodeToXml(Zulat::Core::UpdateSetToNode("r", set))));
   EXPECT_EQ(back.version, "3");
   EXPECT_EQ(back.truncated, std::optional<bool>(true));
   ASSERT_EQ(back.filterSet->size(), 2u);
   EXPECT_FALSE((*back.filterSet)[0].objectSet) << "an absent object set stays absent";
   EXPECT_EQ((*back.filterSet)[0].missingSet.at(0).obj->GetId(), "ds-9");
   const auto& change = (*back.filterSet)[1].objectSet->at(0).changeSet.at(0);
   EXPECT_EQ(change.name, "runtime.inMaintenanceMode");
   EXPECT_TRUE(change.val->AsBool());
}

} // namespace
