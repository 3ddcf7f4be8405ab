// The group client and its workflows (activation, delta, full sync) against
// scripted in-memory servers.
#include <jwt.h>

#include <condition_variable>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/helpers/Mirl.h"
#include "platform/kernix/ThreadPool.h"
#include "platform/kernix/Time.h"
#include "platform/kernix/Stress.h"
#include "shared/StateExecutor.h"
#include "shared/StressRegisterer.h"
#include "wireclient/TavActivateGroupStateContext.h"
#include "wireclient/TavWireProtocolClientImpl.h"
#include "wireclient/TwpcErrorInject.h"
#include "wireclient/ZeroExtentBuffer.h"
#include "wireclient/test/FakeWireServer.h"
#include "wireclient/test/TestSupport.h"
#include "tests/support/TavTestSupport.h"

using Kernix::Ref;

namespace {

// The port is only a lookup key: MemoryStream holds a map from port to FakeWireServer, so nothing
// listens on it.
constexpr uint16_t kServer = 9100;
constexpr const char* kKey = "broker-signing-secret-for-tests-0123456789";

// Runs the library's initialisation from a constructor so that a function-local static can trigger
// it. Both the fixture and ZeroExtentTest have such a static, so one process may initialise twice.
struct Init {
   Init() { TavWireProtocolClient_Initialize(); }
};

// Builds an HS256 token signed with kKey. The audience claim is what the tests later expect to see
// as the server certificate, and the issuer claim names the broker for the key lookup. A null
// issuer leaves that claim out altogether, which is a case of its own in the lookup test.
std::string Token(const char* audience, const char* issuer = nullptr)
{
   jwt_t* jwt = nullptr;
   jwt_new(&jwt);
   jwt_add_grant(jwt, "aud", audience);
   if (issuer != nullptr) {
      jwt_add_grant(jwt, "iss", issuer);
   }
   jwt_set_alg(jwt, JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(kKey), static_cast<int>(std::strlen(kKey)));
   char* enc = jwt_encode_str(jwt);
   // The text is copied first because the encoded string is a separate heap allocation that is
   // freed on the next line.
   std::string out(enc);
   free(enc);
   jwt_free(jwt);
   return out;
}

// A broker reply naming servers on the given ports, each with a token record.
std::vector<uint8_t> BrokerReply(const std::vector<std::pair<uint16_t, std::string>>& servers, uint32_t type = 1)
{
   TavWireFindServerResponse head{};
   // The reply is laid out as the head, then all endpoints, then all security records. The count
   // covers both lists, as each server adds one entry to each.
   head.endpointCount = static_cast<uint32_t>(servers.size());
   std::vector<uint8_t> out = Bytes(head);
   for (auto& [port, token] : servers) {
      TavWireBrokerEndpoint ep{};
      ep.port = port;
      ep.addressType = 0;
      // Bytes 1 and 2 stay zero from the value initialisation, which gives 127.0.0.1.
      ep.address[0] = 127;
      ep.address[3] = 1;
      auto b = Bytes(ep);
      out.insert(out.end(), b.begin(), b.end());
   }
   // A second pass over the same list, so that record i belongs to endpoint i. A record names no
   // endpoint, and position is all that ties them together.
   for (auto& [port, token] : servers) {
      TavWireSecurityRecord rec{};
      rec.securityType = type;
      // The length includes the terminating zero pushed below: token "a" gives a length of 2.
      rec.dataLength = static_cast<uint32_t>(token.size() + 1);
      auto b = Bytes(rec);
      out.insert(out.end(), b.begin(), b.end());
      out.insert(out.end(), token.begin(), token.end());
      out.push_back(0);
   }
   return out;
}

class WorkflowTest : public ::testing::Test {
protected:
   // The function-local static keeps the initialisation to one run for this suite, however many
   // tests it has.
   static void SetUpTestSuite() { static Init init; }
   void SetUp() override
   {
      // Against the local sizes below, disk-a is equal on both sides and disk-b has 1 MiB here but
      // 2 MiB locally. A plain activation therefore has exactly one disk to extend.
      server.serverDisks = {{"disk-a", 0, 1 << 20}, {"disk-b", 0, 1 << 20}};
      disks.resize(2);
      disks[0].diskId = "disk-a";
      disks[0].localSizeBytes = 1 << 20;
      disks[1].diskId = "disk-b";
      disks[1].localSizeBytes = 2 << 20;
   }
   // Each call replaces `stream`, which drops the fixture's reference to the previous one. After a
   // second call, checks on `stream` concern the newest client only.
   Ref<TavWireProtocolClient> MakeClient(std::map<uint16_t, FakeWireServer*> servers, bool compression = false)
   {
      stream = new MemoryStream(std::move(servers));
      TavWireType::WireProtocolClientConfig cfg;
      TavWireType::GroupConfig group{"group-1", compression};
      Ref<TavWireProtocolClient> client;
      // This has to be the non-fatal form: a fatal assertion returns without a value, which a
      // function returning a Ref cannot do.
      EXPECT_OK(TavWireProtocolClient::Create(stream.get(), cfg, group, client));
      return client;
   }
   Ref<TavWireProtocolClient::ActivateGroupSpec> Spec(uint16_t port, bool broker = false, std::string_view token = {})
   {
      Ref<TavWireProtocolClient::ActivateGroupSpec> spec(new TavWireProtocolClient::ActivateGroupSpec());
      spec->serverAddress = "127.0.0.1";
      spec->serverPort = port;
      spec->isBroker = broker;
      spec->securityToken = token;
      // The spec points at the fixture's own vector, so sizes learned from the server show up in
      // `disks` and the vector must stay in place while an activation runs.
      spec->disks = &disks;
      return spec;
   }
   // Both halves of an activation.
   void Activate(TavWireProtocolClient* client, uint16_t port = kServer)
   {
      auto spec = Spec(port);
      Done begin;
      client->BeginActivateGroup(spec.get(), begin.Fn());
      ASSERT_OK(begin.Wait());
      Done complete;
      client->CompleteActivateGroup(complete.Fn());
      ASSERT_OK(complete.Wait());
   }

   // Declared before `stream` so that it is destroyed after it: the stream keeps a raw pointer to
   // the server.
   FakeWireServer server;
   Ref<MemoryStream> stream;
   std::vector<TavWireType::TavWireProtocolClientDisk> disks;
};

} // namespace

TEST_F(WorkflowTest, DirectActivationSendsSessionExtendAndGeneration)
{
   auto client = MakeClient({{kServer, &server}});
   Activate(client.get());
   // The whole list is compared, so this checks the order as well as the absence of extra
   // commands. There is one EXTEND_DISK because only disk-b differs in size.
   EXPECT_EQ(server.Codes(), (std::vector<uint32_t>{TAV_WIRE_PROTOCOL_INIT_SESSION, TAV_WIRE_PROTOCOL_EXTEND_DISK,
                                                    TAV_WIRE_PROTOCOL_UPDATE_GENERATION}));
   // This is the size the server listed, not the 2 MiB that disk-b was extended to.
   EXPECT_EQ(disks[1].remoteSizeBytes, 1u << 20);
   auto impl = static_cast<TavWireProtocolClientImpl*>(client.get());
   EXPECT_EQ(impl->GetActivationState(), TavWireProtocolClientImpl::kActivated);

   // Equal sizes: no EXTEND_DISK.
   FakeWireServer s2;
   s2.serverDisks = {{"disk-a", 0, 1 << 20}, {"disk-b", 0, 2 << 20}};
   auto c2 = MakeClient({{kServer, &s2}});
   Activate(c2.get());
   EXPECT_EQ(s2.Count(TAV_WIRE_PROTOCOL_EXTEND_DISK), 0u);

   Done d1, d2;
   client->DeactivateGroup(d1.Fn());
   EXPECT_OK(d1.Wait());
   // The first deactivation ended the activated state, so a repeat is an error and not a silent
   // success.
   client->DeactivateGroup(d2.Fn());
   EXPECT_TRUE(HasComment(d2.Wait(), "Group not activated"));
}

