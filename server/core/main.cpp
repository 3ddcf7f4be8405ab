// Entry point of tavd. The start-up sequence grows here as subsystems land.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
   for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--version") == 0) {
         std::printf("tavd 0.1.0\n");
         return 0;
      }
   }
   sigset_t set;
   sigemptyset(&set);
   sigaddset(&set, SIGTERM);
   sigaddset(&set, SIGINT);
   pthread_sigmask(SIG_BLOCK, &set, nullptr);
   std::printf("tavd: running (pid %d)\n", static_cast<int>(getpid()));
   std::fflush(stdout);
   int sig = 0;
   sigwait(&set, &sig);
   std::printf("tavd: stopping on signal %d\n", sig);
   return 0;
}
