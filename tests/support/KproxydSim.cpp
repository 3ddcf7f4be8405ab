/*
 * Runs the kproxyd program as a child process and talks to it through files in one folder: port,
 * request log and documents are read from there, and the control text is written there. Launch
 * returns only once the port file holds a number, so a constructed or restarted simulator has a
 * known port. A positive _pid means there is a child to reap; Stop resets it but leaves _port,
 * which lets Start ask for the same port again.
 */
#include "tests/support/KproxydSim.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include "tests/support/SimFiles.h"

namespace TavTest {

KproxydSim::KproxydSim(std::string dir)
   : _dir(std::move(dir))
{
   ::mkdir(_dir.c_str(), 0755);
   Launch(0);
}

KproxydSim::~KproxydSim() { Stop(); }

std::string KproxydSim::LocalPorts() const { return "549=" + std::to_string(_port); }

void KproxydSim::Launch(int port)
{
   // A port file left by the previous child would be taken for the new one's answer, so it is
   // removed before the fork.
   const std::string portFile = _dir + "/port";
   ::unlink(portFile.c_str());
   const std::string portText = std::to_string(port);
   const std::string control = _dir + "/control";
   const std::string log = _dir + "/kproxyd.log";
   _pid = ::fork();
   if (_pid < 0)
      throw std::runtime_error("fork of kproxyd failed");
   if (_pid == 0) {
      FILE* err = std::freopen(log.c_str(), "a", stderr);
      (void)err;
      ::execl(KPROXYD_BIN_PATH, "kproxyd", "--port", portText.c_str(), "--dir", _dir.c_str(), "--control",
              control.c_str(), "--port-file", portFile.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
   }
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   while (std::chrono::steady_clock::now() < deadline) {
      bool found = false;
      const std::string text = SimFiles::Read(portFile, found);
      // The final newline marks a complete number: a read that catches only "54" of "54321\n" is
      // passed over and tried again 10 ms later.
      if (found && !text.empty() && text.back() == '\n') {
         _port = std::stoi(text);
         return;
      }
      int status = 0;
      // A child that has already exited, with 127 when the exec failed, ends the wait at once. It
      // is reaped here, so _pid is cleared to keep Stop from signalling a number the system may
      // reuse.
      if (::waitpid(_pid, &status, WNOHANG) == _pid) {
         _pid = -1;
         throw std::runtime_error("kproxyd ended at start; see " + log);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   // A constructor that throws gets no destructor call, so the child has to be ended here.
   Stop();
   throw std::runtime_error("kproxyd did not start listening; see " + log);
}

void KproxydSim::Stop()
{
   if (_pid <= 0)
      return;
   ::kill(_pid, SIGTERM);
   // 500 polls of 10 ms give the child about five seconds to end by itself.
   for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(_pid, &status, WNOHANG) == _pid) {
         _pid = -1;
         return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   ::kill(_pid, SIGKILL);
   int status = 0;
   ::waitpid(_pid, &status, 0);
   _pid = -1;
}

void KproxydSim::Start()
{
   if (_pid <= 0)
      Launch(_port);
}

std::optional<std::string> KproxydSim::Document(const std::string& name) const
{
   bool found = false;
   std::string text = SimFiles::Read(_dir + "/" + name, found);
   if (!found)
      return std::nullopt;
   return text;
}

std::vector<std::string> KproxydSim::Requests() const { return SimFiles::Lines(_dir + "/requests.log"); }

bool KproxydSim::WaitForRequests(size_t count, std::chrono::milliseconds deadline) const
{
   const auto end = std::chrono::steady_clock::now() + deadline;
   // The log is read again on each round, and before the clock is checked, so even a zero deadline
   // gets one look.
   while (Requests().size() < count) {
      if (std::chrono::steady_clock::now() >= end)
         return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   return true;
}

void KproxydSim::SetControl(const std::string& text) const { SimFiles::Replace(_dir + "/control", text); }

} // namespace TavTest