TEST_F(WorkflowTest, ClientRefusals)
{
   // A stream without servers is enough, since creating a client is expected to work before any
   // connection is made.
   Ref<MemoryStream> st(new MemoryStream({}));
   TavWireType::WireProtocolClientConfig cfg;
   Ref<TavWireProtocolClient> out;
   // The two lengths just outside the accepted range of 1 to 63 characters; the 63-character id
   // below is the upper bound that passes.
   for (std::string id : {std::string(), std::string(64, 'g')}) {
      TavError err = TavWireProtocolClient::Create(st.get(), cfg, {id, false}, out);
      EXPECT_TRUE(HasComment(err, "Invalid groupId"));
      // A refused creation must leave the output reference empty, so that a caller cannot go on
      // with a half-made client.
      EXPECT_FALSE(out);
   }
   EXPECT_OK(TavWireProtocolClient::Create(st.get(), cfg, {std::string(63, 'g'), false}, out));

   auto client = MakeClient({{kServer, &server}});
   Done tokenNoBroker, badAddr, noActivation, notActive;
   // The temporary Ref dies at the end of this statement, possibly before the completion comes, so
   // the test itself does not keep the spec alive for the client.
   client->BeginActivateGroup(Spec(kServer, false, "tok").get(), tokenNoBroker.Fn());
   EXPECT_TRUE(HasComment(tokenNoBroker.Wait(), "Security unsupported for non-broker connections"));
   auto bad = Spec(kServer);
   // A host name is refused: the address must be a numeric one, and the error repeats the text
   // that failed to parse.
   bad->serverAddress = "replica.example";
   client->BeginActivateGroup(bad.get(), badAddr.Fn());
   EXPECT_TRUE(HasComment(badAddr.Wait(), "ActivateGroup failed to parse address replica.example"));
   client->CompleteActivateGroup(noActivation.Fn());
   EXPECT_TRUE(HasComment(noActivation.Wait(), "No activation in progress"));
   // Even an immediate refusal is reported from another thread and not from inside the call, so a
   // caller may hold a lock that its completion also takes. Thread() reads the first entry and is
   // valid only after Wait().
   EXPECT_NE(noActivation.Thread(), std::this_thread::get_id());
   client->DeactivateGroup(notActive.Fn());
   EXPECT_TRUE(HasComment(notActive.Wait(), "Group not activated"));

   // A failed first half closes its connection and leaves state 6; a second
   // activation is refused until a deactivation.
   server.failCommand[TAV_WIRE_PROTOCOL_INIT_SESSION] = 7;
   auto spec = Spec(kServer);
   Done failed, again, deact;
   client->BeginActivateGroup(spec.get(), failed.Fn());
   TavError err = failed.Wait();
   // The error gathers a comment at each level: first the step that failed, then the workflow
   // around it.
   EXPECT_TRUE(HasComment(err, "On processing result for send init session."));
   EXPECT_TRUE(HasComment(err, "BeginActivateGroup failed."));
   client->BeginActivateGroup(spec.get(), again.Fn());
   EXPECT_TRUE(HasComment(again.Wait(), "ActivateGroup activation already in progress"));
   // The deactivation reports an error because the failed first half already closed the
   // connection, yet it still does its work: the state is back to 0 below, and a new activation
   // could begin.
   client->DeactivateGroup(deact.Fn());
   EXPECT_TRUE(HasComment(deact.Wait(), "Disconnect has no connection"));
   EXPECT_EQ(static_cast<TavWireProtocolClientImpl*>(client.get())->GetActivationState(), 0u);
}

// The broker names three servers, tried in the order of its reply: 9201 refuses the connection,
// 9202 rejects the handshake and 9203 works. One bad replica must not fail the activation while
// another remains.
TEST_F(WorkflowTest, BrokerSkipsFailingServersAndUsesVerifiedCertificate)
{
   FakeWireServer broker, refuses, badHandshake, good;
   broker.versionWord = TavWire::kVersionWord;
   refuses.refuseConnect = true;
   badHandshake.handshakeResult = 3;
   good.serverDisks = {{"disk-a", 0, 1 << 20}, {"disk-b", 0, 2 << 20}};
   broker.brokerReply = BrokerReply({{9201, Token("cert-1")}, {9202, Token("cert-2")}, {9203, Token("cert-3")}});
   auto client = MakeClient({{9200, &broker}, {9201, &refuses}, {9202, &badHandshake}, {9203, &good}});
   std::string token = "caller-token";
   // The key is set through a free function and not on a client, so it applies beyond this client
   // and is replaced at the end of the test.
   TavWireProtocolClient_SetBrokerTokenKey(kKey, std::strlen(kKey));
   auto spec = Spec(9200, true, token);
   Done begin;
   client->BeginActivateGroup(spec.get(), begin.Fn());
   ASSERT_OK(begin.Wait());
   // The broker connection serves only to find servers; login and session go to the server that
   // was chosen.
   EXPECT_EQ(broker.Codes(), (std::vector<uint32_t>{TAV_WIRE_PROTOCOL_FIND_SERVER}));
   EXPECT_EQ(good.Codes(), (std::vector<uint32_t>{TAV_WIRE_PROTOCOL_LOGIN, TAV_WIRE_PROTOCOL_INIT_SESSION}));
   // The certificate comes from the audience of the token paired with the third endpoint, which
   // shows that skipping two servers also skipped their tokens.
   EXPECT_EQ(good.lastCertificate, "cert-3");
   auto login = good.Requests()[0];
   // The token starts 64 bytes into the login body. Building the string from a pointer relies on a
   // terminating zero in the body.
   EXPECT_EQ(std::string(reinterpret_cast<const char*>(login.body.data() + 64)), Token("cert-3"));

   // A token that does not verify is never used.
   FakeWireServer broker2, target;
   std::string forged = Token("evil-cert");
   // Changes the last character of the signature, to a different one in either case: a final A
   // becomes B, anything else becomes A. Header and claims stay readable, so only verification can
   // reject the token.
   forged.back() = forged.back() == 'A' ? 'B' : 'A';
   broker2.brokerReply = BrokerReply({{9301, forged}});
   auto c2 = MakeClient({{9300, &broker2}, {9301, &target}});
   auto spec2 = Spec(9300, true, token);
   Done b2;
   c2->BeginActivateGroup(spec2.get(), b2.Fn());
   TavError err = b2.Wait();
   EXPECT_TRUE(HasComment(err, "Could not decode JWT")) << err.Summarize();
   // The target would accept a connection, so an empty request list means that the refusal came
   // from the token and not from the server.
   EXPECT_TRUE(target.Requests().empty());
   // Takes kKey out again so that it does not stay in force for tests that run later in this
   // process.
   TavWireProtocolClient_SetBrokerTokenKey("", 0);
}

