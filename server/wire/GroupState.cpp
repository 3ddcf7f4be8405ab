/*
 * Holds the process-wide registry of groups by id and fills it from disk. LoadFromVolumes reads
 * each volume's tav-groups directory, builds an ActiveGroup and its GroupClientHandler per group,
 * and registers the resulting GroupState. Lookup hands out shared ownership, so a state can
 * outlive its removal by Release. One mutex guards the map and is held only for the map access
 * itself.
 */
#include "server/storage/GroupState.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/kernix/Logger.h"
#include "server/wire/GroupClientHandler.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {
std::mutex gLock;
std::map<std::string, std::shared_ptr<GroupState>>& Groups()
{
   // Allocated once and never deleted, so the map stays usable while static objects are destroyed
   // at exit.
   static auto* groups = new std::map<std::string, std::shared_ptr<GroupState>>;
   return *groups;
}
} // namespace

void GroupState::Register(std::shared_ptr<GroupState> state)
{
   std::lock_guard<std::mutex> g(gLock);
   // A state registered under an id already present replaces the earlier one.
   Groups()[state->GroupId()] = std::move(state);
}

std::shared_ptr<GroupState> GroupState::Lookup(const std::string& groupId)
{
   std::lock_guard<std::mutex> g(gLock);
   auto it = Groups().find(groupId);
   return it == Groups().end() ? nullptr : it->second;
}

void GroupState::Release(const std::string& groupId)
{
   std::shared_ptr<GroupState> state;
   {
      std::lock_guard<std::mutex> g(gLock);
      auto it = Groups().find(groupId);
      if (it == Groups().end()) {
         return;
      }
      // This reference keeps the state alive after the erase, so its session can be cleared once
      // the lock is released; an unknown id is ignored.
      state = it->second;
      Groups().erase(it);
   }
   if (state->Handler()) {
      state->Handler()->ClearSession();
   }
}

size_t GroupState::LoadFromVolumes(const std::string& volumesDir)
{
   namespace fs = std::filesystem;
   size_t count = 0;
   std::error_code ec;
   // If the directory cannot be opened, the error code makes this an end iterator and the result
   // is 0 rather than an exception.
   for (const auto& ds : fs::directory_iterator(volumesDir, ec)) {
      std::error_code ec2;
      const fs::path groups = ds.path() / "tav-groups";
      if (!fs::is_directory(groups, ec2)) {
         continue;
      }
      for (const auto& dir : fs::directory_iterator(groups, ec2)) {
         const std::string groupId = dir.path().filename().string();
         std::ifstream in(dir.path() / "disks");
         if (!in) {
            continue;
         }
         std::vector<ActiveGroup::DiskConfig> disks;
         std::string line;
         bool ok = true;
         while (std::getline(in, line)) {
            if (line.empty()) {
               continue;
            }
            std::istringstream words(line);
            ActiveGroup::DiskConfig d;
            // A line is an id and a size, such as "d1 4096"; further words are ignored. A missing
            // size, or an id with "/" or "..", as in "../d1 4096", rejects the whole group, not
            // just that disk.
            if (!(words >> d.diskId >> d.sizeBytes) || d.diskId.find('/') != std::string::npos ||
                d.diskId.find("..") != std::string::npos) {
               ok = false;
               break;
            }
            disks.push_back(d);
         }
         if (!ok) {
            Kernix::Service::Log(TavLogger::MiscLog(), 4, "Group %1: unreadable disk list, not registered", groupId);
            continue;
         }
         // Stays 0 when the sessionID file is absent or does not begin with a number.
         uint64_t sessionId = 0;
         std::ifstream sid(dir.path() / "sessionID");
         if (sid) {
            sid >> sessionId;
         }
         auto group = std::make_shared<ActiveGroup>(groupId, dir.path().string(), std::move(disks));
         auto handler =
            std::make_shared<GroupClientHandler>(group, sessionId, (dir.path() / "sessionID").string());
         Register(std::make_shared<GroupState>(groupId, handler));
         ++count;
      }
   }
   return count;
}

} // namespace TavServer
