// CommandLine: the command line of tavd, parsed into one settings record.
//
// Everything here runs before the named log channels exist, so messages go
// to the FILE streams handed in (standard error and standard output in the
// program, memory streams in tests). Nothing here ends the process: every
// function that would end it returns the exit code instead, and the caller
// exits. That keeps the option table testable and leaves the one exit point
// in the start-up sequence.
//
// Thread safety: Parse uses getopt_long, whose state is process-wide; call it
// from one thread at a time.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace TavServer {

// Exit codes of the process. One per start-up failure; scripts and the host's
// service manager read them, so the numbers never change.
namespace ExitCode {
inline constexpr int Ok = 0;
inline constexpr int Usage = 11;
inline constexpr int Preferences = 12;
inline constexpr int ReplicaState = 14;
inline constexpr int Ports = 16;
inline constexpr int Listeners = 18;
inline constexpr int Daemon = 22;
inline constexpr int Signals = 23;
inline constexpr int StorageMap = 24;
inline constexpr int TooManyPorts = 25;
inline constexpr int PersistentCleanups = 26;
inline constexpr int StressOption = 27;
inline constexpr int LibrarySetup = 30;
inline constexpr int NoLocalHost = 31;
inline constexpr int Hsi = 32;
inline constexpr int Maintenance = 33;
inline constexpr int KernelEvents = 34;
inline constexpr int MirrorControl = 35;
} // namespace ExitCode

inline constexpr int kDefaultPlainPort = 31031;
inline constexpr int kDefaultTlsPort = 32032;
inline constexpr const char* kSirexInterfaceVersion = "0.17.12";
inline constexpr const char* kProductVersion = "8.0.0";
inline constexpr unsigned kMdvVersionMajor = 20;
inline constexpr unsigned kMdvVersionMinor = 24;

// The settings the command line gives, owned by the entry point for the life
// of the process.
struct CommandLineSettings {
   std::vector<int> plainPorts;            // --mdvport, appended
   std::vector<int> tlsPorts;              // --mdvsport, appended
   bool daemon = false;                    // --daemon
   bool logStdio = false;                  // --logstdio
   std::optional<std::string> pidFile;     // --pidfile
   std::optional<std::string> coreConfig;  // --coreconfig
   std::optional<std::string> dumpConfig;  // --dumpconfig
   std::optional<std::string> stdoutLog;   // --stdoutlog
   std::vector<std::string> stressOptions; // --stressopt, appended
   bool printSirexVersion = false;
   bool printMdvVersion = false;
   bool printBuildNumber = false;
   bool updateMappingOwner = false;
   bool updateGroupOwner = false;
   std::vector<std::string> maintenanceValues; // replaced by each update option
   bool testStorage = false;
   std::string testStorageConfig;
   bool testDsControl = false;
   std::optional<std::string> testDsControlDisks;
   std::vector<std::string> mirrorTestDisks;
   bool fakeDiskOps = false;            // --fake-diskops
   bool fakeDiskIo = false;             // --fake-diskio
   std::vector<std::string> otherWords; // words that are not options
   std::string programName = "tavd";    // argv[0], for the usage text

   bool RedirectsStdio() const { return daemon || logStdio; }
};

// The build number printed by --print-build-num, fixed when the program is
// built (TAV_BUILD_NUMBER), 0 for a developer build.
unsigned BuildNumber();

namespace CommandLine {

// Parses argv into *settings with GNU getopt_long (":H"). Returns an exit
// code when parsing ends the process (usage 11, port syntax 16, string list
// 33, --testmode-mirror-combine without exactly two values 11), with the
// message already written to err; nullopt to go on. Words that are not options
// are collected in settings->otherWords for Finish. argv is permuted.
// REQUIRES: settings is freshly constructed.
std::optional<int> Parse(int argc, char** argv, CommandLineSettings* settings, std::FILE* err);

// The steps after parsing that need no process set-up: a word that is not an
// option (11), the default ports, the print-and-exit options (0, printed to
// out). syslogUnknown is called with the system-log form of the unknown-word
// message when the process runs with redirected streams.
std::optional<int> Finish(CommandLineSettings* settings, std::FILE* out, std::FILE* err,
                          void (*syslogUnknown)(const char* text) = nullptr);

// Splits at commas; runs of commas and commas at either end give no value.
std::vector<std::string> SplitList(const std::string& text);

// Appends the ports of a comma-separated list to *ports. Returns 16 with the
// message written to err when the list is empty or a value is not an integer.
std::optional<int> ParsePortList(const std::string& text, std::vector<int>* ports, std::FILE* err);

// Replaces *values with the comma-separated values of text. Returns 33 with
// the message written to err when there is none.
std::optional<int> ParseStringList(const std::string& text, std::vector<std::string>* values, std::FILE* err);

// Splits NAME=NUM at the first "="; false when either side is empty or there
// is no "=".
bool ParseStressSetting(const std::string& text, std::string* name, std::string* value);

// The port-check step: every plain port, then every TLS port, in 1..65535
// (16), then 1..4096 ports in all (25). Messages go to err.
std::optional<int> CheckPorts(const CommandLineSettings& settings, std::FILE* err);

} // namespace CommandLine
} // namespace TavServer