// With a lookup installed the key is the one of the token's own broker: a
// token of another broker, or of none, is never used.
TEST_F(WorkflowTest, BrokerKeyLookupVerifiesEachTokenWithItsBrokersKey)
{
   // A destructor does the reset so that it also happens when an ASSERT returns early; otherwise
   // later tests would call a lambda that refers to this test's locals.
   struct Restore {
      ~Restore() { TavWireProtocolClient_SetBrokerTokenKeyLookup({}); }
   } restore;
   std::vector<std::string> asked;
   // Returning false says that no key is known for this broker, which rules the token out. The
   // lambda also records who was asked, so that the test can tell a refused lookup from one that
   // never took place.
   TavWireProtocolClient_SetBrokerTokenKeyLookup([&asked](const std::string& broker, std::string& key) {
      asked.push_back(broker);
      if (broker != "broker-a") {
         return false;
      }
      key = kKey;
      return true;
   });
   FakeWireServer broker, unknown, unnamed, good;
   broker.versionWord = TavWire::kVersionWord;
   good.serverDisks = {{"disk-a", 0, 1 << 20}};
   // In order: an issuer the lookup does not know, no issuer at all, and the one it knows. All
   // three are signed with the same key, so the signature alone would let each of them pass.
   broker.brokerReply =
      BrokerReply({{9401, Token("cert-x", "broker-b")}, {9402, Token("cert-y")}, {9403, Token("cert-a", "broker-a")}});
   auto client = MakeClient({{9400, &broker}, {9401, &unknown}, {9402, &unnamed}, {9403, &good}});
   auto spec = Spec(9400, true, "caller-token");
   Done begin;
   client->BeginActivateGroup(spec.get(), begin.Fn());
   ASSERT_OK(begin.Wait());
   EXPECT_TRUE(unknown.Requests().empty());
   EXPECT_TRUE(unnamed.Requests().empty());
   EXPECT_EQ(good.lastCertificate, "cert-a");
   // There are two entries for three tokens: the token without an issuer is refused before the
   // lookup is asked.
   EXPECT_EQ(asked, (std::vector<std::string>{"broker-b", "broker-a"}));
}

// An address given as a broker may be a replication server itself. Its refusal of FIND_SERVER is
// not taken as a failure; the workflow goes on to the session with the server it already has.
TEST_F(WorkflowTest, BrokerThatIsAServerCarriesOn)
{
   server.versionWord = TavWire::kVersionWord; // no broker reply: answers 14
   server.serverDisks = {{"disk-a", 0, 1 << 20}, {"disk-b", 0, 2 << 20}};
   auto client = MakeClient({{kServer, &server}});
   auto spec = Spec(kServer, true);
   Done begin;
   client->BeginActivateGroup(spec.get(), begin.Fn());
   ASSERT_OK(begin.Wait());
   EXPECT_EQ(server.Codes(), (std::vector<uint32_t>{TAV_WIRE_PROTOCOL_FIND_SERVER, TAV_WIRE_PROTOCOL_INIT_SESSION}));
   // One connect in total: INIT_SESSION travels on the connection that carried FIND_SERVER, with
   // no reconnect in between.
   EXPECT_EQ(stream->connectedPorts.size(), 1u);
}

// Feeds replies straight to the parser, without a client or stream. A reply must be used up
// exactly: a missing byte and a surplus byte are both errors, while a reply that names no servers
// is valid.
TEST(BrokerReplyTest, ParsingRules)
{
   Ref<ActivateGroupSpecInt> spec(new ActivateGroupSpecInt());
   spec->isBroker = true;
   spec->securityToken = "t";
   struct Case {
      std::vector<uint8_t> reply;
      bool ok;
      size_t found;
   };
   auto two = BrokerReply({{1, "a"}, {2, "b"}});
   // Record types 0 then 1: with a token only the second is stored.
   auto mixed = two;
   uint32_t zero = 0;
   // Offset 88 skips the 40-byte head and 48 bytes for the two endpoints, and so lands on the type
   // field of the first security record.
   std::memcpy(mixed.data() + 40 + 48, &zero, 4);
   auto empty = BrokerReply({});
   auto shortReply = empty;
   shortReply.pop_back();
   auto longReply = empty;
   longReply.push_back(0);
   // Cuts off the zero that ends token "b": its record promises 2 bytes and only 1 is left.
   auto truncated = two;
   truncated.pop_back();
   Case cases[] = {
      {mixed, true, 1}, {empty, true, 0}, {shortReply, false, 0}, {longReply, false, 0}, {truncated, false, 0}};
   // Each case gets a new context, because the buffer and the list of found servers belong to it
   // and would carry over.
   for (auto& c : cases) {
      Ref<TavActivateGroupStateContext> ctx(new TavActivateGroupStateContext(spec.get(), "g"));
      // The buffer has exactly the length of the reply, so the parser's limit is the end of the
      // data and the short cases are really short.
      uint8_t* p = ctx->AllocateBrokerBuffer(c.reply.size());
      std::memcpy(p, c.reply.data(), c.reply.size());
      TavError err = ctx->ParseBrokerBuffer();
      EXPECT_EQ(err.IsSuccess(), c.ok) << err.Summarize();
      // A failed parse also has to leave nothing behind: the truncated reply holds one complete
      // record, yet no server is counted.
      EXPECT_EQ(ctx->FoundCount(), c.found);
      EXPECT_FALSE(ctx->ConnectionIsBroker());
   }
}

namespace {

// A delta delegate: sends each disk one update (or fails the named disk).
class TestDeltaDelegate : public TavWireProtocolClient::DeltaSyncDelegate {
public:
   std::string failDisk;
   std::vector<uint8_t> data = std::vector<uint8_t>(4096, 0x5a);
   std::atomic<int> filePhases{0};
   bool neverComplete = false;
   // A raw pointer with a reference taken by hand in UpdatePhaseBegin; the test gives it back with
   // DecRef once it has made the late call.
   TavWireProtocolClient::SyncInterface* held = nullptr;
   std::function<void(TavError, TavWireType::QuiesceType)> late;

   void FilePhaseBegin(TavWireProtocolClient::FileInterface* files, TavWireProtocolClient::Completion done) override
   {
      ++filePhases;
      Ref<TavWireType::TavDigest> digest(new TavWireProtoDigestImpl());
      // The digest must cover the same 100 bytes that the update below sends as region {0, 100}.
      digest->Update(data.data(), 100);
      digest->Finalize();
      // `data` is a member, so the bytes outlive this call while the send is under way. The
      // delta's own completion is passed on directly, which ends the file phase with the result of
      // the send.
      files->SendFileUpdate(TavWireType::kFileQcf, "vm.qcf", digest.get(), {0, 100}, true, data.data(), done);
   }
   void UpdatePhaseBegin(TavWireProtocolClient::SyncInterface* disk,
                         std::function<void(TavError, TavWireType::QuiesceType)> done) override
   {
      std::string id = disk->GetDiskId();
      // Cancels the disk but does not call its completion, so the delta can finish only through
      // the executor's cancel timeout.
      if (neverComplete && id == "disk-b") {
         held = disk;
         // The reference and the completion are stored before Cancel, since the delta may report,
         // and the test thread read both, as soon as the cancellation is under way.
         disk->IncRef();
         late = done;
         disk->Cancel(TavError::New().Comment("cancelled by test"));
         return;
      }
      if (id == failDisk) {
         // Ends this disk's phase before any update is sent; the other disks go on.
         done(TavError::New().Comment("source read failed"), TavWireType::kQuiesceNone);
         return;
      }
      // The completion holds this reference, so the sync interface lives until the update is
      // answered even though this function has returned.
      Ref<TavWireProtocolClient::SyncInterface> keep(disk);
      // The offset 8192 refers to the disk and not to the buffer, whose 4096 bytes are sent from
      // the start. The snapshot test expects the same 4096 as the bytes transferred.
      disk->SendUpdate({8192, 4096}, data.data(), nullptr,
                       [keep, done](TavError e) { done(e, TavWireType::kQuiesceApplication); });
   }
};

} // namespace

