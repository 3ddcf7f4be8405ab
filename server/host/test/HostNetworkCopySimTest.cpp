// A network file copy between two peer hosts, each served by its own host
// agent simulator on this machine: the destination host's ticket, the copy
// started on the source host with the destination's connection, and the
// bytes that arrive in the destination host's datastore.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "platform/parvlib/ParvLib.h"
#include "server/host/HostImpl.h"
#include "server/host/HostServices.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TwoHostAgentsScope.h"

namespace TavServer {
namespace {

std::string Text(const std::string& path)
{
   std::ifstream in(path);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ParvLibError Sync(ParvLibError started, std::promise<ParvLibError>& done)
{
   return started == PARVLIB_ASYNC ? done.get_future().get() : started;
}
void Done(void* ctx, ParvLibError s) { static_cast<std::promise<ParvLibError>*>(ctx)->set_value(s); }

// Writes data at sector "at" of the disk at path.
void WriteAt(const std::string& path, uint64_t at, const std::string& data)
{
   ParvLibHandle h = nullptr;
   ASSERT_EQ(ParvLib_Open(path.c_str(), 0, &h), PARVLIB_SUCCESS);
   std::promise<ParvLibError> written;
   EXPECT_EQ(Sync(ParvLib_Write(h, at, data.size() / PARVLIB_SECTOR_SIZE, data.data(), Done, &written), written),
             PARVLIB_SUCCESS);
   EXPECT_EQ(ParvLib_Close(h), PARVLIB_SUCCESS);
}

// An empty child of parent at path.
void MakeChild(const std::string& parent, const std::string& path)
{
   ParvLibHandle ph = nullptr;
   ASSERT_EQ(ParvLib_Open(parent.c_str(), PARVLIB_OPEN_READ_ONLY, &ph), PARVLIB_SUCCESS);
   ParvLibCreateParam* param = nullptr;
   ASSERT_EQ(ParvLib_CreateChildCreateParam(ph, path.c_str(), &param), PARVLIB_SUCCESS);
   EXPECT_EQ(ParvLib_CreateChild(ph, param, nullptr, nullptr), PARVLIB_SUCCESS);
   ParvLib_FreeCreateParam(param);
   EXPECT_EQ(ParvLib_Close(ph), PARVLIB_SUCCESS);
}

std::string ReadSectors(const std::string& path, uint64_t at, uint64_t count, uint64_t& capacity)
{
   ParvLibHandle h = nullptr;
   if (ParvLib_Open(path.c_str(), PARVLIB_OPEN_READ_ONLY, &h) != PARVLIB_SUCCESS)
      return "(no disk)";
   ParvLibInfo* info = nullptr;
   if (ParvLib_GetInfo(h, &info) == PARVLIB_SUCCESS) {
      capacity = info->capacity;
      ParvLib_FreeInfo(info);
   }
   std::string data(count * PARVLIB_SECTOR_SIZE, '\0');
   std::promise<ParvLibError> read;
   const ParvLibError err = Sync(ParvLib_Read(h, at, count, data.data(), Done, &read), read);
   ParvLib_Close(h);
   return err == PARVLIB_SUCCESS ? data : "(unreadable)";
}

class HostNetworkCopy : public TavTest::TempHostRootTest {
protected:
   void SetUp() override
   {
      TempHostRootTest::SetUp();
      ASSERT_EQ(ParvLib_Init(), PARVLIB_SUCCESS);
      HostServices::Hooks hooks;
      hooks.updateHost = [this](const std::string& host, const std::set<std::string>& ds, uint32_t, bool) {
         std::lock_guard<std::mutex> g(_lock);
         _reported[host] = ds;
      };
      hooks.hostReaches = [](const std::string&, const std::vector<std::string>&) { return true; };
      HostServices::Install(hooks);
      agents = std::make_unique<TavTest::TwoHostAgentsScope>(dir.Path(), "dsA", "dsB");
      hostA = MakePeer(agents->SourceSpec());
      hostB = MakePeer(agents->DestinationSpec());
      ASSERT_TRUE(WaitForDatastore("peer-a", "dsA"));
      ASSERT_TRUE(WaitForDatastore("peer-b", "dsB"));
   }
   void TearDown() override
   {
      for (auto* host : {&hostA, &hostB}) {
         if (*host)
            (*host)->OnHostRemoved();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      hostA.Reset();
      hostB.Reset();
      agents.reset();
      HostServices::Install({});
   }

   static Kernix::Ref<HostImpl> MakePeer(const HostCredsSpec& spec)
   {
      Kernix::Ref<HostImpl> host(new HostImpl(spec));
      host->Init();
      return host;
   }
   bool WaitForDatastore(const std::string& host, const std::string& ds)
   {
      for (int i = 0; i < 400; ++i) {
         {
            std::lock_guard<std::mutex> g(_lock);
            if (_reported[host].count(ds) != 0)
               return true;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      return false;
   }

   // The specs of a copy from the source to the destination path, with the
   // connection the destination host's ticket gives.
   std::vector<Olt::CopySpec> Specs(const std::vector<std::pair<Path, Path>>& files,
                                    std::shared_ptr<const Olt::VirtualDiskSpec> disk)
   {
      HostImpl::OltTicket ticket;
      EXPECT_OK(hostB->GetOltSystemTicket(files.front().second, ticket));
      std::vector<Olt::CopySpec> specs;
      for (const auto& [from, to] : files) {
         Olt::CopySpec& spec = specs.emplace_back();
         spec.source.datastorePath = from.BracketPath();
         spec.destination.datastorePath = to.BracketPath();
         spec.destination.cnx = Olt::CnxSpec{ticket.host, ticket.port, {ticket.sessionId, ticket.sslThumbprint}};
         spec.diskSpec = disk;
      }
      return specs;
   }
   static std::string InB(const std::string& rel) { return Path("dsB", rel).FullPath(); }

   TavTest::TempDir dir{"tav-netcopy"};
   std::unique_ptr<TavTest::TwoHostAgentsScope> agents;
   Kernix::Ref<HostImpl> hostA;
   Kernix::Ref<HostImpl> hostB;

private:
   std::mutex _lock;
   std::map<std::string, std::set<std::string>> _reported;
};

TEST_F(HostNetworkCopy, FilesAndDisksReachTheOtherHost)
{
   const Path file("dsA", "vm/vm.cfg");
   std::filesystem::create_directories(std::filesystem::path(file.FullPath()).parent_path());
   std::ofstream(file.FullPath()) << "config of vm\n";
   std::filesystem::create_directories(InB("copy"));
   std::vector<Olt::CopySpec> specs = Specs({{file, Path("dsB", "copy/vm.cfg")}}, nullptr);
   int progress = 0;
   ASSERT_OK(hostA->OltManagerCopy(
      {"dsA", "dsB"}, specs, [&](int p) { return (progress = p) >= 0; }, hostB.get()));
   EXPECT_EQ(Text(InB("copy/vm.cfg")), "config of vm\n");
   EXPECT_TRUE(agents->Destination().WaitForCall("olt received " + specs[0].destination.datastorePath))
      << "the destination host's agent wrote it";
   EXPECT_TRUE(agents->Source().WaitForCall("on 127.0.0.1:" + std::to_string(agents->Destination().Port())));
   for (const std::string& line : agents->Source().Calls())
      EXPECT_EQ(line.find(specs[0].destination.cnx->auth.ticket), std::string::npos) << "a ticket is never logged";

   // A disk arrives as a disk of its kind with what its source holds.
   const std::string data(8 * PARVLIB_SECTOR_SIZE, 'z');
   const Path disk("dsA", "vm/disk.zimg");
   ASSERT_EQ(ParvLib_CreateDisk(disk.FullPath().c_str(), 2048, PARVLIB_DISKTYPE_SPARSE, 0, 0), PARVLIB_SUCCESS);
   WriteAt(disk.FullPath(), 300, data);
   specs = Specs({{disk, Path("dsB", "copy/disk.zimg")}}, std::make_shared<Olt::ZESparseDiskSpec>());
   ASSERT_OK(hostA->OltManagerCopy({"dsA", "dsB"}, specs, nullptr, hostB.get()));
   uint64_t capacity = 0;
   EXPECT_EQ(ReadSectors(InB("copy/disk.zimg"), 300, 8, capacity), data);
   EXPECT_EQ(capacity, 2048u);
   EXPECT_EQ(ReadSectors(InB("copy/disk.zimg"), 0, 1, capacity), std::string(PARVLIB_SECTOR_SIZE, '\0'));

   // A child disk arrives as a child of the parent the destination holds:
   // its own writes over what the parent shows.
   const std::string delta(8 * PARVLIB_SECTOR_SIZE, 'd');
   const Path child("dsA", "vm/disk-000001.zimg");
   MakeChild(disk.FullPath(), child.FullPath());
   WriteAt(child.FullPath(), 600, delta);
   auto sparse = std::make_shared<Olt::KvolSparseDiskSpec>();
   sparse->srcParentPath = Path("dsA", "vm/disk.zimg").BracketPath();
   sparse->dstParentPath = Path("dsB", "copy/disk.zimg").BracketPath();
   specs = Specs({{child, Path("dsB", "copy/disk-000001.zimg")}}, sparse);
   ASSERT_OK(hostA->OltManagerCopy({"dsA", "dsB"}, specs, nullptr, hostB.get()));
   EXPECT_EQ(ReadSectors(InB("copy/disk-000001.zimg"), 600, 8, capacity), delta);
   EXPECT_EQ(ReadSectors(InB("copy/disk-000001.zimg"), 300, 8, capacity), data) << "read through its parent";

   // A destination that exists is kept without overwrite; the failure comes
   // back through the source host's task.
   std::ofstream(file.FullPath()) << "changed\n";
   specs = Specs({{file, Path("dsB", "copy/vm.cfg")}}, nullptr);
   TavError kept = hostA->OltManagerCopy({"dsA", "dsB"}, specs, nullptr, hostB.get());
   ASSERT_ERR(kept);
   EXPECT_EQ(Text(InB("copy/vm.cfg")), "config of vm\n");
   specs[0].options.overwrite = true;
   ASSERT_OK(hostA->OltManagerCopy({"dsA", "dsB"}, specs, nullptr, hostB.get()));
   EXPECT_EQ(Text(InB("copy/vm.cfg")), "changed\n");
}

TEST_F(HostNetworkCopy, TheDestinationChecksTheTicketAndTheCopierTheCertificate)
{
   const Path file("dsA", "t.cfg");
   std::ofstream(file.FullPath()) << "x";
   struct Case {
      const char* name;
      std::function<void(Olt::CnxSpec&)> spoil;
      bool atDestination; // who notes the refusal: the destination or the copier
      const char* note;
   };
   const Case cases[] = {
      {"a ticket the destination never gave", [](Olt::CnxSpec& c) { c.auth.ticket = "olt-session-forged"; }, true,
       "olt receive refused"},
      {"another certificate than the pinned one",
       [](Olt::CnxSpec& c) { c.auth.sslThumbprint = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33"; },
       false, "presents another certificate"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<Olt::CopySpec> specs = Specs({{file, Path("dsB", "t.cfg")}}, nullptr);
      c.spoil(*specs[0].destination.cnx);
      EXPECT_ERR(hostA->OltManagerCopy({"dsA", "dsB"}, specs, nullptr, hostB.get()));
      EXPECT_FALSE(std::filesystem::exists(InB("t.cfg")));
      const TavTest::KelpdSim& noter = c.atDestination ? agents->Destination() : agents->Source();
      EXPECT_TRUE(noter.WaitForCall(c.note));
   }
   // A ticket for the destination's datastore opens no other folder.
   std::vector<Olt::CopySpec> specs = Specs({{file, Path("dsB", "t.cfg")}}, nullptr);
   specs[0].destination.datastorePath = Path("dsA", "sneaked.cfg").BracketPath();
   EXPECT_ERR(hostA->OltManagerCopy({"dsA", "dsB"}, specs, nullptr, hostB.get()));
   EXPECT_FALSE(std::filesystem::exists(Path("dsA", "sneaked.cfg").FullPath()));
}

} // namespace
} // namespace TavServer
