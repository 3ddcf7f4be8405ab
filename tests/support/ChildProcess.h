// A program started as a child process (looked up on PATH, with this
// process's environment) and waited for, as the benchmarks run the tools
// they compare against.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace TavTest {

// The child's pid, or -1 with the reason (an errno value) in error; quiet
// sends the child's standard output to /dev/null.
inline pid_t SpawnChild(const std::vector<std::string>& args, bool quiet, int& error)
{
   std::vector<char*> argv;
   for (const auto& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
   }
   argv.push_back(nullptr);
   posix_spawn_file_actions_t fa;
   posix_spawn_file_actions_init(&fa);
   if (quiet) {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
   }
   pid_t pid = -1;
   error = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
   posix_spawn_file_actions_destroy(&fa);
   return error == 0 ? pid : -1;
}

// The child's exit code, or 128 and the number of the signal that ended it.
inline int WaitChild(pid_t pid)
{
   int status = 0;
   while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
   return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace TavTest
