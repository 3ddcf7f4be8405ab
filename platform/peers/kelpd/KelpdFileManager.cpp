// The kelpd simulator's file manager, and the tasks its calls start.
//
// Paths are datastore paths "[<datastore>] <relative path>" under the host
// folder's volumes ("<TAVD_HOST_ROOT>/kvol/volumes/<datastore>/..."), or
// "[] <absolute path>" of the host. Each
// *_Task call does its work at once and starts a task object "task-f<n>"
// that the property collector reports: state 2 (success) with its result,
// or 3 (error) with the file fault. Inventory keys read here:
//   "fileTasks": {"<method>": {"state": n, "progress": p}}  the call's task
//       stays in that state (1: running, for a task that never ends) and
//       does no work
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "platform/helpers/HostRoot.h"
#include "platform/peers/kelpd/Kelpd.h"

namespace Kelpd {

namespace {

constexpr int32_t kSuccess = 2;
constexpr int32_t kError = 3;

std::mutex gLock;
PeerSim::ObjectModel gTasks;
std::atomic<uint64_t> gNextTask{1};

std::string LocalPath(const std::string& datastorePath)
{
   // "[ds] rel/path", or "[] /absolute/path" (already below the host folder
   // when the caller's volumes root is).
   const size_t close = datastorePath.find(']');
   if (datastorePath.empty() || datastorePath[0] != '[' || close == std::string::npos)
      PeerSim::Throw("InvalidDatastorePath", "Invalid datastore path " + datastorePath);
   const std::string ds = datastorePath.substr(1, close - 1);
   std::string rel = datastorePath.substr(close + 1);
   while (!rel.empty() && rel[0] == ' ')
      rel.erase(0, 1);
   if (ds.empty()) {
      const std::string root = Plat::HostRoot();
      if (rel.empty() || rel[0] != '/')
         PeerSim::Throw("InvalidDatastorePath", "Invalid datastore path " + datastorePath);
      return !root.empty() && rel.compare(0, root.size() + 1, root + "/") == 0 ? rel : Plat::HostPath(rel);
   }
   return Plat::HostPath("/kvol/volumes/" + ds + (rel.empty() ? "" : "/" + rel));
}

Zulat::SoapNode FileFault(const std::string& type, const std::string& path, const std::string& message)
{
   Zulat::SoapNode fault("error", std::string(), type);
   fault.Add("file", path);
   fault.Add("msg", message);
   return fault;
}

// Records the task and returns its reference.
Zulat::SoapNode StartTask(const std::string& method, int32_t state, std::optional<Zulat::SoapNode> error,
                          std::optional<int32_t> progress)
{
   const std::string id = "task-f" + std::to_string(gNextTask++);
   PeerSim::SimObject task;
   task.type = "Task";
   Zulat::SoapNode infoNode("info", std::string(), "TaskInfo");
   infoNode.Add("key", id);
   infoNode.Add("descriptionId", method);
   infoNode.AddInt("state", state);
   if (progress)
      infoNode.AddInt("progress", *progress);
   infoNode.Add("queueTime", std::to_string(gNextTask.load()));
   if (error)
      infoNode.Add(*error);
   task.props["info"] = infoNode;
   task.props["info.state"] = Zulat::SoapNode("info.state", std::to_string(state));
   if (progress)
      task.props["info.progress"] = Zulat::SoapNode("info.progress", std::to_string(*progress));
   if (error) {
      Zulat::SoapNode e = *error;
      e.name = "info.error";
      task.props["info.error"] = e;
   }
   {
      std::lock_guard<std::mutex> g(gLock);
      gTasks[id] = std::move(task);
   }
   GetServer().Log("task " + id + " " + method + " state " + std::to_string(state));
   GetServer().collectorChanged.notify_all();
   return Zulat::SoapNode("returnval", id, "Task");
}

// The behaviour the inventory asks for, when it overrides the call's work.
bool Overridden(const std::string& method, Zulat::SoapNode& out)
{
   auto inv = GetServer().Inventory();
   if (!inv->HasMember("fileTasks") || !(*inv)["fileTasks"].IsObject())
      return false;
   const auto& tasks = (*inv)["fileTasks"];
   if (!tasks.HasMember(method.c_str()))
      return false;
   const auto& t = tasks[method.c_str()];
   const int32_t state = t.HasMember("state") ? t["state"].GetInt() : 1;
   std::optional<int32_t> progress;
   if (t.HasMember("progress"))
      progress = t["progress"].GetInt();
   out = StartTask(method, state, std::nullopt, progress);
   return true;
}

Zulat::SoapNode Finish(const std::string& method, const std::error_code& ec, const std::string& path)
{
   if (!ec)
      return StartTask(method, kSuccess, std::nullopt, std::nullopt);
   const char* type = ec == std::errc::no_such_file_or_directory ? "FileNotFound"
                      : ec == std::errc::file_exists             ? "FileAlreadyExists"
                                                                 : "CannotAccessFile";
   return StartTask(method, kError, FileFault(type, path, ec.message()), std::nullopt);
}

const PeerSim::Registrar sDelete("DeleteDatastoreFile_Task", [](PeerSim::CallContext& ctx) {
   Zulat::SoapNode overridden;
   if (Overridden("DeleteDatastoreFile_Task", overridden))
      return overridden;
   const std::string name = ctx.ArgText("name");
   const std::string local = LocalPath(name);
   std::error_code ec;
   if (!std::filesystem::exists(local, ec)) {
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
   } else {
      std::filesystem::remove_all(local, ec);
   }
   return Finish("DeleteDatastoreFile_Task", ec, name);
});

const PeerSim::Registrar sMove("MoveDatastoreFile_Task", [](PeerSim::CallContext& ctx) {
   Zulat::SoapNode overridden;
   if (Overridden("MoveDatastoreFile_Task", overridden))
      return overridden;
   const std::string source = ctx.ArgText("sourceName");
   std::error_code ec;
   std::filesystem::rename(LocalPath(source), LocalPath(ctx.ArgText("destinationName")), ec);
   return Finish("MoveDatastoreFile_Task", ec, source);
});

const PeerSim::Registrar sCopy("CopyDatastoreFile_Task", [](PeerSim::CallContext& ctx) {
   Zulat::SoapNode overridden;
   if (Overridden("CopyDatastoreFile_Task", overridden))
      return overridden;
   const std::string source = ctx.ArgText("sourceName");
   std::error_code ec;
   std::filesystem::copy(LocalPath(source), LocalPath(ctx.ArgText("destinationName")),
                         std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive,
                         ec);
   return Finish("CopyDatastoreFile_Task", ec, source);
});

const PeerSim::Registrar sMakeDirectory("MakeDirectory", [](PeerSim::CallContext& ctx) {
   const std::string name = ctx.ArgText("name");
   const std::string local = LocalPath(name);
   std::error_code ec;
   if (std::filesystem::exists(local, ec))
      PeerSim::Throw("FileAlreadyExists", "File " + name + " already exists");
   if (ctx.ArgText("createParentDirectories") == "true") {
      std::filesystem::create_directories(local, ec);
   } else {
      std::filesystem::create_directory(local, ec);
   }
   if (ec)
      PeerSim::Throw(ec == std::errc::no_such_file_or_directory ? "FileNotFound" : "CannotAccessFile", ec.message());
   return Zulat::SoapNode("returnval");
});

const bool sModelHook = [] {
   AddModelHook([](PeerSim::ObjectModel& m) {
      std::lock_guard<std::mutex> g(gLock);
      for (const auto& [id, object] : gTasks)
         m[id] = object;
   });
   return true;
}();

} // namespace

std::string LocalDatastorePath(const std::string& datastorePath) { return LocalPath(datastorePath); }

Zulat::SoapNode FinishedFileTask(const std::string& method, const std::error_code& ec, const std::string& path)
{
   return Finish(method, ec, path);
}

Zulat::SoapNode FailedFileTask(const std::string& method, const std::string& faultType, const std::string& path,
                               const std::string& message)
{
   return StartTask(method, kError, FileFault(faultType, path, message), std::nullopt);
}

Zulat::SoapNode OverriddenFileTask(const std::string& method, bool& overridden)
{
   Zulat::SoapNode out;
   overridden = Overridden(method, out);
   return out;
}

} // namespace Kelpd