// One failing disk fails the delta as a whole but does not stop the others from being snapshotted,
// so the server can hold new snapshots for part of the group after an error.
TEST_F(WorkflowTest, DeltaSnapshotsEveryDiskThatSucceeded)
{
   server.serverDisks = {{"disk-a", 0, 1 << 20}, {"disk-b", 0, 2 << 20}};
   auto client = MakeClient({{kServer, &server}});
   Activate(client.get());
   std::vector<TavWireType::Disk> instDisks(3);
   instDisks[0].diskId = "disk-a";
   instDisks[1].diskId = "disk-b";
   // disk-c is in neither the server's list nor the group's activation list, and the delta still
   // copies and snapshots it.
   instDisks[2].diskId = "disk-c";
   Ref<TestDeltaDelegate> delegate(new TestDeltaDelegate());
   delegate->failDisk = "disk-b";
   Ref<TavWireProtocolClient::DeltaSyncSpec> spec(new TavWireProtocolClient::DeltaSyncSpec());
   spec->instanceLabel = "inst-7";
   spec->instanceSequence = 7;
   spec->numFilesToReceive = 1;
   spec->disks = &instDisks;
   spec->delegate = delegate;
   Done done;
   client->StartDelta(spec.get(), done.Fn());
   TavError err = done.Wait();
   EXPECT_TRUE(HasComment(err, "On copying disk disk-b for instance inst-7 (seq: 7)")) << err.Summarize();
   // The file phase runs once for the delta, not once for each of the three disks.
   EXPECT_EQ(delegate->filePhases.load(), 1);
   EXPECT_EQ(server.Count(TAV_WIRE_PROTOCOL_REPLICA_START), 1u);
   EXPECT_EQ(server.Count(TAV_WIRE_PROTOCOL_TRANSFER_FILE_WITH_CHECKSUM), 1u);
   std::vector<std::string> snapped;
   for (auto& r : server.Requests()) {
      if (r.code() == TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT) {
         TavWireReplicaSnapshotRequest s;
         // Copied into a struct because the body is a plain byte vector and gives no alignment
         // guarantee.
         std::memcpy(&s, r.body.data(), sizeof(s));
         snapped.push_back(TavWire::FieldText(s.diskId, 64));
         // The unary plus makes a temporary value, as EXPECT_EQ takes its arguments by reference
         // and a field of a packed wire struct may not allow that.
         EXPECT_EQ(+s.bytesTransferred, 4096u);
         EXPECT_EQ(s.quiescedType, 2u);
      }
   }
   // Sorted first, because the order in which the disks finish is not part of what is tested.
   std::sort(snapped.begin(), snapped.end());
   EXPECT_EQ(snapped, (std::vector<std::string>{"disk-a", "disk-c"}));
}

TEST_F(WorkflowTest, CancelledDeltaReportsOnTimeoutAndSendsNoLateSnapshot)
{
   // Shortened to 0.2 seconds, in microseconds, because the delta below ends only by this timeout.
   // The setting is not tied to a client, so the test sets 60 seconds at the end.
   SetStateExecutorCancelTimeoutUs(200000);
   auto client = MakeClient({{kServer, &server}});
   Activate(client.get());
   std::vector<TavWireType::Disk> instDisks(2);
   instDisks[0].diskId = "disk-a";
   instDisks[1].diskId = "disk-b";
   Ref<TestDeltaDelegate> delegate(new TestDeltaDelegate());
   delegate->neverComplete = true;
   Ref<TavWireProtocolClient::DeltaSyncSpec> spec(new TavWireProtocolClient::DeltaSyncSpec());
   spec->instanceLabel = "inst-8";
   spec->disks = &instDisks;
   spec->delegate = delegate;
   Done done;
   client->StartDelta(spec.get(), done.Fn());
   TavError err = done.Wait();
   EXPECT_TRUE(HasComment(err, "cancelled by test")) << err.Summarize();
   size_t snapshots = server.Count(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT);
   // Only disk-a can have been snapshotted by now: disk-b was cancelled and its completion has not
   // been called.
   EXPECT_LE(snapshots, 1u);
   // The held disk finishes after the delta has reported: no snapshot may
   // follow. A later command shows that nothing was queued before it.
   ASSERT_TRUE(delegate->late);
   // Reports success on purpose: with an error here, a missing snapshot would prove nothing about
   // the delta having ended.
   delegate->late(TavError::NONE, TavWireType::kQuiesceNone);
   Ref<TavWireProtocolClient::GetServerStateResponse> state(new TavWireProtocolClient::GetServerStateResponse());
   Done probe;
   client->GetServerState({"disk-a"}, state, probe.Fn());
   EXPECT_OK(probe.Wait());
   // Compared with the count taken before the late call, as disk-a may or may not have got its
   // snapshot in time.
   EXPECT_EQ(server.Count(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT), snapshots);
   EXPECT_EQ(server.Codes().back(), TAV_WIRE_PROTOCOL_GET_SERVER_STATE);
   EXPECT_EQ(state->state1, 0xFFFFFFFFu);
   EXPECT_TRUE(state->disks.empty());
   SetStateExecutorCancelTimeoutUs(60ull * 1000 * 1000);
   // Balances the IncRef made in UpdatePhaseBegin, and comes after the late call, which still
   // belongs to that disk.
   if (delegate->held) {
      delegate->held->DecRef();
   }
}

namespace {

// The bit vectors of a test's full-sync delegates: plain allocations.
class BitmapsDelegate : public TavWireProtocolClient::FullSyncDelegate {
public:
   TavError CreateBitmap(uint32_t bits, TavShared::MirlVectorPtr& out) override
   {
      out.reset(Mirl_Alloc(bits));
      return TavError::NONE;
   }
   void DestroyBitmap(TavShared::MirlVectorPtr& bitmap) override { bitmap.reset(); }
};

// A full-sync delegate over an in-memory source disk: sends every chunk
// whose digest differs, as data or as zeroes.
class TestFullSyncDelegate : public BitmapsDelegate {
public:
   explicit TestFullSyncDelegate(std::vector<uint8_t> source, uint32_t chunk)
      : src(std::move(source)),
        chunkSize(chunk)
   {}

