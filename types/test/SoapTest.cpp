/*
 * Checks that catalogue types and interface members survive the trip through SOAP text, and that
 * bad input is answered with faults. Most tests build a recorder as the implementation, put a stub
 * in front of it through a SOAP or local adapter, make a call, and compare what the recorder saw
 * and what the stub returned with the samples sent. The SOAP adapter's transport is a lambda that
 * hands the request text straight to HandleRequest, so no network is involved. Recorders collect
 * calls in order, so counts and positions in their list depend on every earlier call in the same
 * test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/zulat/Compare.h"
#include "platform/zulat/Soap.h"
#include "types/TavReplica.h"
#include "types/generated/TavReplicaRecorders.h"
#include "types/test/Catalogue.h"
#include "types/test/Samples.h"

using namespace TavTypesTest;
using namespace Tav::Replica;

namespace {
// Sets every property, unlike SampleItem, which stops at the first one it can fill. Array
// properties get one element through Sample.
Kernix::Ref<Zulat::DynamicData> Filled(const Zulat::DataObjectType* t, int variant)
{
   Kernix::Ref<Zulat::DynamicData> o(static_cast<Zulat::DynamicData*>(t->CreateInstance()));
   for (const Zulat::Property* p : t->GetAllProperties())
      p->SetValue(o.get(), Sample(p, variant).get());
   return o;
}

// A sample argument or reply for a parameter / result entry.
Kernix::Ref<Zulat::Any> SampleFor(const Zulat::PropertyInfo& info, int variant)
{
   const Zulat::Type* t = Zulat::FindType(info.type);
   if ((info.flags & Zulat::PROP_ARRAY) == 0)
      return SampleItem(t, variant);
   // Two elements built from opposite variants, so that a swapped order or a lost element shows in
   // the comparison. Variant 1 of a string array gives "b", "a".
   Kernix::Ref<Zulat::Any> arr(t->GetArrayType()->CreateInstance());
   static_cast<Zulat::ArrayBase*>(arr.get())->AppendItem(SampleItem(t, variant).get());
   static_cast<Zulat::ArrayBase*>(arr.get())->AppendItem(SampleItem(t, 1 - variant).get());
   return arr;
}

// Runs the callable and returns the InvalidArgument fault it throws, so that the caller can look
// into it. On any other outcome it records a failure and returns null, and a caller that reads the
// fault must check for null first.
template <class F>
Kernix::Ref<Zulat::Fault::InvalidArgument> ExpectInvalidArgument(F&& f)
{
   // Handlers are tried in order, so the specific one has to stand before std::exception.
   try {
      f();
   } catch (const Zulat::Fault::InvalidArgument::Exception& e) {
      // The Ref holds the fault beyond this handler, where the exception object itself ends.
      return Kernix::Ref<Zulat::Fault::InvalidArgument>(static_cast<Zulat::Fault::InvalidArgument*>(e.GetFault()));
   } catch (const std::exception& e) {
      // ADD_FAILURE is used because gtest's fatal macros return without a value and do not compile
      // in a function that returns one.
      ADD_FAILURE() << "unexpected exception " << e.what();
      return nullptr;
   }
   ADD_FAILURE() << "no exception";
   return nullptr;
}
} // namespace

// Every data object and fault, default and fully filled, reads back equal.
// Whether text is UTF-8 of characters XML 1.0 has, as a strict parser reads.
bool IsXmlText(const std::string& text)
{
   // Walks the text one character at a time; i always stands on a lead byte, and n is the length
   // that this byte announces.
   for (size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      // Zero marks a byte that cannot start a character: the continuation bytes 0x80 to 0xBF, 0xC0
      // and 0xC1, which could only start overlong forms, and 0xF5 upwards, which lie beyond
      // Unicode.
      size_t n = c < 0x80                 ? 1
                 : c >= 0xC2 && c <= 0xDF ? 2
                 : c >= 0xE0 && c <= 0xEF ? 3
                 : c >= 0xF0 && c <= 0xF4 ? 4
                                          : 0;
      // The length test keeps the loop below from reading past the end when the last character is
      // cut short, as in the single byte 0xC3.
      if (n == 0 || i + n > text.size())
         return false;
      // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
      // 0x07 for four. For C3 A9 that gives 3, and then (3 << 6) | 0x29 = 0xE9.
      uint32_t cp = n == 1 ? c : c & (0x7F >> n);
      for (size_t k = 1; k < n; ++k) {
         const auto cc = static_cast<unsigned char>(text[i + k]);
         if ((cc & 0xC0) != 0x80)
            return false;
         cp = (cp << 6) | (cc & 0x3F);
      }
      // Smallest code point for each length, indexed by n; anything below it is an overlong form.
      // E0 80 80 decodes to 0, which is under 0x800, and is refused.
      const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      // The gaps between the ranges leave out surrogates, U+FFFE and U+FFFF, and control
      // characters other than tab, line feed and carriage return. ED A0 80 decodes to 0xD800 and
      // F4 90 80 80 to 0x110000, so both fail here.
      const bool xmlChar = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
      if (cp < least[n] || !xmlChar)
         return false;
      i += n;
   }
   return true;
}

TEST(TavTypesSoap, EveryDataObjectAndFaultRoundTrips)
{
   for (const TypeEntry& e : Catalogue()) {
      if (e.group != "dataObjects" && e.group != "faults")
         continue;
      SCOPED_TRACE(e.wire);
      // The cast relies on the group filter above: entries of these two groups are data object
      // types.
      auto* t = static_cast<Zulat::DataObjectType*>(Zulat::FindTypeByName(e.wire));
      // Variant 0 stands for a freshly created object with its defaults, not for Filled(t, 0);
      // variant 1 has every property set.
      for (int variant : {0, 1}) {
         Kernix::Ref<Zulat::DynamicData> o =
            variant ? Filled(t, 1)
                    : Kernix::Ref<Zulat::DynamicData>(static_cast<Zulat::DynamicData*>(t->CreateInstance()));
         std::string text = Zulat::SerializeObjectToSoap(o.get(), Tav::Replica::officialVersions.version);
         Kernix::Ref<Zulat::Any> back;
         Zulat::DeserializeSoapToObject(text, back, nullptr, t);
         ASSERT_TRUE(back);
         // Types are compared by address, so the reader must come back with the very same type
         // object and not merely an equal name.
         EXPECT_EQ(back->_GetType(), t);
         EXPECT_TRUE(Zulat::AreEqualAnysInt(o.get(), back.get(), 0, false)) << text;
      }
   }
   // Strings keep every byte, also those XML cannot carry (control
   // characters, bytes of no UTF-8 character, characters XML does not have,
   // and the private-use characters that stand for such bytes), and blank
   // text; the text written is UTF-8 of XML characters only.
   for (std::string text : {std::string("a\x01\x1f\r\n\t<&>\"'\xc3\xa9", 14), std::string(" "), std::string("\x00x", 2),
                            std::string(), std::string("vmx-\xff"), std::string("\xc3"), std::string("\xc0\xaf"),
                            std::string("\xed\xa0\x80"), std::string("\xef\xbf\xbf"), std::string("\xf4\x90\x80\x80"),
                            std::string("\xee\x80\x81\xee\x82\x80\xee\x81\x81")}) {
      SCOPED_TRACE(text);
      Kernix::Ref<GroupSpec> g(new GroupSpec());
      // The same text goes through a plain string member and through an optional one, as the two
      // are declared differently.
      g->id = text;
      g->trustedSite = text;
      const std::string soap = Zulat::SerializeObjectToSoap(g.get(), nullptr);
      EXPECT_TRUE(IsXmlText(soap)) << soap;
      Kernix::Ref<Zulat::Any> back;
      Zulat::DeserializeSoapToObject(soap, back);
      auto* gb = dynamic_cast<GroupSpec*>(back.get());
      // Stops the test here if the object has another class, since the next lines dereference the
      // pointer.
      ASSERT_NE(gb, nullptr);
      EXPECT_EQ(gb->id, text);
      EXPECT_EQ(gb->trustedSite.GetValue(), text);
   }
   // A fault's own message and cause travel with it.
   Kernix::Ref<Fault::GroupNotFound> f(new Fault::GroupNotFound());
   f->groupId = "g1";
   // The angle brackets and the ampersand make the message depend on escaping.
   f->SetMessage("no such group <g1> & co");
   f->faultCause = new Zulat::Fault::NotSupported();
   Kernix::Ref<Zulat::Any> back;
   Zulat::DeserializeSoapToObject(Zulat::SerializeObjectToSoap(f.get(), nullptr), back);
   EXPECT_TRUE(f->_IsEqual(back.get(), false));
   // The fourth argument is the type the caller expects. GroupNotFound text read as TavApiError
   // must throw instead of handing over an object of the wrong class.
   EXPECT_THROW(Zulat::DeserializeSoapToObject(Zulat::SerializeObjectToSoap(f.get(), nullptr), back, nullptr,
                                               Zulat::GetDoType<TavApiError>()),
                Kernix::TypeMismatchException);
}

// Every method and property of every interface: typed stub operation ->
// SOAP request text -> request handler -> invoke -> recording
// implementation -> reply text -> stub -> typed result.
TEST(TavTypesSoap, EveryMemberTravelsThroughStubSoapAndDispatch)
{
   // Counts the members visited. Without the total at the end, an empty catalogue group or an
   // empty method table would let the test pass with nothing checked.
   int members = 0;
   for (const TypeEntry& e : Group("interfaces")) {
      auto* type = static_cast<Zulat::ManagedObjectType*>(Zulat::FindTypeByName(e.wire));
      for (const auto& m : type->GetOwnMethods()) {
         SCOPED_TRACE(e.wire + "." + m->GetName());
         ++members;
         // The reply the implementation gives, and the arguments sent.
         Kernix::Ref<Zulat::Any> reply;
         // A method without a result has a null type here. Its reply then stays null, and the
         // final comparison expects null from the stub too.
         const Zulat::PropertyInfo* ri = m->GetResultInfo();
         if (m->IsTask())
            reply = new Zulat::MoRef("tav.replica.Task", "task-1");
         else if (ri->type != nullptr)
            reply = SampleFor(*ri, 1);
         Zulat::ArgVector args;
         for (size_t i = 0; i < m->GetParamCount(); ++i)
            args.push_back(SampleFor(m->GetMethodInfo()->params[i], 0));

         Kernix::Ref<Zulat::MoRef> ref(new Zulat::MoRef(e.wire, "obj-1"));
         // A new recorder for each member keeps the expected call count at one. The reply function
         // captures reply by reference, which is fine because both live until the end of this loop
         // pass.
         Kernix::Ref<Zulat::ManagedObject> impl =
            MakeRecorder(type, ref.get(), [&](const std::string&) { return reply; });
         ASSERT_TRUE(impl);
         std::string lastRequest;
         // Stands in for the connection: it keeps the request text for failure messages, lets
         // HandleRequest answer it, and returns the reply text to the stub.
         Kernix::Ref<Zulat::StubAdapter> adapter(new Zulat::Soap::SoapStubAdapter([&](const std::string& req) {
            lastRequest = req;
            int status = 0;
            std::string resp = Zulat::Soap::HandleRequest(
               req,
               [&](const Zulat::MoRef& r) { return r.GetId() == "obj-1" ? impl : Kernix::Ref<Zulat::ManagedObject>(); },
               status);
            // EXPECT is needed here, as the ASSERT macros cannot be used in a lambda that returns
            // a value.
            EXPECT_EQ(status, 200) << resp;
            return resp;
         }));
         Kernix::Ref<Zulat::ManagedObject> stub = Zulat::CreateStub(ref.get(), adapter.get(), nullptr);
         ASSERT_TRUE(stub);
         EXPECT_EQ(stub->_GetType(), type);

         // The typed operation of the stub, reached through the interface's invoke.
         Kernix::Ref<Zulat::Any> got;
         // The generated invoke unpacks the boxed arguments and calls the typed operation on the
         // stub, which packs them again for SOAP. The same kind of dispatch then runs on the
         // server side against the recorder.
         type->GetManagedInfo()->invoke(stub.get(), m->GetIndex(), args, got);

         auto* rec = dynamic_cast<Recorder*>(impl.get());
         // Size checks are fatal because the indexing after them would otherwise run past the end
         // of the vectors.
         ASSERT_EQ(rec->calls.size(), 1u);
         EXPECT_EQ(rec->calls[0].member, m->GetName());
         ASSERT_EQ(rec->calls[0].args.size(), args.size());
         for (size_t i = 0; i < args.size(); ++i) {
            EXPECT_TRUE(Zulat::AreEqualAnysInt(rec->calls[0].args[i].get(), args[i].get(), 0, false))
               << "argument " << i << "\n"
               << lastRequest;
         }
         EXPECT_TRUE(Zulat::AreEqualAnysInt(got.get(), reply.get(), 0, false)) << lastRequest;
      }
   }
   // The catalogue's total of own members. It has to be adjusted when an interface gains or loses
   // a method or property.
   EXPECT_EQ(members, 172);
}

TEST(TavTypesSoap, AbsentArgumentsAndEmptyReplies)
{
   auto* bg = Zulat::GetMoType<BaseGroup>();
   Kernix::Ref<Zulat::MoRef> ref(new Zulat::MoRef("tav.replica.ReplicationGroup", "g"));
   // A recorder without a reply function, so the calls below get no result from it.
   Kernix::Ref<Zulat::ManagedObject> impl = MakeRecorder(Zulat::GetMoType<ReplicationGroup>(), ref.get(), nullptr);
   // The local adapter reaches the implementation without any SOAP text, so this test sees the
   // stub's own handling of missing values.
   Kernix::Ref<Zulat::StubAdapter> local(new Zulat::LocalStubAdapter([&](const Zulat::MoRef&) { return impl; }));
   Kernix::Ref<Zulat::ManagedObject> s = Zulat::CreateStub(ref.get(), local.get(), nullptr);
   auto* stub = dynamic_cast<ReplicationGroupStub*>(s.get());
   ASSERT_NE(stub, nullptr);
   EXPECT_EQ(stub->_GetRef().get(), ref.get());
   auto* rec = dynamic_cast<Recorder*>(impl.get());
   // No reply: arrays come back empty, objects null, optionals unset.
   Kernix::Ref<Zulat::DataArray<GroupInstanceData>> latest;
   stub->GetLatestInstances(latest);
   ASSERT_TRUE(latest);
   EXPECT_EQ(latest->size(), 0u);
   // Starts out non-null on purpose: only then does the null afterwards show that the stub cleared
   // the output.
   Kernix::Ref<GroupInstanceData> one(new GroupInstanceData());
   stub->GetLatestInstance(one);
   EXPECT_FALSE(one);
   EXPECT_FALSE(stub->GetCurrentRpoViolation().IsSet());
   // A required by-value result that never comes is refused, not invented.
   EXPECT_THROW(stub->GetState(), Kernix::TypeMismatchException);
   // Optional arguments left out are null elements in their own place.
   Kernix::Ref<Zulat::MoRef> task;
   // The calls made so far were recorded as well, and the count of one below refers to Remove
   // alone.
   rec->calls.clear();
   // An old reference is put in first, so that a stale output would be noticed.
   task = new Zulat::MoRef("tav.replica.Task", "old");
   stub->Remove(Kernix::Optional<bool>(), task);
   EXPECT_FALSE(task); // no task came back
   ASSERT_EQ(rec->calls.size(), 1u);
   // The argument left out still takes up its slot: the vector has size one and holds null, rather
   // than being empty.
   ASSERT_EQ(rec->calls[0].args.size(), 1u);
   EXPECT_FALSE(rec->calls[0].args[0]);
   // Booleans travel as the shared boxes.
   Zulat::ArgVector args{Zulat::Box::Of(false)};
   // Compares addresses, not values: a newly allocated box holding false would fail.
   EXPECT_EQ(args[0].get(), Zulat::Primitive<bool>::Factory::sFalse);
   (void)bg;
}

// What dispatch checks before it calls the implementation.
TEST(TavTypesSoap, DispatchRefusesBadCalls)
{
   Kernix::Ref<Zulat::MoRef> ref(new Zulat::MoRef("tav.replica.ServerManager", "sm"));
   Kernix::Ref<Zulat::ManagedObject> impl = MakeRecorder(Zulat::GetMoType<ServerManager>(), ref.get(), nullptr);
   auto* rec = dynamic_cast<Recorder*>(impl.get());
   // The interface's raw dispatch function, called without a stub so that arguments no typed call
   // could produce can be passed.
   Zulat::InvokeFn invoke = Zulat::GetMoType<ServerManager>()->GetManagedInfo()->invoke;
   // Holds a value beforehand so that the check after the first refusal proves that dispatch
   // resets it.
   Kernix::Ref<Zulat::Any> result(new Zulat::Primitive<int>(1));
   // Index past the last member.
   ExpectInvalidArgument([&] { invoke(impl.get(), 29, {}, result); });
   EXPECT_FALSE(result);
   // A short argument vector (supportBundleChunk takes three).
   ExpectInvalidArgument([&] { invoke(impl.get(), 1, {Zulat::Box::Of(std::string("k"))}, result); });
   // A null required string / long.
   auto f = ExpectInvalidArgument([&] {
      // The offset and size are valid here, so the fault can concern only the first argument, and
      // it must name that parameter.
      invoke(impl.get(), 1, {nullptr, Zulat::Box::Of(0L), Zulat::Box::Of(1L)}, result);
   });
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(f->invalidProperty.GetValue(), "supportBundleKey");
   // An int where a long is declared is the type mismatch.
   EXPECT_THROW(
      invoke(impl.get(), 1, {Zulat::Box::Of(std::string("k")), Zulat::Box::Of(int32_t(0)), Zulat::Box::Of(1L)}, result),
      Kernix::TypeMismatchException);
   // None of the refused calls above may have reached the implementation. This has to be checked
   // before the first valid call further down.
   EXPECT_TRUE(rec->calls.empty());
   // An object of another interface.
   Kernix::Ref<Zulat::ManagedObject> bgOnly = MakeRecorder(Zulat::GetMoType<BaseGroup>(), ref.get(), nullptr);
   EXPECT_THROW(Zulat::GetMoType<ReplicationGroup>()->GetManagedInfo()->invoke(bgOnly.get(), 0, {}, result),
                Kernix::TypeMismatchException);
   // A required data object left out (createReplicationGroup's spec).
   Kernix::Ref<Zulat::ManagedObject> rm = MakeRecorder(Zulat::GetMoType<ReplicationManager>(), ref.get(), nullptr);
   const Zulat::ManagedMethod* create = Zulat::GetMoType<ReplicationManager>()->FindMethod("createReplicationGroup");
   ASSERT_NE(create, nullptr);
   // The vector has the right length but holds only nulls, so the refusal comes from the missing
   // value and not from a short argument list.
   Zulat::ArgVector none(create->GetParamCount());
   ExpectInvalidArgument([&] { Zulat::InvokeMethod(rm.get(), create, none, result); });
   // SetIoStatsCollection with its optional second argument left out.
   invoke(impl.get(), 12, {Zulat::Box::Of(true), nullptr}, result);
   // Exactly one entry, which also confirms that no refused call was recorded earlier.
   ASSERT_EQ(rec->calls.size(), 1u);
   EXPECT_FALSE(rec->calls[0].args[1]);
   // A bool property answers with the shared box.
   Kernix::Ref<Zulat::MoRef> dref(new Zulat::MoRef("tav.replica.Datastore", "ds"));
   Kernix::Ref<Zulat::ManagedObject> ds =
      MakeRecorder(Zulat::GetMoType<Datastore>(), dref.get(),
                   [](const std::string&) { return Kernix::Ref<Zulat::Any>(Zulat::Primitive<bool>::Factory::sTrue); });
   // The recorder answers every member with the shared true box, and the address comparison below
   // shows that dispatch passes it on without making a new box.
   Zulat::GetMoType<Datastore>()->GetManagedInfo()->invoke(ds.get(), 1, {}, result);
   EXPECT_EQ(result.get(), Zulat::Primitive<bool>::Factory::sTrue);
}

// Malformed or hostile requests get a fault answer, never a crash.
TEST(TavTypesSoap, MalformedRequestsAnswerAFault)
{
   Kernix::Ref<Zulat::MoRef> ref(new Zulat::MoRef("tav.replica.ServerManager", "sm"));
   // Answers every member with the string "v", which the hand-written request at the end expects
   // to get back.
   Kernix::Ref<Zulat::ManagedObject> impl =
      MakeRecorder(Zulat::GetMoType<ServerManager>(), ref.get(),
                   [](const std::string&) { return Kernix::Ref<Zulat::Any>(new Zulat::Primitive<std::string>("v")); });
   // Looks at the id alone. The unknown type case uses the valid id "sm", so its
   // ManagedObjectNotFound must come from the type name and not from this lookup.
   auto resolve = [&](const Zulat::MoRef& r) { return r.GetId() == "sm" ? impl : Kernix::Ref<Zulat::ManagedObject>(); };
   // Wraps a body in an envelope that declares the xsi and xsd prefixes, so a case differs from a
   // good request in its body alone.
   auto env = [](const std::string& body) {
      return "<?xml version=\"1.0\"?><soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
             "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
             "<soapenv:Body>" +
             body + "</soapenv:Body></soapenv:Envelope>";
   };
   // faultType is the short name; the check below puts "sirex.fault." in front. The truncated case
   // is cut after 150 characters, which falls inside the Envelope start tag, before the body.
   struct Case {
      const char* what;
      std::string text;
      const char* faultType;
   } cases[] = {
      {"not XML", "this is not xml", "InvalidArgument"},
      {"truncated",
       env("<TavServerManagerGetBootOption><_this type=\"tav.replica.ServerManager\">sm</_this>").substr(0, 150),
       "InvalidArgument"},
      {"no envelope", "<TavServerManagerGetBootOption/>", "InvalidArgument"},
      {"empty body", env(""), "InvalidArgument"},
      {"no _this", env("<TavServerManagerGetBootOption><key>a</key></TavServerManagerGetBootOption>"),
       "InvalidArgument"},
      {"unknown type",
       env(
          "<TavServerManagerGetBootOption><_this type=\"tav.replica.Nope\">sm</_this></TavServerManagerGetBootOption>"),
       "ManagedObjectNotFound"},
      {"unknown object",
       env("<TavServerManagerGetBootOption><_this "
           "type=\"tav.replica.ServerManager\">other</_this><key>a</key></TavServerManagerGetBootOption>"),
       "ManagedObjectNotFound"},
      {"unknown operation", env("<Explode><_this type=\"tav.replica.ServerManager\">sm</_this></Explode>"),
       "InvalidArgument"},
      {"unknown parameter",
       env("<TavServerManagerGetBootOption><_this "
           "type=\"tav.replica.ServerManager\">sm</_this><key>a</key><evil>1</evil></TavServerManagerGetBootOption>"),
       "InvalidArgument"},
      {"missing required",
       env("<TavServerManagerGetBootOption><_this "
           "type=\"tav.replica.ServerManager\">sm</_this></TavServerManagerGetBootOption>"),
       "InvalidArgument"},
      {"twice",
       env("<TavServerManagerGetBootOption><_this "
           "type=\"tav.replica.ServerManager\">sm</_this><key>a</key><key>b</key></TavServerManagerGetBootOption>"),
       "InvalidArgument"},
      {"bad long",
       env("<TavServerGetBundleChunk><_this "
           "type=\"tav.replica.ServerManager\">sm</_this><supportBundleKey>k</supportBundleKey><offset>12abc</"
           "offset><size>1</size></TavServerGetBundleChunk>"),
       "InvalidArgument"},
      {"long overflow",
       env("<TavServerGetBundleChunk><_this "
           "type=\"tav.replica.ServerManager\">sm</_this><supportBundleKey>k</"
           "supportBundleKey><offset>99999999999999999999999</offset><size>1</size></TavServerGetBundleChunk>"),
       "InvalidArgument"},
      {"wrong xsi:type",
       env("<TavServerManagerGetBootOption><_this type=\"tav.replica.ServerManager\">sm</_this><key "
           "xsi:type=\"xsd:long\">1</key></TavServerManagerGetBootOption>"),
       "InvalidArgument"},
      {"unknown xsi:type",
       env("<TavServerManagerGetBootOption><_this type=\"tav.replica.ServerManager\">sm</_this><key "
           "xsi:type=\"TavNope\">1</key></TavServerManagerGetBootOption>"),
       "InvalidArgument"},
      {"bad boolean",
       env("<SetIoStatsCollection><_this "
           "type=\"tav.replica.ServerManager\">sm</_this><enabled>yes</enabled></SetIoStatsCollection>"),
       "InvalidArgument"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      int status = 0;
      std::string resp = Zulat::Soap::HandleRequest(c.text, resolve, status);
      EXPECT_EQ(status, 500);
      // The replies are all read as answers to getBootOption, whatever the request named, because
      // a fault is expected and not a result.
      const Zulat::ManagedMethod* m = Zulat::GetMoType<ServerManager>()->FindMethod("getBootOption");
      Kernix::Ref<Zulat::Any> r;
      // ParseResponse reports a fault by throwing it, so a normal return means that the server
      // accepted the request.
      try {
         Zulat::Soap::ParseResponse(resp, m, r);
         ADD_FAILURE() << "no fault in " << resp;
      } catch (const Zulat::MethodFault::Exception& e) {
         // Compares the full type name, so a base or derived fault class would not do.
         EXPECT_EQ(std::string(e.GetFault()->_GetDataType()->GetName()), std::string("sirex.fault.") + c.faultType)
            << resp;
      }
   }
   // Covers all cases at once: every one must be refused before dispatch.
   EXPECT_TRUE(dynamic_cast<Recorder*>(impl.get())->calls.empty());

   // Nesting deeper than the limit is refused without exhausting the stack.
   std::string deep;
   // Each round opens two elements and closes none, so 5000 rounds ask for 10000 levels beneath
   // the outer object.
   for (int i = 0; i < 5000; ++i)
      deep += "<retentionPolicy xsi:type=\"TavRetentionPolicy\"><tiers>";
   Kernix::Ref<Zulat::Any> out;
   EXPECT_THROW(
      Zulat::DeserializeSoapToObject(
         "<obj xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"TavGroupSpec\">" + deep, out),
      Zulat::Fault::InvalidArgument::Exception);

   // A hand-written request, as curl would send it, with its own prefixes.
   std::string hand =
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<t:TavServerManagerGetBootOption xmlns:t=\"urn:tav\"><t:_this type=\"tav.replica.ServerManager\">sm</t:_this>"
      "<t:key>maxAsioThreads</t:key></t:TavServerManagerGetBootOption></s:Body></s:Envelope>";
   int status = 0;
   std::string resp = Zulat::Soap::HandleRequest(hand, resolve, status);
   EXPECT_EQ(status, 200) << resp;
   Kernix::Ref<Zulat::Any> r;
   Zulat::Soap::ParseResponse(resp, Zulat::GetMoType<ServerManager>()->FindMethod("getBootOption"), r);
   auto* s = dynamic_cast<Zulat::Primitive<std::string>*>(r.get());
   ASSERT_NE(s, nullptr);
   EXPECT_EQ(s->value, "v");
   auto* rec = dynamic_cast<Recorder*>(impl.get());
   // One call in total, as the malformed cases before left the list empty.
   ASSERT_EQ(rec->calls.size(), 1u);
   EXPECT_EQ(static_cast<Zulat::Primitive<std::string>*>(rec->calls[0].args[0].get())->value, "maxAsioThreads");
}

// A fault of the implementation reaches the client as its own class.
TEST(TavTypesSoap, FaultsCrossTheWireWithTheirClass)
{
   Kernix::Ref<Zulat::MoRef> ref(new Zulat::MoRef("tav.replica.ReplicationManager", "rm"));
   // Replaces a single operation of the recorder. The inherited constructor takes the same
   // reference and reply function, here null.
   struct Thrower : ReplicationManagerRecorder {
      using ReplicationManagerRecorder::ReplicationManagerRecorder;
      void GetReplicationGroup(const std::string& id, Kernix::Ref<Zulat::MoRef>&) override
      {
         Kernix::Ref<Fault::GroupNotFound> f(new Fault::GroupNotFound());
         f->groupId = id;
         // Throws the fault as the exception of its own class, which the request handler has to
         // turn into a fault reply.
         f->ThrowInternal();
      }
   };
   Kernix::Ref<Zulat::ManagedObject> impl(new Thrower(ref.get(), nullptr));
   Kernix::Ref<Zulat::StubAdapter> adapter(new Zulat::Soap::SoapStubAdapter([&](const std::string& req) {
      int status = 0;
      std::string resp = Zulat::Soap::HandleRequest(
         req, [&](const Zulat::MoRef&) { return impl; }, status);
      // A fault travels with status 500, and its body must still be returned, since the stub
      // rebuilds the exception from it.
      EXPECT_EQ(status, 500);
      return resp;
   }));
   Kernix::Ref<Zulat::ManagedObject> s = Zulat::CreateStub(ref.get(), adapter.get(), nullptr);
   auto* stub = dynamic_cast<ReplicationManager*>(s.get());
   Kernix::Ref<Zulat::MoRef> out;
   try {
      stub->GetReplicationGroup("grp-9", out);
      // Reached only if no exception was thrown; FAIL then leaves the test.
      FAIL();
   } catch (const Fault::GroupFault::Exception& e) {
      // The handler above catches by the base class GroupFault, so this cast is what proves that
      // the concrete class and its groupId were restored.
      auto* f = dynamic_cast<Fault::GroupNotFound*>(e.GetFault());
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->groupId, "grp-9");
   }
}

// Members a ReplicationGroup inherits go through BaseGroup's tables, also
// over SOAP; asynchronous forms hand back the raw reply.
TEST(TavTypesSoap, InheritedMembersAndAsynchronousForms)
{
   Kernix::Ref<Zulat::MoRef> ref(new Zulat::MoRef("tav.replica.ReplicationGroup", "g"));
   // Only "state" gets a value. Every other member, such as "vms", answers null.
   Kernix::Ref<Zulat::ManagedObject> impl =
      MakeRecorder(Zulat::GetMoType<ReplicationGroup>(), ref.get(), [](const std::string& m) {
         return m == "state" ? Kernix::Ref<Zulat::Any>(new Zulat::Primitive<std::string>("passive"))
                             : Kernix::Ref<Zulat::Any>();
      });
   Kernix::Ref<Zulat::StubAdapter> adapter(new Zulat::Soap::SoapStubAdapter([&](const std::string& req) {
      int status = 0;
      return Zulat::Soap::HandleRequest(
         req, [&](const Zulat::MoRef&) { return impl; }, status);
   }));
   Kernix::Ref<Zulat::ManagedObject> s = Zulat::CreateStub(ref.get(), adapter.get(), nullptr);
   auto* stub = dynamic_cast<ReplicationGroupStub*>(s.get());
   ASSERT_NE(stub, nullptr);
   // Pins two positions in the method tables, one in the base interface and one in the derived
   // interface, so a reordering shows here by name.
   EXPECT_EQ(gTavReplicaBaseGroupMethodObjects[8]->GetName(), std::string("state"));
   EXPECT_EQ(gTavReplicaReplicationGroupMethodObjects[20]->GetName(), std::string("vms"));
   EXPECT_EQ(stub->GetState(), "passive");
   Kernix::Ref<Zulat::DataArray<Zulat::MoRef>> vms;
   stub->GetVms(vms);
   // A null reply must still give an array object, even over SOAP.
   ASSERT_TRUE(vms);

   // Asynchronous calls complete on a pool thread.
   std::atomic<int> calls{0};
   // Polls once per millisecond for up to 10000 rounds, about ten seconds or somewhat more. A
   // callback that never comes therefore fails the comparison instead of hanging the test.
   auto waitForCalls = [&calls](int n) {
      for (int i = 0; i < 10000 && calls < n; ++i)
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return calls.load();
   };
   Kernix::Ref<Kernix::System::ScheduledItem> item;
   stub->GetState(
      [&](Kernix::System::ScheduledItem* it, Kernix::Exception* e, Zulat::Any* r) {
         ++calls;
         EXPECT_EQ(it, item.get());
         EXPECT_EQ(e, nullptr);
         auto* box = dynamic_cast<Zulat::Primitive<std::string>*>(r);
         // Leaves only the callback, not the test, if the reply is of another type.
         ASSERT_NE(box, nullptr);
         EXPECT_EQ(box->value, "passive");
      },
      item);
   EXPECT_EQ(waitForCalls(1), 1);
   // A failing call completes with the exception instead.
   Kernix::Ref<Zulat::ManagedObject> nowhere = Zulat::CreateStub(
      ref.get(), new Zulat::LocalStubAdapter([](const Zulat::MoRef&) { return Kernix::Ref<Zulat::ManagedObject>(); }),
      nullptr);
   dynamic_cast<ReplicationGroupStub*>(nowhere.get())
      ->GetId(
         [&](Kernix::System::ScheduledItem*, Kernix::Exception* e, Zulat::Any* r) {
            ++calls;
            EXPECT_NE(dynamic_cast<Zulat::Fault::ManagedObjectNotFound::Exception*>(e), nullptr);
            EXPECT_EQ(r, nullptr);
         },
         item);
   // The counter is not reset between the two calls, so the total expected now is two.
   EXPECT_EQ(waitForCalls(2), 2);
   auto* rec = dynamic_cast<Recorder*>(impl.get());
   // The synchronous state, vms, and the asynchronous state. The failed GetId adds nothing, since
   // it never reached this recorder.
   ASSERT_EQ(rec->calls.size(), 3u);
   EXPECT_EQ(rec->calls[0].member, "state");
   EXPECT_EQ(rec->calls[1].member, "vms");
}
