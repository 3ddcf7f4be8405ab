// WireSessionClient: a source host's connection to a started tavd-bin for an
// end-to-end test, over the raw wire client: frames out, whole responses in,
// and the handshake with a new session of one group. A failed send or a
// missing response is a test failure; the receive deadline keeps a server
// that does not answer from hanging the test.
//
// One client is used by one test thread. Not copyable (it owns the socket).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/RawWireClient.h"
#include "tests/support/WireFrames.h"

namespace TavTest {

class WireSessionClient {
public:
   WireSessionClient(int port, std::string group, int receiveTimeoutSec)
      : _c(port, receiveTimeoutSec),
        _group(std::move(group))
   {}

   void Send(const std::vector<uint8_t>& bytes) { ASSERT_TRUE(_c.Send(bytes.data(), bytes.size())); }
   WireTest::Response Read()
   {
      WireTest::Response r;
      if (!_c.Read(&r.header, sizeof(r.header))) {
         ADD_FAILURE() << "no response";
         return r;
      }
      r.body.resize(r.header.length);
      if (r.header.length != 0 && !_c.Read(r.body.data(), r.body.size())) {
         ADD_FAILURE() << "short response";
      }
      return r;
   }
   // Handshake and a new session of the group; its id.
   uint64_t Session()
   {
      Send(WireTest::Handshake());
      TavWireHandshakeResponse hs{};
      EXPECT_TRUE(_c.Read(&hs, sizeof(hs)));
      Send(WireTest::Frame(TAV_WIRE_PROTOCOL_INIT_SESSION, 1, 0, WireTest::InitSessionBody(_group)));
      auto r = Read();
      EXPECT_EQ(r.header.code, 0u) << r.Message();
      return r.header.sessionId;
   }

   // One complete instance of disk "disk-a" in session sid, labelled
   // "pit<seq>": a 4 KiB write at seq * 64 KiB, then its snapshot. cmd is
   // the next command id, advanced past the ones sent. "" when every answer
   // was success, else the first refusal's code and message.
   std::string SendInstance(uint64_t sid, uint32_t& cmd, uint32_t seq)
   {
      using namespace WireTest;
      Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, cmd++, sid,
                 ReplicaStartBody("pit" + std::to_string(seq), seq, {"disk-a"})));
      auto start = Read();
      if (start.header.code != 0)
         return std::to_string(start.header.code) + ": " + start.Message();
      Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, cmd++, sid,
                 UpdateBody("disk-a", uint64_t{seq} * 65536, Pattern(4096, uint8_t(seq)))));
      auto update = Read();
      if (update.header.code != 0)
         return std::to_string(update.header.code) + ": " + update.Message();
      Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, cmd++, sid, SnapshotBody("disk-a")));
      auto snap = Read();
      if (snap.header.code != 0)
         return std::to_string(snap.header.code) + ": " + snap.Message();
      return "";
   }

private:
   RawWireClient _c;
   std::string _group;
};

} // namespace TavTest
