// Test support: the object-store file-system daemon simulator as a process,
// listening where the client connects (QbfsSocketPath()): on "QBFSD_IPC" in a
// temporary folder that is the test's working folder while it runs, or below
// the host layout's root when another test of the program has set one (the
// root is fixed for the process once read).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server/storage/QbfsClient.h"
#include "tests/support/TempDir.h"

extern char** environ;

class ObjectStoreFsdProcess {
public:
   // extraArgs: simulator options (--status, --silent, ...). ok() tells
   // whether it came up.
   explicit ObjectStoreFsdProcess(const std::vector<std::string>& extraArgs = {})
   {
      _dir = _dirTmp.Path();
      _oldCwd = std::filesystem::current_path();
      std::filesystem::current_path(_dir);
      std::filesystem::create_directories(_dir + "/store");
      _socket = std::filesystem::absolute(TavServer::QbfsSocketPath()).string();
      std::vector<std::string> args = {OBJSTORE_FSD_BIN, "--socket", _socket,     "--root",
                                       _dir + "/store",  "--record", RecordPath()};
      args.insert(args.end(), extraArgs.begin(), extraArgs.end());
      std::vector<char*> argv;
      for (auto& a : args) {
         argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) {
         return;
      }
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
      if (posix_spawn(&_pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
         _pid = -1;
      }
      posix_spawn_file_actions_destroy(&fa);
      close(fds[1]);
      // Wait for its "ready" line (or its end, when it failed to start).
      std::string line;
      struct pollfd p = {fds[0], POLLIN, 0};
      while (_pid > 0 && line.find('\n') == std::string::npos && poll(&p, 1, 20000) == 1) {
         char buf[64];
         ssize_t n = read(fds[0], buf, sizeof buf);
         if (n <= 0) {
            break;
         }
         line.append(buf, static_cast<size_t>(n));
      }
      close(fds[0]);
      _ready = line.rfind("ready", 0) == 0;
   }
   ~ObjectStoreFsdProcess()
   {
      if (_pid > 0) {
         kill(_pid, SIGTERM);
         int status = 0;
         waitpid(_pid, &status, 0);
      }
      std::filesystem::current_path(_oldCwd);
   }
   ObjectStoreFsdProcess(const ObjectStoreFsdProcess&) = delete;
   ObjectStoreFsdProcess& operator=(const ObjectStoreFsdProcess&) = delete;

   bool ok() const { return _ready; }
   const std::string& dir() const { return _dir; }
   const std::string& socketPath() const { return _socket; }
   std::string RecordPath() const { return _dir + "/requests.bin"; }
   // Every request received so far, records and extra data back to back.
   std::vector<uint8_t> Requests() const
   {
      std::ifstream in(RecordPath(), std::ios::binary);
      return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
   }

private:
   TavTest::TempDir _dirTmp{"tavfsd"};
   std::string _dir;
   std::string _socket;
   std::filesystem::path _oldCwd;
   pid_t _pid = -1;
   bool _ready = false;
};
