#include "tests/support/KproxydSim.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace TavTest {

namespace {

std::string Slurp(const std::string& path, bool& found)
{
   std::ifstream in(path, std::ios::binary);
   found = static_cast<bool>(in);
   std::ostringstream text;
   if (in)
      text << in.rdbuf();
   return text.str();
}

} // namespace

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
      const std::string text = Slurp(portFile, found);
      if (found && !text.empty() && text.back() == '\n') {
         _port = std::stoi(text);
         return;
      }
      int status = 0;
      if (::waitpid(_pid, &status, WNOHANG) == _pid) {
         _pid = -1;
         throw std::runtime_error("kproxyd ended at start; see " + log);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   Stop();
   throw std::runtime_error("kproxyd did not start listening; see " + log);
}

void KproxydSim::Stop()
{
   if (_pid <= 0)
      return;
   ::kill(_pid, SIGTERM);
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
   std::string text = Slurp(_dir + "/" + name, found);
   if (!found)
      return std::nullopt;
   return text;
}

std::vector<std::string> KproxydSim::Requests() const
{
   bool found = false;
   std::istringstream in(Slurp(_dir + "/requests.log", found));
   std::vector<std::string> out;
   std::string line;
   while (std::getline(in, line)) {
      if (!line.empty())
         out.push_back(line);
   }
   return out;
}

bool KproxydSim::WaitForRequests(size_t count, std::chrono::milliseconds deadline) const
{
   const auto end = std::chrono::steady_clock::now() + deadline;
   while (Requests().size() < count) {
      if (std::chrono::steady_clock::now() >= end)
         return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   return true;
}

void KproxydSim::SetControl(const std::string& text) const
{
   const std::string path = _dir + "/control";
   const std::string tmp = path + ".new";
   {
      std::ofstream out(tmp, std::ios::trunc);
      out << text;
   }
   std::rename(tmp.c_str(), path.c_str());
}

} // namespace TavTest
