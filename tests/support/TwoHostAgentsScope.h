// TwoHostAgentsScope: two peer hosts' agents on this machine for a test that
// makes host objects in its own process: "peer-a" (the source) and "peer-b"
// (the destination), each a host agent simulator reaching one datastore of
// the test's volumes root, found under their names through
// TAVD_LOCAL_PORTS, with the source simulator's TLS identity as the
// program's own.
//
// Both simulators resolve paths in the test's host root, so each datastore's
// files are in one folder; which agent wrote a file shows in its call log.
// REQUIRES: the test's host root is set up (TempHostRootTest::SetUp ran).
// One test thread uses it.
#pragma once

#include <stdlib.h>

#include <string>

#include "server/core/TavSSL.h"
#include "server/host/HostCreds.h"
#include "tests/support/HostAgentSimScope.h"
#include "tests/support/KelpdSim.h"

namespace TavTest {

class TwoHostAgentsScope {
public:
   // dir holds the simulators' files; the source reaches sourceDatastore
   // (object id "datastore-1"), the destination destinationDatastore
   // ("datastore-2": the process keeps one map of those ids for all hosts).
   TwoHostAgentsScope(const std::string& dir, const std::string& sourceDatastore,
                      const std::string& destinationDatastore)
      : _source(dir + "/kelpd-a", Inventory("datastore-1", sourceDatastore),
                std::vector<std::string>{sourceDatastore, destinationDatastore}),
        _destination(dir + "/kelpd-b", Inventory("datastore-2", destinationDatastore))
   {
      const std::string ports =
         "peer-a:80=" + std::to_string(_source.Sim().Port()) + ",peer-b:80=" + std::to_string(_destination.Port());
      ::setenv("TAVD_LOCAL_PORTS", ports.c_str(), 1);
      TavServer::TavSSL::SetIdentityPaths(_source.Sim().Dir() + "/cert.pem", _source.Sim().Dir() + "/key.pem");
   }

   KelpdSim& Source() { return _source.Sim(); }
   KelpdSim& Destination() { return _destination; }
   // What a host object of the source or the destination is made from.
   TavServer::HostCredsSpec SourceSpec() { return Peer("peer-a", _source.Sim().Thumbprint()); }
   TavServer::HostCredsSpec DestinationSpec() { return Peer("peer-b", _destination.Thumbprint()); }

private:
   static std::string Inventory(const std::string& id, const std::string& datastore)
   {
      return R"({"datastores":[{"id":")" + id + R"(","summary":{"name":")" + datastore + R"(","url":"/kvol/volumes/)" +
             datastore + R"(","accessible":true}}]})";
   }
   static TavServer::HostCredsSpec Peer(const std::string& id, const std::string& thumbprint)
   {
      return {id, "localhost", id, "-", thumbprint, false};
   }

   HostAgentSimScope _source;
   KelpdSim _destination;
};

} // namespace TavTest