   // Reports a chunk as allocated when it has any nonzero byte, so a chunk full of zeros counts as
   // absent on the source. The answer comes from a pool thread and not from inside the call.
   void QueryAllocation(TavWireType::Region region, uint32_t chunk,
                        std::function<void(TavError, TavShared::MirlVectorPtr)> done) override
   {
      // Rounds up so that a partial last chunk gets a bit: a region of 1000 bytes with 131072-byte
      // chunks gives (1000 + 131071) / 131072 = 1.
      uint64_t n = (region.length + chunk - 1) / chunk;
      TavShared::MirlVectorPtr bits(Mirl_Alloc(n));
      for (uint64_t i = 0; i < n; ++i) {
         uint64_t start = region.offset + i * chunk;
         // The end is limited to the source size, because the last chunk may reach past it.
         for (uint64_t k = start; k < std::min<uint64_t>(start + chunk, src.size()); ++k) {
            if (src[k] != 0) {
               Mirl_Set(bits.get(), i);
               break;
            }
         }
      }
      int now = ++running;
      int seen = maxRunning.load();
      // Raises the maximum without a lock. A failed exchange reloads `seen`, and the loop stops
      // once another thread has stored a value at least as large.
      while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {}
      // The bit vector travels as a raw pointer and is wrapped again inside the job, because the
      // owning pointer cannot be copied along with a queued function.
      Kernix::System::GetThreadPool()->Queue([done, b = bits.release(), this]() mutable {
         // Counted down before `done` is called, since `done` may lead to the query of the next
         // region; the other order could show one region too many.
         --running;
         done(TavError::NONE, TavShared::MirlVectorPtr(b));
      });
   }
   // Compares each chunk that either side holds, sends those that differ, and ends the window once
   // every send has succeeded. Sending is asynchronous, so the window usually ends from a
   // completion after this function has returned.
   void RegionStart(TavWireProtocolClient::SyncInterface* sender,
                    TavWireProtocolClient::FullSyncRegion* region) override
   {
      // The completions below keep these references, so the sender and the window outlive this
      // call.
      Ref<TavWireProtocolClient::SyncInterface> keep(sender);
      Ref<TavWireProtocolClient::FullSyncRegion> r(region);
      TavWireType::Region w = region->GetRegion();
      std::vector<TavWireType::Region> toSend;
      std::vector<bool> isData;
      for (uint64_t i = 0; i * chunkSize < w.length; ++i) {
         if (!Mirl_Test(region->GetExtents(), i)) {
            continue;
         }
         // The last chunk is cut to the window: with 1000 bytes left and 131072-byte chunks, the
         // length is 1000.
         TavWireType::Region c{w.offset + i * chunkSize, std::min<uint64_t>(chunkSize, w.length - i * chunkSize)};
         bool local = Mirl_Test(region->GetLocalExtents(), i);
         // Null stands for a chunk that only the replica holds. If it differs, it is overwritten
         // with zeroes and not with data.
         const uint8_t* data = local ? src.data() + c.offset : nullptr;
         if (!region->CompareChecksum(c, data)) {
            toSend.push_back(c);
            isData.push_back(local);
         }
      }
      // With nothing to send no completion will ever come, so the window must be ended here or the
      // sync would wait for it forever.
      if (toSend.empty()) {
         sender->EndRegion(region);
         return;
      }
      // Starts at the full count before the first send: a completion may arrive while the loop is
      // still sending, and counting up along the way could reach the end too early.
      auto left = std::make_shared<std::atomic<size_t>>(toSend.size());
      for (size_t i = 0; i < toSend.size(); ++i) {
         ++sentChunks;
         auto finish = [keep, r, left](TavError e) {
            if (e) {
               // A failed send cancels and does not count down, so the counter never reaches zero
               // and a window with an error is never also ended as copied.
               keep->Cancel(e);
            } else if (--*left == 0) {
               keep->EndRegion(r.get());
            }
         };
         if (isData[i]) {
            sender->SendUpdate(toSend[i], src.data() + toSend[i].offset, nullptr, finish);
         } else {
            sender->SendZeroes(toSend[i], nullptr, finish);
         }
      }
   }
   void Complete(TavError err) override
   {
      // Stored before the completion is signalled, as that wakes the waiting test.
      result = err;
      done.Fn()(err);
   }

   std::vector<uint8_t> src;
   uint32_t chunkSize;
   std::atomic<int> running{0};
   std::atomic<int> maxRunning{0};
   std::atomic<int> sentChunks{0};
   TavError result;
   Done done;
};

} // namespace

