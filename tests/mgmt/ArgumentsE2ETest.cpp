#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/zulat/MoRef.h"
#include "tests/support/SoapTestClient.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempHostLayout.h"
#include "tests/support/TestManagementService.h"
#include "types/TavReplica.h"

using namespace TavTest;

namespace {

Kernix::Ref<Zulat::Array<std::string>> Names(std::vector<std::string> names)
{
   Kernix::Ref<Zulat::Array<std::string>> a(new Zulat::Array<std::string>());
   a->values = std::move(names);
   return a;
}

// A datastore name a caller sends is refused, as an invalid argument naming
// the parameter, before any path is made of it: no such name ends the
// server, whichever call carries it.
TEST(ArgumentsE2E, OddDatastoreNamesAreRefusedAsInvalidArguments)
{
   TempHostLayout host;
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   TestManagementService mgmt(host);
   TavdProcess tavd(host, {"--mdvport", std::to_string(FreeLocalPort())});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   ASSERT_TRUE(mgmt.Login()) << tavd.Stderr();
   SoapTestClient& client = mgmt.Client();
   const std::string group = "5d3f3ad5-1f8c-4a4e-9a43-0b8f3b0c1e11";
   for (const std::string& name : {std::string(), std::string(".."), std::string("."), std::string("ds1/x"),
                                   std::string("/9"), std::string("ds\0x", 4)}) {
      SCOPED_TRACE("datastore '" + name + "'");
      struct Call {
         const char* what;
         SoapTestClient::Answer answer;
      } calls[] = {
         {"loadGroup",
          client.Call<Tav::Replica::ReplicationManager>(
             "TavServer", "loadGroup", {Zulat::Box::Of(group), Zulat::Box::Of(name), Zulat::Box::Of(false)})},
         {"forceCleanup",
          client.Call<Tav::Replica::ServerManager>("TavServerManager", "forceCleanup", {Names({"ds1", name})})},
         {"cleanupServiceDirectory",
          client.Call<Tav::Replica::ServerManager>("TavServerManager", "cleanupServiceDirectory",
                                                   {Names({name}), Zulat::Box::Of(true)})},
         {"deleteDsFromPersistanceCleanups",
          client.Call<Tav::Replica::StorageManager>("TavStorageManager", "deleteDsFromPersistanceCleanups",
                                                    {Names({name})})},
      };
      for (const Call& c : calls) {
         SCOPED_TRACE(c.what);
         EXPECT_EQ(c.answer.fault, "sirex.fault.InvalidArgument") << tavd.Stderr();
      }
   }
   // The server lives and answers.
   EXPECT_EQ(client
                .Call<Tav::Replica::ServerManager>("TavServerManager", "getBootOption",
                                                   {Zulat::Box::Of(std::string("loginTokenKeyFile"))})
                .fault,
             "");
   ExpectCleanStop(tavd);
}

} // namespace
