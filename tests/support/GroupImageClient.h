// GroupImageClient: what an end-to-end test does with a group's images over
// the managed-object API of a started tavd-bin (images made, reverted and
// promoted as tasks, the active image read back), and the test run's view
// of an image's disk files through the virtual-disk library, as a test-run
// machine reads and writes them.
//
// The calls go through the test's logged-in SoapTestClient; one
// GroupImageClient is used by one test thread. Not copyable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/SoapTestClient.h"
#include "tests/support/TempHostLayout.h"
#include "tests/support/WireSessionClient.h"
#include "types/TavReplica.h"

namespace TavTest {

class GroupImageClient {
public:
   GroupImageClient(SoapTestClient& client, const TempHostLayout& host, std::string groupId)
      : _client(client),
        _host(host),
        _groupId(std::move(groupId)),
        _moId("Tav.Replica.Group." + _groupId)
   {}
   GroupImageClient(const GroupImageClient&) = delete;
   GroupImageClient& operator=(const GroupImageClient&) = delete;

   const std::string& MoId() const { return _moId; }

   // Calls a method of the group object.
   SoapTestClient::Answer Call(const char* method, Zulat::ArgVector args = {});
   // The task of a call's answer, followed until it ends (up to 30 s): its
   // last information, null when the answer held no task.
   Kernix::Ref<Tav::Replica::TaskInfo> WaitTask(const SoapTestClient::Answer& a);
   // The task of a call's answer as it stands now.
   Kernix::Ref<Tav::Replica::TaskInfo> TaskNow(const SoapTestClient::Answer& a);

   // One image location: the group's machine in folder dir of datastore ds.
   Kernix::Ref<Zulat::Any> Locations(const std::string& ds, const std::string& dir) const;
   // createTestBubbleImage / createFailoverImage of instance (empty: the
   // newest) into folder dir of datastore ds, waited for.
   Kernix::Ref<Tav::Replica::TaskInfo> CreateTestBubble(const std::string& instance, const std::string& ds,
                                                        const std::string& dir);
   Kernix::Ref<Tav::Replica::TaskInfo> CreateFailover(const std::string& ds, const std::string& dir);
   // The group's activeImageInfo, null when it has none.
   Kernix::Ref<Tav::Replica::GroupImageInfo> ActiveInfo();
   // revertImage of the active image, waited for.
   Kernix::Ref<Tav::Replica::TaskInfo> Revert();
   // promoteImage of the active image; the answer holds its task.
   SoapTestClient::Answer Promote();
   // cancelPromote, waited for.
   Kernix::Ref<Tav::Replica::TaskInfo> CancelPromote();
   // Task.cancel on the task of a call's answer; the fault's name, or "".
   std::string CancelTask(const SoapTestClient::Answer& a);
   // Full path of disk i of the image's machine.
   std::string ImageDiskPath(const Tav::Replica::GroupImageInfo& info, size_t i = 0) const;

private:
   SoapTestClient& _client;
   const TempHostLayout& _host;
   const std::string _groupId;
   const std::string _moId;
};

// One complete instance sent on a session of the group: the blocks of its
// disks, then the configuration file of the protected machine naming each
// disk as its source disk "/protected/<diskId>.kdisk".
struct InstanceBlock {
   std::string diskId;
   uint64_t offset = 0;
   std::vector<uint8_t> bytes;
};
void SendInstanceWithConfig(WireSessionClient& c, uint64_t sid, uint32_t& cmd, const std::string& label, uint32_t seq,
                            const std::vector<std::string>& diskIds, const std::vector<InstanceBlock>& blocks);

// Whole sectors of the disk file at path, through the virtual-disk library.
// A failure is a test failure (and an empty read).
std::vector<uint8_t> ReadDiskFile(const std::string& path, uint64_t offset, uint32_t length);
void WriteDiskFile(const std::string& path, uint64_t offset, const std::vector<uint8_t>& data);
void UnmapDiskFile(const std::string& path, uint64_t offset, uint32_t length);

} // namespace TavTest