TEST_F(WorkflowTest, FullSyncMakesReplicaEqualSource)
{
   const uint32_t chunk = 131072;
   // Five regions of four chunks and a sixth of 1000 bytes, so that the disk ends in a partial
   // region, window and chunk.
   std::vector<uint8_t> src(5 * 4 * chunk + 1000, 0);
   // The step is far below the chunk size, so every full chunk gets nonzero bytes. The value is in
   // 1 to 255 and never zero: i = 7919 gives 14 + 1 = 15.
   for (size_t i = 0; i < src.size(); i += 7919) {
      src[i] = static_cast<uint8_t>(i % 255 + 1);
   }
   std::fill(src.begin() + 2 * 4 * chunk, src.begin() + 3 * 4 * chunk, 0); // region 3 empty on the source
   auto client = MakeClient({{kServer, &server}}, true);
   Activate(client.get());
   // The replica holds stale data where the source is empty, and one chunk
   // that already matches.
   auto& replica = server.content["disk-a"];
   replica.assign(src.size(), 0);
   std::copy(src.begin(), src.begin() + chunk, replica.begin());
   // A single stale byte in the region that is empty on the source: it has to disappear although
   // the source has no data there to send.
   replica[2 * 4 * chunk + 5] = 9;

   Ref<TestFullSyncDelegate> delegate(new TestFullSyncDelegate(src, chunk));
   Ref<TavWireProtocolClient::FullSyncSpec> spec(new TavWireProtocolClient::FullSyncSpec());
   spec->groupId = "group-1";
   spec->disk.diskId = "disk-a";
   spec->disk.localSizeBytes = src.size();
   spec->delegate = delegate;
   spec->regionSize = 4 * chunk;
   spec->checksumRegionSize = 2 * chunk;
   spec->chunkSize = chunk;
   spec->maxRegions = 2;
   client->StartFullSync(spec.get());
   TavError err = delegate->done.Wait();
   ASSERT_OK(err);
   // The server keeps only what was written and reads zeros beyond that, so both vectors are
   // brought to one length before the comparison.
   replica.resize(src.size());
   EXPECT_TRUE(replica == src);
   // At most one allocation query is open for each region in progress, so the limit of two regions
   // also bounds the queries.
   EXPECT_LE(delegate->maxRunning.load(), 2);
   EXPECT_GT(server.compressedUpdates.load(), 0);
   EXPECT_EQ(server.Count(TAV_WIRE_PROTOCOL_FULL_SYNC_START), 1u);
   EXPECT_EQ(server.Count(TAV_WIRE_PROTOCOL_FULL_SYNC_COMPLETE), 1u);
   // One query for each region: five full ones and the 1000-byte rest.
   EXPECT_EQ(server.Count(TAV_WIRE_PROTOCOL_REPLICA_GET_ALLOCATED), 6u);
   auto impl = static_cast<TavWireProtocolClientImpl*>(client.get());
   // Completion is reported before the client has necessarily let go of the sync, so this polls
   // for about half a second instead of checking once.
   for (int i = 0; i < 100 && impl->FullSyncsHeld() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   EXPECT_EQ(impl->FullSyncsHeld(), 0u);
   // The first chunk matched and was not sent again.
   EXPECT_LT(delegate->sentChunks.load(), 21);
}

// Chunks neither side holds are neither digested nor sent: a window of which
// the replica holds nothing asks the server for no digests, and a window is
// cut to the chunks from the first to the last one either side holds.
TEST_F(WorkflowTest, FullSyncDigestsOnlyWhatEitherSideHolds)
{
   const uint32_t chunk = 4096;
   std::vector<uint8_t> src(16 * chunk, 0);
   auto fill = [&](std::vector<uint8_t>& disk, size_t c, uint8_t v) {
      std::fill(disk.begin() + c * chunk, disk.begin() + (c + 1) * chunk, v);
   };
   fill(src, 2, 1); // first window: the replica holds nothing
   fill(src, 4, 2);
   fill(src, 10, 3); // second window: chunk 10 already matches, chunk 13 is stale
   auto client = MakeClient({{kServer, &server}});
   Activate(client.get());
   auto& replica = server.content["disk-a"];
   replica.assign(src.size(), 0);
   fill(replica, 10, 3);
   fill(replica, 13, 9);

   Ref<TestFullSyncDelegate> delegate(new TestFullSyncDelegate(src, chunk));
   Ref<TavWireProtocolClient::FullSyncSpec> spec(new TavWireProtocolClient::FullSyncSpec());
   spec->groupId = "group-1";
   spec->disk.diskId = "disk-a";
   spec->disk.localSizeBytes = src.size();
   spec->delegate = delegate;
   // One region with two windows of eight chunks: chunks 0 to 7 and 8 to 15.
   spec->regionSize = 16 * chunk;
   spec->checksumRegionSize = 8 * chunk;
   spec->chunkSize = chunk;
   spec->maxRegions = 1;
   spec->windowsInFlight = 3; // both windows, with their digests, out at once
   client->StartFullSync(spec.get());
   ASSERT_OK(delegate->done.Wait());
   replica.resize(src.size());
   EXPECT_TRUE(replica == src);
   std::vector<std::pair<uint64_t, uint32_t>> asked;
   for (const WireRequest& r : server.Requests()) {
      if (r.code() == TAV_WIRE_PROTOCOL_REPLICA_CHECKSUM) {
         uint64_t off;
         uint32_t n;
         // The window's offset is at byte 64 of the body and its number of chunks at byte 76; both
         // are copied out because the body has no alignment guarantee.
         std::memcpy(&off, r.body.data() + 64, sizeof(off));
         std::memcpy(&n, r.body.data() + 76, sizeof(n));
         asked.emplace_back(off, n);
      }
   }
   // In the second window, chunk 10 is the first and chunk 13 the last that either side holds, so
   // a single request covers 4 chunks from offset 40960. Chunks 11 and 12 are in that span though
   // neither side holds them.
   EXPECT_EQ(asked, (std::vector<std::pair<uint64_t, uint32_t>>{{10 * chunk, 4}}));
   EXPECT_EQ(delegate->sentChunks.load(), 3); // chunks 2 and 4, and zeroes over 13
}

TEST_F(WorkflowTest, FullSyncRefusesBadSpecsAndReportsFailedCopies)
{
   auto client = MakeClient({{kServer, &server}});
   Activate(client.get());
   struct Case {
      uint64_t region, window;
      uint32_t chunk, maxRegions;
   } bad[] = {{0, 1, 512, 1},       {1024, 0, 512, 1},    {1024, 2048, 512, 1},
              {3000, 1024, 512, 1}, {1024, 1024, 512, 0}, {1024, 1024, 0, 1}};
   for (auto& c : bad) {
      Ref<TestFullSyncDelegate> delegate(new TestFullSyncDelegate(std::vector<uint8_t>(4096, 1), 512));
      Ref<TavWireProtocolClient::FullSyncSpec> spec(new TavWireProtocolClient::FullSyncSpec());
      spec->groupId = "group-1";
      spec->disk.diskId = "disk-a";
      spec->disk.localSizeBytes = 4096;
      spec->delegate = delegate;
      spec->regionSize = c.region;
      spec->checksumRegionSize = c.window;
      spec->chunkSize = c.chunk;
      spec->maxRegions = c.maxRegions;
      size_t before = server.Requests().size();
      client->StartFullSync(spec.get());
      TavError err = delegate->done.Wait();
      EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InvalidArgument);
      EXPECT_TRUE(HasComment(err, "While validating FullSyncSpec"));
      // The count is unchanged, so a bad spec is refused before the server hears of the sync at
      // all.
      EXPECT_EQ(server.Requests().size(), before);
   }

   // A failed copy: the delegate hears the error, the server no completion.
   server.failCommand[TAV_WIRE_PROTOCOL_REPLICA_GET_ALLOCATED] = 1;
   Ref<TestFullSyncDelegate> delegate(new TestFullSyncDelegate(std::vector<uint8_t>(8192, 1), 512));
   Ref<TavWireProtocolClient::FullSyncSpec> spec(new TavWireProtocolClient::FullSyncSpec());
   spec->groupId = "group-1";
   spec->disk.diskId = "disk-a";
   spec->disk.localSizeBytes = 8192;
   spec->delegate = delegate;
   spec->regionSize = 2048;
   spec->checksumRegionSize = 1024;
   spec->chunkSize = 512;
   spec->maxRegions = 2;
   client->StartFullSync(spec.get());
   TavError err = delegate->done.Wait();
   EXPECT_TRUE(HasComment(err, "On retrieving remote allocation")) << err.Summarize();
   EXPECT_TRUE(HasComment(err, "While copying disk 'disk-a'"));
   EXPECT_EQ(server.Count(TAV_WIRE_PROTOCOL_FULL_SYNC_COMPLETE), 0u);
   // The disk has 8192 / 2048 = 4 regions, of which two may run at once. Both ask and fail, and
   // the other two are never started.
   EXPECT_EQ(server.Count(TAV_WIRE_PROTOCOL_REPLICA_GET_ALLOCATED), 2u);
}

namespace {

// A full-sync delegate over a source that holds every chunk: it keeps each
// window it is handed, sending nothing, until the test ends it.
class HeldWindowsDelegate : public BitmapsDelegate {
public:
   // Holds references because the test ends windows long after RegionStart has returned.
   struct Held {
      Ref<TavWireProtocolClient::SyncInterface> sender;
      Ref<TavWireProtocolClient::FullSyncRegion> window;
   };

   void QueryAllocation(TavWireType::Region region, uint32_t chunk,
                        std::function<void(TavError, TavShared::MirlVectorPtr)> done) override
   {
      uint64_t n = (region.length + chunk - 1) / chunk;
      TavShared::MirlVectorPtr bits(Mirl_Alloc(n));
      // Every chunk is marked as held, so no window is skipped as empty and each one reaches
      // RegionStart.
      Mirl_SetExtent(bits.get(), 0, n, 1);
      Kernix::System::GetThreadPool()->Queue(
         [done, b = bits.release()]() mutable { done(TavError::NONE, TavShared::MirlVectorPtr(b)); });
   }
   void RegionStart(TavWireProtocolClient::SyncInterface* sender,
                    TavWireProtocolClient::FullSyncRegion* region) override
   {
      std::lock_guard<std::mutex> g(_m);
      _held.push_back(
         {Ref<TavWireProtocolClient::SyncInterface>(sender), Ref<TavWireProtocolClient::FullSyncRegion>(region)});
      _cv.notify_all();
   }
   void Complete(TavError err) override { done.Fn()(err); }

