/*
 * Runs simulator programs as child processes and exchanges everything with them through files in
 * one directory. The SimProcess constructor makes the directory and writes the inventory, then the
 * derived constructor calls its Launch, which builds the command line for Spawn; that forks,
 * executes and returns once the child has made its ready file. Afterwards tests replace the
 * inventory or search the call log. Stop and Start can be used in turn on the same directory.
 */
#include "tests/support/KelpdSim.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include "tests/support/SimFiles.h"
#include "tests/support/TempHostLayout.h"

namespace TavTest {

namespace {

// A self-signed certificate for "localhost" and 127.0.0.1; returns its
// thumbprint.
std::string MakeCertificate(const std::string& certPath, const std::string& keyPath)
{
   EVP_PKEY* key = EVP_RSA_gen(2048);
   X509* cert = X509_new();
   // The field counts from zero, so 2 means an X.509 version 3 certificate.
   X509_set_version(cert, 2);
   ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
   // Starting an hour in the past tolerates small clock differences; the end lies 30 days ahead.
   X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
   X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
   X509_set_pubkey(cert, key);
   X509_NAME* name = X509_get_subject_name(cert);
   X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
   // Issuer equals subject, which makes it self-signed. All fields must be set before X509_sign,
   // as the signature covers them.
   X509_set_issuer_name(cert, name);
   X509_sign(cert, key, EVP_sha256());
   FILE* f = std::fopen(certPath.c_str(), "w");
   PEM_write_X509(f, cert);
   std::fclose(f);
   f = std::fopen(keyPath.c_str(), "w");
   // With no cipher given, the key is written unencrypted and can be loaded without a passphrase.
   PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
   std::fclose(f);
   unsigned char md[EVP_MAX_MD_SIZE];
   unsigned int n = 0;
   X509_digest(cert, EVP_sha1(), md, &n);
   std::ostringstream os;
   // SHA-1 gives 20 bytes, so the text has 59 characters, like "0A:FF:...". The width is set for
   // each byte because it applies to one output only, and the int cast prints a number instead of
   // a character.
   for (unsigned int i = 0; i < n; ++i)
      os << (i ? ":" : "") << std::uppercase << std::hex << std::setw(2) << std::setfill('0') << int(md[i]);
   X509_free(cert);
   EVP_PKEY_free(key);
   return os.str();
}

} // namespace

SimProcess::SimProcess(std::string dir, std::string inventory, std::string hostRoot)
   : _dir(std::move(dir)),
     _hostRoot(std::move(hostRoot))
{
   ::mkdir(_dir.c_str(), 0755);
   SetInventory(inventory);
}

SimProcess::~SimProcess() { Stop(); }

void SimProcess::SetInventory(const std::string& json) const { SimFiles::Replace(_dir + "/inventory.json", json); }

std::vector<std::string> SimProcess::Calls() const { return SimFiles::Lines(_dir + "/calls.log"); }

// Counts matching lines, not occurrences: a line holding text twice adds one.
size_t SimProcess::CountCalls(const std::string& text) const
{
   size_t n = 0;
   for (const std::string& l : Calls())
      n += l.find(text) != std::string::npos;
   return n;
}

// Calls logged before the wait began count too. The log is searched before the clock is checked,
// so even a zero deadline looks once.
bool SimProcess::WaitForCall(const std::string& text, std::chrono::milliseconds deadline) const
{
   const auto end = std::chrono::steady_clock::now() + deadline;
   while (CountCalls(text) == 0) {
      if (std::chrono::steady_clock::now() >= end)
         return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   return true;
}

// Returns when readyFile exists and throws if the fork fails, the child ends early or 20 seconds
// pass. A file left by an earlier run is removed first, or a restart would seem ready at once.
// argv[0] must be a path, since execve does not search PATH.
void SimProcess::Spawn(const std::vector<std::string>& argv, const std::string& readyFile)
{
   ::unlink(readyFile.c_str());
   const std::string log = _dir + "/stderr.log";
   // Made before the fork: the child of a threaded program may only exec.
   std::vector<std::string> env;
   for (char** e = environ; *e != nullptr; ++e) {
      // An inherited value is left out only when _hostRoot replaces it, so the child never gets
      // two entries; 15 is the length of "TAVD_HOST_ROOT=".
      if (_hostRoot.empty() || std::strncmp(*e, "TAVD_HOST_ROOT=", 15) != 0) {
         env.emplace_back(*e);
      }
   }
   if (!_hostRoot.empty()) {
      env.push_back("TAVD_HOST_ROOT=" + _hostRoot);
   }
   // These pointers refer into env, which must not change from here until the exec.
   std::vector<char*> envp;
   for (std::string& e : env)
      envp.push_back(e.data());
   envp.push_back(nullptr);
   std::vector<char*> args;
   for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
   args.push_back(nullptr);
   // Taken before the fork so the child can tell whether it has been orphaned. On Linux the death
   // signal follows the thread that forked, so that thread has to outlive the simulator.
   const pid_t parent = ::getpid();
   _pid = ::fork();
   if (_pid < 0)
      throw std::runtime_error("fork of " + argv[0] + " failed");
   if (_pid == 0) {
      // A test that dies leaves no simulator behind.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent)
         ::_exit(127); // the test died before the signal was armed
      FILE* err = std::freopen(log.c_str(), "a", stderr);
      (void)err;
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
   }
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   while (std::chrono::steady_clock::now() < deadline) {
      struct stat st {};
      if (::stat(readyFile.c_str(), &st) == 0)
         return;
      int status = 0;
      // The child is reaped here, and clearing _pid keeps a later Stop from signalling a number
      // the system may have given to another process.
      if (::waitpid(_pid, &status, WNOHANG) == _pid) {
         _pid = -1;
         throw std::runtime_error(argv[0] + " ended at start; see " + log);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   // Here the child is still running, so it is killed and reaped before the throw.
   Stop();
   throw std::runtime_error(argv[0] + " did not start listening; see " + log);
}

// Does nothing without a child, so repeated calls and the destructor are fine. The simulator gets
// no chance to tidy up, and waitpid keeps it from staying a zombie.
void SimProcess::Stop()
{
   if (_pid <= 0)
      return;
   ::kill(_pid, SIGKILL);
   int status = 0;
   ::waitpid(_pid, &status, 0);
   _pid = -1;
}

void SimProcess::Start()
{
   if (_pid <= 0)
      Launch();
}

KelpdSim::KelpdSim(std::string dir, std::string inventory)
   : SimProcess(std::move(dir), std::move(inventory))
{
   // The certificate files must exist before Launch names them. Launch is called here because a
   // virtual call in the SimProcess constructor would not reach this class.
   _thumbprint = MakeCertificate(_dir + "/cert.pem", _dir + "/key.pem");
   Launch();
}

KelpdSim::KelpdSim(const TempHostLayout& host, std::string inventory)
   : SimProcess(host.Path("/var/run/kelpd-sim"), std::move(inventory), host.Root())
{
   _thumbprint = MakeCertificate(_dir + "/cert.pem", _dir + "/key.pem");
   Launch();
}

std::string KelpdSim::LocalPorts() const { return "80=" + std::to_string(_port); }

void KelpdSim::Launch()
{
   const std::string portFile = _dir + "/port";
   Spawn({KELPD_BIN_PATH, "--port", std::to_string(_port), "--port-file", portFile, "--inventory",
          _dir + "/inventory.json", "--log", _dir + "/calls.log", "--state-dir", _dir + "/state", "--cert",
          _dir + "/cert.pem", "--key", _dir + "/key.pem"},
         portFile);
   bool found = false;
   // Keeps the port the simulator reported. A later Start passes it back through --port, asking
   // for the one that LocalPorts has already given out.
   _port = std::stoi(SimFiles::Read(portFile, found));
}

// The default path reads _dir, not dir, which has been moved from by then; the base is built
// first, so _dir is ready.
WydSim::WydSim(std::string dir, std::string inventory, std::string socketPath)
   : SimProcess(std::move(dir), std::move(inventory)),
     _socket(socketPath.empty() ? _dir + "/proxy-wyd" : std::move(socketPath))
{
   Launch();
}

void WydSim::Launch()
{
   const std::string ready = _dir + "/ready";
   Spawn({WYD_BIN_PATH, "--socket", SocketPath(), "--ready-file", ready, "--inventory", _dir + "/inventory.json",
          "--log", _dir + "/calls.log"},
         ready);
}

// Texts are joined without escaping, so names and the address must be fit for a JSON string, and
// each entry of vms must be a complete JSON value. The "vms" key is left out when there are none.
std::string KelpdSim::LocalHostInventory(const std::vector<std::string>& datastores, bool inMaintenanceMode,
                                         const std::string& address, const std::vector<std::string>& vms)
{
   std::string json = std::string(R"({"host":{"runtime.inMaintenanceMode":)") + (inMaintenanceMode ? "true" : "false") +
                      R"(,"config.virtualNicManagerInfo.netConfig":{"NetConfig":[{"nicType":"tavReplication",)"
                      R"("selectedVnic":["vmk1"],"candidateVnic":[{"key":"vmk1","device":"vmk1",)"
                      R"("ipAddress":")" +
                      address + R"("}]}]}},"datastores":[)";
   for (size_t i = 0; i < datastores.size(); ++i) {
      // Ids count from 1 in list order. The rfind at position 0 is a prefix test: {"ds1",
      // "qarn:x"} gives a plain datastore-1 and a datastore-2 with type "qarn" and the capability
      // block.
      json += (i == 0 ? "" : ",") + std::string(R"({"id":"datastore-)") + std::to_string(i + 1) +
              R"(","summary":{"name":")" + datastores[i] + R"(","url":"/kvol/volumes/)" + datastores[i] +
              (datastores[i].rfind("qarn:", 0) == 0
                  ? R"(","accessible":true,"type":"qarn"},"capability":{"directoryHierarchySupported":true}})"
                  : R"(","accessible":true}})");
   }
   json += "]";
   if (!vms.empty()) {
      json += R"(,"vms":[)";
      for (size_t i = 0; i < vms.size(); ++i) {
         json += (i == 0 ? "" : ",") + vms[i];
      }
      json += "]";
   }
   return json + "}";
}

} // namespace TavTest
