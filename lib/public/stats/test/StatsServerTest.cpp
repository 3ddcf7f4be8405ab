/*
 * Exercises the pipe server over real unix sockets and the provider base through configuration
 * files written to a temporary directory. The helpers build and read frames by hand, independently
 * of the server's own framing code. The EchoServer tests cover framing, order, bad input and
 * parallel connections, with a handler whose answers can be computed from the request. The
 * ProviderConfig tests load definitions, check the resulting fields and failures, and finally send
 * a request through an initialised provider.
 */
#include "lib/public/stats/ServerStatsProviderBase.h"
#include "lib/public/stats/StatsServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/kernix/Exception.h"
#include "tests/support/TempDir.h"
#include "tests/support/UnixSocketClient.h"

using namespace Stats;
using Stats::Providers::Remote::Protobuf::CounterValue;
using Stats::Providers::Remote::Protobuf::Entity;

namespace {

// Puts the two length bytes in front, low byte first, so 300 becomes 0x2c 0x01. The message must
// not exceed 65535 bytes, or the length no longer fits.
std::string Frame(const std::string& message)
{
   std::string f;
   f += static_cast<char>(message.size() & 0xff);
   f += static_cast<char>(message.size() >> 8);
   return f + message;
}

// All ids go into one entity, so the echoed answer is found at entities(0) with the counters in
// the same order.
std::string RequestFor(std::initializer_list<uint64_t> statIds)
{
   Request r;
   Entity* e = r.add_entities();
   for (uint64_t id : statIds) {
      e->add_countervalues()->set_statid(id);
   }
   return r.SerializeAsString();
}

// Expects a single write to take all the bytes. The assertion returns from Send only; the calling
// test goes on after a failure.
void Send(int fd, const std::string& bytes) { ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

// Reads exactly n bytes; false at the end of the stream or on timeout.
bool ReadExact(int fd, std::string& out, size_t n)
{
   out.resize(n);
   size_t got = 0;
   while (got < n) {
      // A stream read may return fewer bytes than asked for, so the loop continues from what it
      // already has.
      ssize_t r = read(fd, out.data() + got, n - got);
      if (r <= 0) {
         return false;
      }
      got += size_t(r);
   }
   return true;
}

// Reads one frame. The body goes through the full parse, which also fails when a required field is
// missing, unlike the partial parse the server uses for requests.
bool ReadResponse(int fd, Response& response, size_t* length = nullptr)
{
   std::string head;
   if (!ReadExact(fd, head, 2)) {
      return false;
   }
   // The casts to uint8_t matter where char is signed: a length byte of 0x80 or above would
   // otherwise widen to a huge size.
   const size_t n = size_t(uint8_t(head[0])) | (size_t(uint8_t(head[1])) << 8);
   if (length != nullptr) {
      *length = n;
   }
   std::string body;
   return ReadExact(fd, body, n) && response.ParseFromString(body);
}

// True when the server closed the connection (a read sees its end).
bool ClosedByServer(int fd)
{
   char c;
   // Zero means an orderly end of stream. Unexpected data returns 1 and an error returns -1, and
   // both count as not closed.
   return read(fd, &c, 1) == 0;
}

// Answers each counter with statId * 10, in one entity per request entity.
class EchoServer : public TavTest::TempDirTest {
protected:
   void SetUp() override
   {
      TavTest::TempDirTest::SetUp();
      path = Join("stats.pipe");
      server = Kernix::Ref<Server>(new Server(path, nullptr));
      server->SetHandler([this](const Request& req, Response& resp) {
         // The count is atomic because the handler runs on IO threads while the test thread reads
         // it.
         ++calls;
         for (const Entity& in : req.entities()) {
            Entity* out = resp.add_entities();
            for (const CounterValue& c : in.countervalues()) {
               CounterValue* v = out->add_countervalues();
               v->set_statid(c.statid());
               v->set_intvalue(c.statid() * 10);
            }
         }
      });
      server->Start();
   }
   // Releases the server while the fixture, which the handler reaches through this, still exists.
   void TearDown() override { server = nullptr; }

   std::string path;
   Kernix::Ref<Server> server;
   std::atomic<int> calls{0};
};

} // namespace

// The cuts fall at the awkward places: the first piece is half of the length, the second completes
// it and adds two body bytes, and the third brings the rest.
TEST_F(EchoServer, AFrameInPiecesIsHandledOnceAfterItsLastPiece)
{
   int fd = TavTest::ConnectUnix(path);
   ASSERT_GE(fd, 0);
   const std::string frame = Frame(RequestFor({7, 8}));
   Send(fd, frame.substr(0, 1));
   // The pause gives the server time to read this piece by itself, so the pieces are not merged
   // into one read.
   std::this_thread::sleep_for(std::chrono::milliseconds(50));
   Send(fd, frame.substr(1, 3));
   std::this_thread::sleep_for(std::chrono::milliseconds(50));
   // Four bytes have been sent and the frame is still incomplete, so the handler must not have
   // run.
   EXPECT_EQ(calls.load(), 0);
   Send(fd, frame.substr(4));
   Response resp;
   ASSERT_TRUE(ReadResponse(fd, resp));
   EXPECT_EQ(calls.load(), 1);
   ASSERT_EQ(resp.entities_size(), 1);
   ASSERT_EQ(resp.entities(0).countervalues_size(), 2);
   // The second counter has id 8, and the handler answers ten times the id.
   EXPECT_EQ(resp.entities(0).countervalues(1).intvalue(), 80u);
   close(fd);
}

// Both frames travel in one write, so the server may receive them in one read. The second must
// then be served from the bytes left over after the first answer is written.
TEST_F(EchoServer, RequestsOnOneConnectionAreAnsweredInOrder)
{
   int fd = TavTest::ConnectUnix(path);
   ASSERT_GE(fd, 0);
   // The second follows the first without waiting for its answer.
   Send(fd, Frame(RequestFor({1})) + Frame(RequestFor({2})));
   Response first, second;
   ASSERT_TRUE(ReadResponse(fd, first));
   ASSERT_TRUE(ReadResponse(fd, second));
   EXPECT_EQ(first.entities(0).countervalues(0).intvalue(), 10u);
   EXPECT_EQ(second.entities(0).countervalues(0).intvalue(), 20u);
   // A third request shows that the connection went back to reading once its leftover bytes were
   // used up.
   Send(fd, Frame(RequestFor({3})));
   Response third;
   ASSERT_TRUE(ReadResponse(fd, third));
   EXPECT_EQ(third.entities(0).countervalues(0).intvalue(), 30u);
   close(fd);
}

// A zero length is a complete frame, not a sign of closing: the handler runs once and its empty
// response comes back as two zero bytes.
TEST_F(EchoServer, AnEmptyRequestGetsAnEmptyResponse)
{
   int fd = TavTest::ConnectUnix(path);
   ASSERT_GE(fd, 0);
   Send(fd, Frame(""));
   Response resp;
   // Starts at a value other than 0, so the check below proves that ReadResponse stored the
   // length.
   size_t n = 99;
   ASSERT_TRUE(ReadResponse(fd, resp, &n));
   EXPECT_EQ(n, 0u);
   EXPECT_EQ(calls.load(), 1);
   close(fd);
}

TEST_F(EchoServer, AFrameLargerThanTheReceiveBufferIsGathered)
{
   Request big;
   Entity* e = big.add_entities();
   // Each counter takes at least four bytes on the wire, so 3000 of them exceed 12000 bytes and
   // need several reads of 4096.
   for (uint64_t i = 0; i < 3000; ++i) {
      e->add_countervalues()->set_statid(i);
   }
   const std::string message = big.SerializeAsString();
   // Guards the premise of the test: a message that fitted one read would not exercise gathering.
   ASSERT_GT(message.size(), Server::kReceiveBufferSize);
   int fd = TavTest::ConnectUnix(path);
   ASSERT_GE(fd, 0);
   Send(fd, Frame(message));
   Response resp;
   ASSERT_TRUE(ReadResponse(fd, resp));
   EXPECT_EQ(resp.entities(0).countervalues_size(), 3000);
   close(fd);
}

TEST_F(EchoServer, BadInputClosesTheConnectionWithoutCallingTheHandler)
{
   // The first case holds a field tag that never ends. In the second, an entity claims 5 bytes
   // while 2 follow. The third stops after the length and three body bytes, which is an error only
   // because the client then stops sending.
   struct Case {
      const char* name;
      std::string bytes;
      bool clientCloses;
   } cases[] = {
      {"not a Request", Frame(std::string("\xff\xff\xff\xff", 4)), false},
      {"truncated field", Frame(std::string("\x0a\x05\x12\x00", 4)), false},
      {"client leaves mid-frame", Frame(RequestFor({1, 2, 3})).substr(0, 5), true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      int fd = TavTest::ConnectUnix(path);
      ASSERT_GE(fd, 0);
      Send(fd, c.bytes);
      if (c.clientCloses) {
         // Only the sending side is shut, so the server sees the end of the stream while the test
         // can still read and observe the server closing.
         shutdown(fd, SHUT_WR);
      }
      EXPECT_TRUE(ClosedByServer(fd));
      close(fd);
   }
   // Checked after all the cases, so one call to the handler from any of them would show.
   EXPECT_EQ(calls.load(), 0);
   // The server still serves others.
   int fd = TavTest::ConnectUnix(path);
   Send(fd, Frame(RequestFor({4})));
   Response resp;
   EXPECT_TRUE(ReadResponse(fd, resp));
   close(fd);
}

// The bytes are an entity of 4 bytes holding a counter of 2, whose only field is intValue. The
// server's partial parse lets it through although the id is missing.
TEST_F(EchoServer, ACounterWithoutItsIdStillReachesTheHandler)
{
   int fd = TavTest::ConnectUnix(path);
   ASSERT_GE(fd, 0);
   Send(fd, Frame(std::string("\x0a\x04\x12\x02\x10\x05", 6))); // counterValues{intValue: 5}
   Response resp;
   // The full parse of the answer succeeds because the handler sets an id on every counter it
   // returns, even when the request had none.
   ASSERT_TRUE(ReadResponse(fd, resp));
   EXPECT_EQ(calls.load(), 1);
   close(fd);
}

// Each connection gathers into its own buffer, so three bytes waiting on one must neither delay
// nor mix with a whole frame on the other.
TEST_F(EchoServer, ConnectionsAreServedIndependently)
{
   int a = TavTest::ConnectUnix(path);
   int b = TavTest::ConnectUnix(path);
   ASSERT_GE(a, 0);
   ASSERT_GE(b, 0);
   // a leaves half a frame pending while b is answered.
   const std::string fa = Frame(RequestFor({5}));
   Send(a, fa.substr(0, 3));
   Send(b, Frame(RequestFor({6})));
   Response rb;
   ASSERT_TRUE(ReadResponse(b, rb));
   EXPECT_EQ(rb.entities(0).countervalues(0).intvalue(), 60u);
   // The remainder completes the first frame, and the answer of 50 shows that its early bytes were
   // kept intact.
   Send(a, fa.substr(3));
   Response ra;
   ASSERT_TRUE(ReadResponse(a, ra));
   EXPECT_EQ(ra.entities(0).countervalues(0).intvalue(), 50u);
   close(a);
   close(b);
}

// ---- provider base ---------------------------------------------------------

namespace {

// The smallest concrete provider: it answers each request entity with a fixed scheme, which the
// last test recognises. It passes no logger, so the base has to work with a null one.
class TestProvider : public ServerStatsProviderBase {
public:
   TestProvider()
      : ServerStatsProviderBase(nullptr)
   {}
   void ProcessRequest(const Request& request, Response& response) override
   {
      for (int i = 0; i < request.entities_size(); ++i) {
         Entity* e = response.add_entities();
         e->add_attrvalues()->set_scheme("wid");
      }
   }
};

// Write wraps the given definitions in a configuration file, and Def produces a single definition
// with the elements that are always required.
class ProviderConfig : public TavTest::TempDirTest {
protected:
   std::string Write(const std::string& defs, const std::string& connection = "")
   {
      const std::string file = Join("provider.conf");
      // Every call writes the same file and replaces its contents, so a test can load several
      // configurations in turn. The stream is closed on return, before Init opens the file.
      std::ofstream out(file);
      // Unless a test passes a connection section of its own, a valid one naming p.pipe is
      // written.
      out << "<config>"
          << (connection.empty() ? "<connection><identifier>" + Join("p.pipe") + "</identifier></connection>"
                                 : connection)
          << defs << "</config>";
      return file;
   }
   // The transform is left out on purpose: a definition without sources must add it through extra,
   // and one with sources needs a formula or an aggregation instead.
   static std::string Def(const std::string& tag, uint64_t id, const std::string& extra = "",
                          const std::string& rollup = "latest")
   {
      return "<" + tag + "><statId>" + std::to_string(id) + "</statId><name>n" + std::to_string(id) +
             "</name><rollup>" + rollup + "</rollup><unit>byte</unit><valueType>absolute</valueType>" + extra + "</" +
             tag + ">";
   }
};

} // namespace

// The definitions are written in the order 7, 3, 5, 9, so the checks by position also prove the
// sort. Each takes a different path through the reader: plain transforms for 3 and 7, a formula
// for 5 and an aggregation for 9.
TEST_F(ProviderConfig, DefinitionsAreReadByTheirRules)
{
   const std::string defs =
      "<statDefs>" + Def("c", 7, "<transform>delta</transform>") +
      Def("a", 3,
          "<transform>none</transform><scaler><numerator>6</numerator><denominator>4</denominator></scaler>"
          "<attributes><x><name>vm</name><parent>self</parent><object>VM</object><wildcardAllowed>true"
          "</wildcardAllowed></x><y><name>h</name><parent>top</parent><object>HOST</object><wildcardAllowed>false"
          "</wildcardAllowed></y></attributes>",
          "percentile99") +
      Def("b", 5,
          "<sources><s1><statId>4294967295</statId><statLabel>lbl</statLabel></s1><s2><statId>3</statId></s2>"
          "</sources><formula>division</formula><scaler><numerator>5</numerator><denominator>0</denominator>"
          "</scaler><cooking>timeRate</cooking><hidden>true</hidden>") +
      Def("d", 9,
          "<sources><s1><statId>3</statId></s1><s2><statId>5</statId></s2></sources><aggrAttrIdx>1</aggrAttrIdx>"
          "<aggregation>max</aggregation>") +
      "</statDefs>";
   auto p = Kernix::MakeRef<TestProvider>();
   ASSERT_TRUE(p->Init(Write(defs)));
   const auto& d = p->GetStatDefs();
   ASSERT_EQ(d.size(), 4u);
   EXPECT_EQ(d[0]->statId, 3u);
   EXPECT_EQ(d[1]->statId, 5u);
   EXPECT_EQ(d[2]->statId, 7u);
   EXPECT_EQ(d[3]->statId, 9u);
   // 3: rollup, scale, attributes
   EXPECT_EQ(d[0]->rollup, 8);
   // 6/4 is stored in lowest terms, as 3/2.
   EXPECT_EQ(d[0]->scaleNumerator, 3);
   EXPECT_EQ(d[0]->scaleDenominator, 2);
   ASSERT_EQ(d[0]->attributes.size(), 2u);
   EXPECT_EQ(d[0]->attributes[0].parent, "@self");
   EXPECT_EQ(d[0]->attributes[1].parent, "");
   EXPECT_EQ(d[0]->objectMask, (uint64_t{1} << 2) | (uint64_t{1} << 1)); // VM is 3, HOST is 2
   EXPECT_EQ(d[0]->transform, 0);
   // 5: formula keeps every source; the all-ones id is read by its label
   ASSERT_EQ(d[1]->sources.size(), 2u);
   // 4294967295 has its low 32 bits all set, so the id is passed over and the label is read.
   EXPECT_EQ(d[1]->sources[0].statId, -1);
   EXPECT_EQ(d[1]->sources[0].statLabel, "lbl");
   EXPECT_EQ(d[1]->sources[1].statId, 3);
   EXPECT_EQ(d[1]->transform, 2);
   // Division is word 4 of the formula table, counting from 0 at none; transform 2 above marks the
   // derivative kind.
   EXPECT_EQ(d[1]->function, 4);
   // The configured scale is 5/0, and a zero denominator leaves the default of 1/1.
   EXPECT_EQ(d[1]->scaleNumerator, 1);
   EXPECT_EQ(d[1]->scaleDenominator, 1);
   EXPECT_EQ(d[1]->cooking, 2);
   EXPECT_TRUE(d[1]->hidden);
   // 9: aggregation keeps the first source only
   ASSERT_EQ(d[3]->sources.size(), 1u);
   EXPECT_EQ(d[3]->transform, 1);
   // Here function indexes the aggregation table, where max is 1, and not the formula table used
   // for definition 5.
   EXPECT_EQ(d[3]->function, 1);
   EXPECT_EQ(d[3]->aggrAttrIdx, 1);
}

// Separates the two kinds of failure: false for a missing file, an empty definition list or an
// incomplete connection, and an exception for a missing required element. One provider is reused
// throughout, and none of these attempts gets as far as making a server.
TEST_F(ProviderConfig, BadFilesAreRefusedOrThrow)
{
   auto p = Kernix::MakeRef<TestProvider>();
   EXPECT_FALSE(p->Init(Join("missing.conf")));
   EXPECT_FALSE(p->Init(Write("<statDefs/>")));
   // Without any statDefs element Init throws, whereas the empty element above is found and only
   // yields no definitions.
   EXPECT_THROW(p->Init(Write("")), Kernix::Exception);
   // The id is present but the name, the next required element, is not.
   EXPECT_THROW(p->Init(Write("<statDefs><a><statId>1</statId></a></statDefs>")), Kernix::Exception);
   EXPECT_THROW(
      p->Init(Write("<statDefs>" + Def("a", 1, "<sources><s><statId>2</statId></s></sources>") + "</statDefs>")),
      Kernix::Exception)
      << "sources without a formula need aggrAttrIdx and aggregation";
   // The definitions are valid in these two cases, so the result depends on the connection
   // section: absent first, then present without an identifier.
   EXPECT_FALSE(p->Init(Write("<statDefs>" + Def("a", 1, "<transform>none</transform>") + "</statDefs>", "<x/>")));
   EXPECT_FALSE(
      p->Init(Write("<statDefs>" + Def("a", 1, "<transform>none</transform>") + "</statDefs>", "<connection/>")));
   p->Run(); // no server: says so and does nothing
}

// Covers the whole path from the configuration file to the wire: the pipe named in the file
// accepts a client, and the answer comes from the derived ProcessRequest.
TEST_F(ProviderConfig, AnInitialisedProviderServesItsPipe)
{
   auto p = Kernix::MakeRef<TestProvider>();
   ASSERT_TRUE(p->Init(Write("<statDefs>" + Def("a", 1, "<transform>none</transform>") + "</statDefs>")));
   p->Run();
   int fd = TavTest::ConnectUnix(Join("p.pipe"));
   ASSERT_GE(fd, 0);
   Send(fd, Frame(RequestFor({1})));
   Response resp;
   ASSERT_TRUE(ReadResponse(fd, resp));
   ASSERT_EQ(resp.entities_size(), 1);
   // This text is set only by TestProvider, so it proves that the request reached the override.
   EXPECT_EQ(resp.entities(0).attrvalues(0).scheme(), "wid");
   close(fd);
}