   // Waits until n windows were handed over; false after 10 s.
   bool WaitStarted(size_t n)
   {
      std::unique_lock<std::mutex> g(_m);
      return _cv.wait_for(g, std::chrono::seconds(10), [&] { return _held.size() >= n; });
   }
   size_t Started()
   {
      std::lock_guard<std::mutex> g(_m);
      return _held.size();
   }
   // Returns a copy, so the references stay valid after the lock is released. An index that has
   // not started yet throws, so callers wait with WaitStarted first.
   Held At(size_t i)
   {
      std::lock_guard<std::mutex> g(_m);
      return _held.at(i);
   }
   // Works on a copy and without the lock, because ending a window may hand over the next one, and
   // RegionStart takes the same lock. An error cancels the sender instead of ending the window.
   void End(size_t i, TavError err = TavError::NONE)
   {
      Held h = At(i);
      if (err) {
         h.sender->Cancel(err);
      } else {
         h.sender->EndRegion(h.window.get());
      }
   }

   Done done;

private:
   std::mutex _m;
   std::condition_variable _cv;
   std::vector<Held> _held;
};

// Each window holds two chunks, and the single region makes the order of windows the only thing
// that limits progress besides `windows`.
Ref<TavWireProtocolClient::FullSyncSpec> HeldWindowsSpec(Ref<HeldWindowsDelegate> delegate, uint32_t windows)
{
   Ref<TavWireProtocolClient::FullSyncSpec> spec(new TavWireProtocolClient::FullSyncSpec());
   spec->groupId = "group-1";
   spec->disk.diskId = "disk-a";
   spec->disk.localSizeBytes = 8 * 8192; // one region of eight windows
   spec->delegate = delegate;
   spec->regionSize = 8 * 8192;
   spec->checksumRegionSize = 8192;
   spec->chunkSize = 4096;
   spec->maxRegions = 1;
   spec->windowsInFlight = windows;
   return spec;
}

} // namespace

// A region keeps several windows at the delegate, and a window that ends
// early waits for those before it: the region moves on (and starts more)
// only past a prefix of ended windows.
TEST_F(WorkflowTest, FullSyncKeepsWindowsInFlightAndRetiresThemInOrder)
{
   auto client = MakeClient({{kServer, &server}});
   Activate(client.get());
   Ref<HeldWindowsDelegate> delegate(new HeldWindowsDelegate());
   auto spec = HeldWindowsSpec(delegate, 3);
   client->StartFullSync(spec.get());
   ASSERT_TRUE(delegate->WaitStarted(3));
   // Index and offset agree because windows are handed over in the order of their position on the
   // disk.
   for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(delegate->At(i).window->GetRegion().offset, i * 8192);
   }
   delegate->End(2);
   delegate->End(1);
   // That something does not happen can only be checked by giving it time; a fourth window would
   // be expected to show up within this pause.
   std::this_thread::sleep_for(std::chrono::milliseconds(100));
   EXPECT_EQ(delegate->Started(), 3u); // window 0 still holds the other two
   delegate->End(0);
   // Ending window 0 retires 0, 1 and 2 together, so three places become free at once and windows
   // 3, 4 and 5 start.
   ASSERT_TRUE(delegate->WaitStarted(6));
   for (size_t i = 3; i < 8; ++i) {
      // Waits before each use: windows 6 and 7 start only after earlier ones have ended in this
      // very loop.
      ASSERT_TRUE(delegate->WaitStarted(i + 1));
      EXPECT_EQ(delegate->At(i).window->GetRegion().offset, i * 8192);
      delegate->End(i);
   }
   ASSERT_OK(delegate->done.Wait());
   EXPECT_EQ(delegate->Started(), 8u);
   EXPECT_EQ(server.Count(TAV_WIRE_PROTOCOL_FULL_SYNC_COMPLETE), 1u);
}

// A window that fails in the middle: no window starts after it, the sync
// ends only once the windows already out have ended, and what the region
// counts as copied stops before the failed window although the one after it
// ended well.
TEST_F(WorkflowTest, FullSyncWindowFailingInTheMiddleRetiresNothingAfterIt)
{
   auto client = MakeClient({{kServer, &server}});
   Activate(client.get());
   Ref<HeldWindowsDelegate> delegate(new HeldWindowsDelegate());
   auto spec = HeldWindowsSpec(delegate, 3);
   client->StartFullSync(spec.get());
   ASSERT_TRUE(delegate->WaitStarted(3));
   delegate->End(1, TavError::New().Comment("read of window 1 failed"));
   delegate->End(2);
   delegate->End(1); // a late second end of the failed window changes nothing
   std::this_thread::sleep_for(std::chrono::milliseconds(100));
   EXPECT_EQ(delegate->done.Count(), 0u); // window 0 is still out
   EXPECT_EQ(delegate->Started(), 3u);
   delegate->End(0);
   // The sync can report only now, with window 0 ended and nothing left at the delegate.
   TavError err = delegate->done.Wait();
   EXPECT_TRUE(HasComment(err, "read of window 1 failed")) << err.Summarize();
   // The error names the failed window by its range: window 1 starts at 8192 and is 8192 bytes
   // long.
   EXPECT_TRUE(HasComment(err, "Checksum [off: 8192, len: 8192]")) << err.Summarize();
   // Only window 0 counts as copied. Window 2 ended well, but it lies behind the failed one, so
   // its bytes are not included.
   EXPECT_TRUE(HasComment(err, "Region copied through offset 8192")) << err.Summarize();
   EXPECT_TRUE(HasComment(err, "While copying disk 'disk-a'"));
   EXPECT_EQ(delegate->Started(), 3u);
}

TEST(ErrorInjectTest, Registry)
{
   // An unknown name, a null callback and a callback that returns null all mean the same: nothing
   // is injected and the call succeeds.
   EXPECT_OK(TwpcErrorInject_Call("never-set"));
   TwpcErrorInject_SetCallback("k", nullptr);
   EXPECT_OK(TwpcErrorInject_Call("k"));
   TwpcErrorInject_SetCallback("k", [](const char*) -> void* { return nullptr; });
   EXPECT_OK(TwpcErrorInject_Call("k"));
   // Static so that the lambda below can use it without a capture.
   static void* sErr = nullptr;
   sErr = TwpcErrorInject_CreateError();
   TwpcErrorInject_ErrComment(sErr, "injected failure");
   TwpcErrorInject_SetCallback("k", [](const char*) -> void* { return sErr; });
   // The call does not take over the error: the test still reads its text afterwards and frees it
   // itself.
   TavError err = TwpcErrorInject_Call("k");
   EXPECT_TRUE(HasComment(err, "injected failure"));
   char* text = TwpcErrorInject_GetErrorString(sErr);
   EXPECT_NE(std::string(text).find("injected failure"), std::string::npos);
   TwpcErrorInject_FreeErrorString(text);
   // Both free functions must accept null, so callers need no check of their own.
   TwpcErrorInject_FreeErrorString(nullptr);
   TwpcErrorInject_FreeError(nullptr);
   // The callback is removed before the error it returns is freed, so a later call cannot hand out
   // a dangling pointer.
   TwpcErrorInject_SetCallback("k", nullptr);
   TwpcErrorInject_FreeError(sErr);

   // The options can be found by name only once they have been added here.
   GetStressRegisterer()->AddOptionsToKernix();
   for (const char* name :
        {"stress.stressBeginActivateInitSessionDelay", "stress.stressCompleteActivateDelay",
         "stress.stressBeginActivateStartDelay", "stress.stressDeactivateDelay", "stress.stressGetServerStateDelay"}) {
      Kernix::StressOption* opt = Kernix::GetStressOptionByName(name);
      ASSERT_NE(opt, nullptr) << name;
      EXPECT_EQ(opt->minLevel, 0);
      EXPECT_EQ(opt->maxLevel, 10);
      // Level 0 is the lowest one allowed, so none of these delays is turned up unless someone
      // asks for it.
      EXPECT_EQ(opt->level.load(), 0);
   }
}

