/*
 * Feeds made-up command lines to the parser and checks exit codes, settings and the exact text
 * printed. ParseWords runs Parse and then Finish with both output streams held in memory, and
 * returns everything in one record. An exit code that is absent means start-up goes on; one that
 * is present means the process should end with it. The syntax of stress settings and the port
 * checks are tested by direct calls.
 */
#include "server/core/CommandLine.h"
#include "server/core/ProcessSwitches.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace TavServer;

namespace {

// Captures what a FILE* receives.
class MemStream {
public:
   // The library allocates and grows the buffer and stores its address and length in these two
   // fields, so the object must stay where it is while the stream is open.
   MemStream() { _f = open_memstream(&_buf, &_len); }
   // The stream is closed first because closing still writes to the buffer; the buffer is then the
   // caller's to free.
   ~MemStream()
   {
      std::fclose(_f);
      std::free(_buf);
   }
   std::FILE* get() { return _f; }
   std::string str()
   {
      // The address and length are only up to date after a flush.
      std::fflush(_f);
      return std::string(_buf, _len);
   }

private:
   std::FILE* _f;
   char* _buf = nullptr;
   size_t _len = 0;
};

struct Parsed {
   // Empty when neither Parse nor Finish asked the process to exit.
   std::optional<int> code;
   CommandLineSettings settings;
   std::string out;
   std::string err;
};

// Parse followed by Finish, as the start-up step runs them.
Parsed ParseWords(std::vector<std::string> words)
{
   // Inserted before any pointer is taken, since the insertion moves the strings. From then on the
   // list must not change: argv points into its strings.
   words.insert(words.begin(), "tavd-bin");
   std::vector<char*> argv;
   for (auto& w : words) {
      argv.push_back(w.data());
   }
   // Ends the array with a null pointer as main's argv does; it is not counted in the argument
   // count.
   argv.push_back(nullptr);
   Parsed p;
   MemStream out, err;
   p.code = CommandLine::Parse(static_cast<int>(words.size()), argv.data(), &p.settings, err.get());
   // Finish runs only when Parse did not already settle on an exit.
   if (!p.code) {
      p.code = CommandLine::Finish(&p.settings, out.get(), err.get());
   }
   p.out = out.str();
   p.err = err.str();
   return p;
}

TEST(CommandLine, DefaultPortsWhenNoneGiven)
{
   auto p = ParseWords({});
   EXPECT_FALSE(p.code);
   EXPECT_EQ(p.settings.plainPorts, std::vector<int>{31031});
   EXPECT_EQ(p.settings.tlsPorts, std::vector<int>{32032});
}

TEST(CommandLine, PortListsAccumulateAndSkipEmptyValues)
{
   // Covers both ways to give a value, as the next word and after an equals sign. Repeated options
   // add to the list, and empty pieces are dropped: ",7,,8," gives 7 and 8.
   auto p = ParseWords({"--mdvport", "1000", "--mdvport=2000,3000", "--mdvsport", ",7,,8,"});
   ASSERT_FALSE(p.code);
   EXPECT_EQ(p.settings.plainPorts, (std::vector<int>{1000, 2000, 3000}));
   EXPECT_EQ(p.settings.tlsPorts, (std::vector<int>{7, 8}));
}

TEST(CommandLine, ExitCodesAndMessages)
{
   struct Case {
      std::vector<std::string> words;
      int code;
      std::string err; // expected start of standard error
   };
   const std::string usage = "Usage: tavd-bin [options]\noptions:\n";
   // A list of nothing but commas is an error, although empty pieces next to a real port are
   // skipped. A stray word is reported whether it stands before or after the options.
   const Case cases[] = {
      {{"--mdvport", ",,"}, 16, "Invalid mdvport parameter: ',,'\n"},
      {{"--mdvsport", "x"}, 16, "Invalid mdv port: x\n"},
      {{"--mdvport", "12,1x"}, 16, "Invalid mdv port: 1x\n"},
      {{"--help"}, 11, usage},
      {{"-H"}, 11, usage},
      {{"--reinitialize"}, 11, usage},
      {{"--database", "f"}, 11, usage},
      {{"--testmode-objecturi"}, 11, usage},
      {{"--testmode-cloudvmspec"}, 11, usage},
      {{"--no-such-option"}, 11, usage},
      {{"--pidfile"}, 11, usage},
      {{"--daemon", "stray"}, 11, "ERROR: tavd: unknown argument 'stray'.\n"},
      {{"stray", "--mdvport", "5"}, 11, "ERROR: tavd: unknown argument 'stray'.\n"},
      {{"--update-group-owner", ","}, 33, "Invalid comma separated strings parameter: ','\n"},
      {{"--testmode-mirror-combine", "onlyone"}, 11, "Invalid --testmode-mirror-combine parameter"},
      {{"--print-sirex-ver"}, 0, ""},
   };
   for (const auto& c : cases) {
      auto p = ParseWords(c.words);
      SCOPED_TRACE(c.words.front());
      // Stops here when no code was given, as the next line reads it.
      ASSERT_TRUE(p.code);
      EXPECT_EQ(*p.code, c.code);
      // Only the start is compared, so a row can leave out whatever follows its message.
      EXPECT_EQ(p.err.substr(0, c.err.size()), c.err);
   }
}

TEST(CommandLine, UsageTextIsPrintedWhole)
{
   auto p = ParseWords({"--help"});
   EXPECT_NE(p.err.find("  --mdvport <port>[,<port>,...]  MDV update listen on given ports\n"), std::string::npos);
   EXPECT_NE(p.err.find("  --testmode-mirror-combine \"<child>,<parent>\"\n"), std::string::npos);
   const std::string tail =
      "  --crashme-memallocate    Test over-allocation\n\n  --help                   show this help\n";
   // Without this a shorter text would make the subtraction below wrap around and substr throw.
   ASSERT_GE(p.err.size(), tail.size());
   EXPECT_EQ(p.err.substr(p.err.size() - tail.size()), tail);
}

TEST(CommandLine, PrintAndExitOptionsInOrderAndBeforeDaemon)
{
   auto mdv = ParseWords({"--daemon", "--print-mdv-ver"});
   ASSERT_TRUE(mdv.code);
   EXPECT_EQ(*mdv.code, 0);
   EXPECT_EQ(mdv.out, "20.24\n");

   // The SIREX version is asked for last, yet it alone is printed: Finish picks by its own order,
   // not by the order of the words, and prints one answer.
   auto both = ParseWords({"--print-build-num", "--print-mdv-ver", "--print-sirex-ver"});
   EXPECT_EQ(both.out, "0.17.12\n");

   auto build = ParseWords({"--print-build-num"});
   EXPECT_EQ(build.out, std::to_string(BuildNumber()) + "\n");
}

TEST(CommandLine, SettingsRecord)
{
   // Of two --pidfile options the later wins, while --stressopt values add up in order.
   // --testmode-snapcookie takes the "x" as its value; otherwise it would be refused as a stray
   // word. The crash and init-only options must not end the parse with an exit code.
   auto p = ParseWords({"--daemon",
                        "--logstdio",
                        "--pidfile",
                        "/p1",
                        "--pidfile=/p2",
                        "--coreconfig",
                        "c.xml",
                        "--dumpconfig",
                        "d.txt",
                        "--stdoutlog",
                        "o.log",
                        "--stressopt",
                        "a=1",
                        "--stressopt",
                        "b=2",
                        "--testmode-storage",
                        "st.cfg",
                        "--testmode-dscontrol",
                        "d1,d2",
                        "--testmode-mirror-combine",
                        "c,p",
                        "--testmode-snapcookie",
                        "x",
                        "--testdatastore",
                        "ds",
                        "--crashme-panic",
                        "--testmode-initonly"});
   ASSERT_FALSE(p.code) << p.err;
   const auto& s = p.settings;
   EXPECT_TRUE(s.daemon);
   EXPECT_TRUE(s.logStdio);
   EXPECT_EQ(s.pidFile, "/p2");
   EXPECT_EQ(s.coreConfig, "c.xml");
   EXPECT_EQ(s.dumpConfig, "d.txt");
   EXPECT_EQ(s.stdoutLog, "o.log");
   EXPECT_EQ(s.stressOptions, (std::vector<std::string>{"a=1", "b=2"}));
   EXPECT_TRUE(s.testStorage);
   EXPECT_EQ(s.testStorageConfig, "st.cfg");
   EXPECT_TRUE(s.testDsControl);
   EXPECT_EQ(s.testDsControlDisks, "d1,d2");
   EXPECT_EQ(s.mirrorTestDisks, (std::vector<std::string>{"c", "p"}));
}

TEST(CommandLine, UpdateOptionsReplaceTheValues)
{
   // Both options store their values in the same list, so the later one replaces g1, o1 and extra
   // with g2 and o2, while both flags stay set.
   auto p = ParseWords({"--update-mapping-owner", "g1,o1,extra", "--update-group-owner", "g2,o2"});
   ASSERT_FALSE(p.code);
   EXPECT_TRUE(p.settings.updateMappingOwner);
   EXPECT_TRUE(p.settings.updateGroupOwner);
   EXPECT_EQ(p.settings.maintenanceValues, (std::vector<std::string>{"g2", "o2"}));
}

TEST(CommandLine, FakeSwitchesWarnAndTurnOn)
{
   auto p = ParseWords({"--fake-diskops", "--fake-diskio"});
   ASSERT_FALSE(p.code);
   EXPECT_EQ(p.err, "WARNING: faking disk operations.\nWARNING: faking storage IO operations.\n");
   // The switches are read from ProcessSwitches, not from the settings record.
   EXPECT_TRUE(ProcessSwitches::FakeDiskOps());
   EXPECT_TRUE(ProcessSwitches::FakeDiskIo());
}

TEST(CommandLine, StressSettingSyntax)
{
   // The text is split at the first equals sign, so "a=b=c" gives "a" and "b=c". An empty name or
   // an empty value is refused.
   struct Case {
      const char* text;
      bool ok;
      const char* name;
      const char* value;
   } cases[] = {
      {"stress.x=5", true, "stress.x", "5"},
      {"a=b=c", true, "a", "b=c"},
      {"=5", false, "", ""},
      {"a=", false, "", ""},
      {"a", false, "", ""},
      {"", false, "", ""},
   };
   for (const auto& c : cases) {
      std::string name, value;
      EXPECT_EQ(CommandLine::ParseStressSetting(c.text, &name, &value), c.ok) << c.text;
      // Name and value are checked only for accepted text; nothing is expected of them after a
      // refusal.
      if (c.ok) {
         EXPECT_EQ(name, c.name);
         EXPECT_EQ(value, c.value);
      }
   }
}

TEST(CommandLine, PortChecks)
{
   MemStream err;
   CommandLineSettings s;
   // Two bad ports in two lists, yet one message: the plain ports are checked first and the first
   // bad one ends the check.
   s.plainPorts = {31031, 70000};
   s.tlsPorts = {0};
   EXPECT_EQ(CommandLine::CheckPorts(s, err.get()), 16);
   EXPECT_EQ(err.str(), "Invalid mdvport port: 70000.  Must be valid TCP/IP port number.\n");

   // A new stream for each failing call, as the text of earlier calls would stay in the old one.
   MemStream err2;
   s.plainPorts = {1};
   EXPECT_EQ(CommandLine::CheckPorts(s, err2.get()), 16);
   EXPECT_EQ(err2.str(), "Invalid mdvsport port: 0.  Must be valid TCP/IP port number.\n");

   MemStream err3;
   // The limit is on both lists together: 4096 + 1 = 4097 is one too many and has an exit code of
   // its own.
   s.plainPorts.assign(4096, 5);
   s.tlsPorts = {6};
   EXPECT_EQ(CommandLine::CheckPorts(s, err3.get()), 25);
   EXPECT_EQ(err3.str(), "Invalid number of MDV(S) ports (4097).  Must be between 1 and 4096.\n");

   // 4095 + 1 = 4096 is just allowed. The same port repeated does not fail this check.
   s.plainPorts.assign(4095, 5);
   EXPECT_FALSE(CommandLine::CheckPorts(s, err3.get()));
}

} // namespace
