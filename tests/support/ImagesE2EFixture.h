// The fixture of the group-image end-to-end tests: a host folder with one
// group of one disk ("disk-a") that tavd-bin loads over SOAP, a source that
// sends complete instances (one block at 0, the configuration file naming
// the protected disk), the image tasks driven over SOAP, and whole-sector
// reads and writes of an image's disk files through the disk library, as a
// machine run on the image would make them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "platform/parvlib/ParvLib.h"
#include "platform/zulat/Format.h"
#include "server/wire/test/WireFrames.h"
#include "tests/support/RawWireClient.h"
#include "tests/support/SoapTestClient.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/WireSessionClient.h"
#include "tools/login-token/LoginToken.h"
#include "types/TavReplica.h"

namespace {

using namespace TavTest;
using namespace WireTest;

const char* kGroup = "e2e-images-1";
const std::string kSecret = "0123456789abcdef0123456789abcdef-images";
constexpr uint64_t kDiskSize = 8 << 20;

std::string Token(const std::string& service)
{
   TavTools::LoginToken::Spec spec;
   spec.serviceId = service;
   spec.expiresAt = std::time(nullptr) + 600;
   std::string t;
   EXPECT_EQ(TavTools::LoginToken::Sign(spec, kSecret, t), "");
   return t;
}

class Client : public WireSessionClient {
public:
   explicit Client(int port)
      : WireSessionClient(port, kGroup, 20)
   {}
};

// Whole sectors of the disk file at path, through the disk library: a read
// returns them, a write stores data.
std::vector<uint8_t> DiskFileIo(const std::string& path, uint64_t offset, uint32_t length,
                                const std::vector<uint8_t>* data)
{
   std::vector<uint8_t> out;
   ParvLibHandle h = nullptr;
   if (ParvLib_Open(path.c_str(), data ? 0 : 1, &h) != PARVLIB_SUCCESS) {
      ADD_FAILURE() << "cannot open " << path;
      return out;
   }
   void* buf = std::aligned_alloc(4096, length);
   if (data)
      std::memcpy(buf, data->data(), length);
   auto* p = new std::promise<ParvLibError>();
   auto f = p->get_future();
   auto done = [](void* ctx, ParvLibError s) {
      auto* pp = static_cast<std::promise<ParvLibError>*>(ctx);
      pp->set_value(s);
      delete pp;
   };
   const uint64_t start = offset / PARVLIB_SECTOR_SIZE, count = length / PARVLIB_SECTOR_SIZE;
   ParvLibError st = data ? ParvLib_Write(h, start, count, buf, done, p) : ParvLib_Read(h, start, count, buf, done, p);
   if (st != PARVLIB_ASYNC) {
      p->set_value(st);
      delete p;
   }
   if (f.get() == PARVLIB_SUCCESS)
      out.assign(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + length);
   else
      ADD_FAILURE() << "cannot reach " << path;
   std::free(buf);
   ParvLib_Close(h);
   return out;
}
std::vector<uint8_t> ReadDiskFile(const std::string& path, uint64_t offset, uint32_t length)
{
   return DiskFileIo(path, offset, length, nullptr);
}
void WriteDiskFile(const std::string& path, uint64_t offset, const std::vector<uint8_t>& data)
{
   DiskFileIo(path, offset, static_cast<uint32_t>(data.size()), &data);
}

std::string ReadText(const std::string& path)
{
   std::ifstream in(path);
   return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ImagesE2E : public ::testing::Test {
protected:
   void SetUp() override
   {
      ParvLib_Init();
      _group = std::make_unique<TempGroup>(_host, "ds1", kGroup, std::vector<TempGroup::Disk>{{"disk-a", kDiskSize}});
      _host.SetConfig("tavd/datapathTunnelEnabled", "false");
      _host.SetConfig("log/level", "verbose");
      std::ofstream(_host.Path("/etc/korvan/ssl/tavd-login-token.key")) << kSecret << "\n";
   }
   std::unique_ptr<TavdProcess> Start(int port)
   {
      auto tavd = std::make_unique<TavdProcess>(_host, std::vector<std::string>{"--mdvport", std::to_string(port)});
      EXPECT_TRUE(tavd->WaitForLog("Start-up complete.")) << tavd->Stderr();
      EXPECT_TRUE(_client.Login(TempGroup::kServiceId, Token(TempGroup::kServiceId))) << tavd->Stderr();
      SoapTestClient::Answer a = _client.Call<Tav::Replica::ReplicationManager>(
         "TavServer", "loadGroup",
         {Zulat::Box::Of(std::string(kGroup)), Zulat::Box::Of(std::string("ds1")), Zulat::Box::Of(false)});
      EXPECT_EQ(a.fault, "") << tavd->Stderr();
      EXPECT_TRUE(tavd->WaitForLog(std::string("Group ") + kGroup + " loaded")) << tavd->Stderr();
      return tavd;
   }
   // One complete instance: its configuration file and one block at 0.
   void SendInstance(Client& c, uint64_t sid, uint32_t& cmd, const std::string& label, uint32_t seq)
   {
      auto start = ReplicaStartBody(label, seq, {"disk-a"});
      reinterpret_cast<TavWireReplicaStartRequest*>(start.data())->numFiles = 1;
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_START, cmd++, sid, start));
      auto started = c.Read();
      ASSERT_EQ(started.header.code, 0u) << started.Message();
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, cmd++, sid, UpdateBody("disk-a", 0, Pattern(4096, uint8_t(seq)))));
      ASSERT_EQ(c.Read().header.code, 0u);
      // The protected machine's disk is the replica's source disk.
      const std::string text = "displayName = \"vm " + label +
                               "\"\nscsi0:0.fileName = \"/protected/disk-a.kdisk\"\n"
                               "scsi0:0.tav_filter.rdid = \"disk-a\"\n";
      TavWireTransferFileRequest file{};
      file.instanceSequence = seq;
      file.fileType = 0;
      file.endOfFile = 1;
      file.dataLength = static_cast<uint32_t>(text.size());
      file.uncompressedLength = file.dataLength;
      TavWire::FillIdField(file.fileName, sizeof(file.fileName), "vm.qcf");
      std::vector<uint8_t> body;
      Append(body, file);
      body.insert(body.end(), text.begin(), text.end());
      c.Send(Frame(TAV_WIRE_PROTOCOL_TRANSFER_FILE, cmd++, sid, body));
      auto sent = c.Read();
      ASSERT_EQ(sent.header.code, 0u) << sent.Message();
      c.Send(Frame(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, cmd++, sid, SnapshotBody("disk-a")));
      auto snap = c.Read();
      ASSERT_EQ(snap.header.code, 0u) << snap.Message();
   }
   Kernix::Ref<Tav::Replica::TaskInfo> WaitTask(const SoapTestClient::Answer& a)
   {
      using State = Tav::Replica::TaskInfo::State;
      auto* task = dynamic_cast<Zulat::MoRef*>(a.result.get());
      EXPECT_TRUE(task) << a.fault;
      Kernix::Ref<Tav::Replica::TaskInfo> info;
      for (int i = 0; task && i < 1500; ++i) {
         SoapTestClient::Answer t = _client.Call<Tav::Replica::Task>(task->GetId(), "info");
         info = dynamic_cast<Tav::Replica::TaskInfo*>(t.result.get());
         if (!info || info->state == State::success || info->state == State::error)
            break;
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return info;
   }
   Kernix::Ref<Zulat::Any> Locations(const std::string& dir)
   {
      Kernix::Ref<Zulat::DataArray<Tav::Replica::IdentSpec>> out(new Zulat::DataArray<Tav::Replica::IdentSpec>());
      Kernix::Ref<Tav::Replica::IdentSpec> spec(new Tav::Replica::IdentSpec());
      spec->id = kGroup;
      spec->location = Kernix::Ref<Tav::Replica::Location>(MakeLocation("ds1", dir));
      out->items.emplace_back(spec);
      return Kernix::Ref<Zulat::Any>(out.get());
   }
   static Tav::Replica::HostFilePathLocation* MakeLocation(const std::string& ds, const std::string& rel)
   {
      auto* l = new Tav::Replica::HostFilePathLocation();
      l->hostDatastoreUUID = ds;
      l->hostPathname = rel;
      return l;
   }
   // Waits until the group object shows label as its newest instance: it
   // learns of an instance just after the instance's end is answered.
   void WaitForNewest(const std::string& label)
   {
      for (int i = 0; i < 200; ++i) {
         SoapTestClient::Answer a = _client.Call<Tav::Replica::ReplicationGroup>(kMoId, "latestInstance");
         auto* newest = dynamic_cast<Tav::Replica::GroupInstanceData*>(a.result.get());
         if (newest && newest->key == label)
            return;
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ADD_FAILURE() << "the group never showed " << label << " as its newest instance";
   }
   Kernix::Ref<Tav::Replica::GroupImageInfo> ActiveInfo()
   {
      SoapTestClient::Answer a = _client.Call<Tav::Replica::ReplicationGroup>(kMoId, "activeImageInfo");
      EXPECT_EQ(a.fault, "");
      return Kernix::Ref<Tav::Replica::GroupImageInfo>(dynamic_cast<Tav::Replica::GroupImageInfo*>(a.result.get()));
   }
   std::string ImageDiskPath(const Tav::Replica::GroupImageInfo& info)
   {
      auto* loc = dynamic_cast<Tav::Replica::HostFilePathLocation*>(
         info.virtualMachines->items.at(0)->disks->items.at(0)->diskIdent->location.get());
      return loc ? _host.Path("/kvol/volumes/" + loc->hostDatastoreUUID + "/" + loc->hostPathname) : std::string();
   }
   Kernix::Ref<Tav::Replica::TaskInfo> Revert(const Tav::Replica::GroupImageInfo&)
   {
      SoapTestClient::Answer active = _client.Call<Tav::Replica::ReplicationGroup>(kMoId, "activeImage");
      EXPECT_EQ(active.fault, "");
      return WaitTask(_client.Call<Tav::Replica::ReplicationGroup>(kMoId, "revertImage", {active.result, nullptr}));
   }

   static constexpr const char* kMoId = "Tav.Replica.Group.e2e-images-1";
   TempHostLayout _host;
   std::unique_ptr<TempGroup> _group;
   SoapTestClient _client{_host.Path("/var/run/korvan/proxy-tav")};
};

} // namespace