TEST(StatsTest, CountersAndCollectors)
{
   Ref<TavReplicationGroupStats> stats(new TavReplicationGroupStats());
   // With no disks the average per disk is 0 and not a division by zero.
   EXPECT_EQ(stats->ResetCounter(TavWireProtocolStats::kKiBPerDisk), 0u);
   stats->AddDiskStatsCollector("a");
   // Adding a disk twice must not count it twice, as the average below is divided by the number of
   // disks.
   stats->AddDiskStatsCollector("a");
   stats->AddDiskStatsCollector("b");
   EXPECT_EQ(stats->GetDiskStatsCollector("c"), nullptr);
   stats->StartCollect();
   auto* a = stats->GetDiskStatsCollector("a");
   auto* b = stats->GetDiskStatsCollector("b");
   a->RecordStartOp(Kernix::System::GetMonotonicTime());
   a->RecordFinishOp(2 << 20, true);
   b->RecordStartOp(Kernix::System::GetMonotonicTime());
   b->RecordFinishOp(1 << 20, true);
   b->RecordStartOp(Kernix::System::GetMonotonicTime());
   b->RecordFinishOp(1 << 20, false);
   a->RecordReadLatency(1500);
   b->RecordReadLatency(2600);
   // Disk a finished 2048 KiB and disk b 1024 KiB; the failed operation of b does not count. (2048
   // + 1024) / 2 = 1536, where counting "a" twice would give 1024.
   EXPECT_EQ(stats->ResetCounter(TavWireProtocolStats::kKiBPerDisk), 1536u);
   // Reading a counter also resets it, so a second read finds nothing.
   EXPECT_EQ(stats->ResetCounter(TavWireProtocolStats::kKiBPerDisk), 0u);
   // The mean of 1500 and 2600 microseconds is 2050, which is cut to 2 whole milliseconds.
   EXPECT_EQ(stats->ResetCounter(TavWireProtocolStats::kAvgReadLatencyMs), 2u);
   EXPECT_EQ(stats->ResetCounter(TavWireProtocolStats::kAvgNetLatencyMs), 0u);
}

TEST(ZeroExtentTest, PreparedOnce)
{
   static Init init;
   auto& z = ZeroExtentBuffer::Instance();
   EXPECT_TRUE(z.IsInitialized());
   // Digests are prepared for particular sizes only, so callers have to handle null for the
   // others.
   EXPECT_EQ(ZeroExtentBuffer::GetZeroDigest(4096), nullptr);
   ASSERT_NE(ZeroExtentBuffer::GetZeroDigest(131072), nullptr);
   TavWireProtoDigestImpl d;
   d.Update(ZeroExtentBuffer::GetZeroBuffer(), 131072);
   d.Finalize();
   // The prepared digest must equal one computed afresh over the same zeros, since it is used in
   // place of digesting a zero chunk.
   EXPECT_EQ(0, std::memcmp(d.GetRawDigest(), ZeroExtentBuffer::GetZeroDigest(131072), 64));
   EXPECT_GT(z.GetCompressed(131072).compressedSize, 0u);
   // Compressed zeros likewise exist only for prepared sizes, and a missing one shows as a null
   // data pointer.
   EXPECT_EQ(z.GetCompressed(65536).data, nullptr);
}

TEST_F(WorkflowTest, DeactivateDuringFirstHalfCancelsAndRepeats)
{
   // Returning nullopt leaves a request to the server's normal handling; only the session request
   // is swallowed.
   server.script = [](const WireRequest& r) -> std::optional<WireReply> {
      if (r.code() != TAV_WIRE_PROTOCOL_INIT_SESSION) {
         return std::nullopt;
      }
      WireReply rep;
      rep.noReply = true; // the session never answers
      return rep;
   };
   auto client = MakeClient({{kServer, &server}});
   auto spec = Spec(kServer);
   Done begin, deact;
   client->BeginActivateGroup(spec.get(), begin.Fn());
   // Waits until the session request has arrived, so the deactivation meets a first half that is
   // really waiting for an answer and not one that has yet to start.
   ASSERT_TRUE(server.WaitForRequests(1));
   client->DeactivateGroup(deact.Fn());
   // The pending activation must still get its completion, with an error, although the server
   // never answers it.
   EXPECT_TRUE(HasComment(begin.Wait(), "BeginActivateGroup failed."));
   // The cancelled first half has closed its connection by the time the deactivation goes on, so
   // there is nothing left to disconnect.
   EXPECT_TRUE(HasComment(deact.Wait(), "Disconnect has no connection"));
   EXPECT_EQ(static_cast<TavWireProtocolClientImpl*>(client.get())->GetActivationState(), 0u);
}

TEST_F(WorkflowTest, OutstandingCommandsStayWithinTheRemoteLimit)
{
   stream = new MemoryStream({{kServer, &server}});
   Ref<TavWireType::WireProtocolClientConfig> cfg(new TavWireType::WireProtocolClientConfig());
   cfg->maxRemoteCommands = 2;
   // Uses the executor directly, without the group client, so connecting and the handshake have to
   // be done by hand and in this order before any command.
   Ref<TavWireCommandExecutor> ex(new TavWireCommandExecutor(stream.get(), "group-1", false, cfg.get()));
   Done c, h;
   ex->ConnectToServer(
      [] {
         TavWireTCPEndpoint ep;
         StringToTavWireTCPEndpoint("127.0.0.1", kServer, ep);
         return ep;
      }(),
      "", c.Fn());
   ASSERT_OK(c.Wait());
   ex->SendHandshakeRequest(h.Fn());
   ASSERT_OK(h.Wait());
   // Set only after the handshake is through, so that just the commands below are left waiting for
   // answers.
   server.holdReplies = true;
   Done all;
   for (int i = 0; i < 6; ++i) {
      ex->SendUpdateGeneration(all.Fn());
   }
   // Header-and-payload commands go up to three to a batch, and no batch
   // starts at the limit: at most two past it are outstanding until
   // responses come.
   ASSERT_TRUE(server.WaitForRequests(2));
   // The bound of 4 is the limit of 2 plus 2: with one command outstanding a batch of three may
   // still start, and then none until responses arrive.
   EXPECT_LE(server.Requests().size(), 4u);
   EXPECT_EQ(all.Count(), 0u);
   server.ReleaseHeld(false);
   // All six complete: the released replies make room for the commands that were still queued on
   // the client side.
   EXPECT_OK(all.Wait(6));
   EXPECT_EQ(server.Requests().size(), 6u);
}
