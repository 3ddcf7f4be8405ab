// TempDir: a temporary folder owned by one test, for the test programs of
// every layer (it needs nothing but the standard library and GoogleTest).
//
// The folder is made under $TMPDIR (or /tmp) at construction, with a name
// that starts with the given prefix, and removed with everything in it at
// destruction, unless TAVD_KEEP_TEST_DIRS is set in the environment: then it
// is left for a look after a failure. Construction throws std::runtime_error
// when no folder can be made, so a fixture never runs against an empty path.
// Not copyable: it owns the folder. Only the process that made the folder
// removes it: a forked child that ends normally leaves its parent's folders.
//
// ProcessHostRoot: every test program runs with the host root
// (TAVD_HOST_ROOT, platform/helpers/HostRoot.h) pointed at a temporary folder
// of its own, so that no code under test, and no simulator or tool it starts,
// reaches the machine's fixed paths (/kvol, /etc/korvan, /var/run/korvan, ...)
// by default. The test programs' main (TestMain.cpp) asks for it before any
// test runs; code that reads the host root during static initialisation asks
// for it first. The folder is empty: TavTest::UseTempHostRoot lays out the
// fixed folders.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace TavTest {

// Set to anything to keep the temporary folders of a run.
inline constexpr const char* kKeepDirsVariable = "TAVD_KEEP_TEST_DIRS";

class TempDir {
public:
   explicit TempDir(const std::string& prefix = "tav-test");
   ~TempDir();
   TempDir(const TempDir&) = delete;
   TempDir& operator=(const TempDir&) = delete;

   // The folder's absolute path, without a trailing slash.
   const std::string& Path() const { return _path; }
   // Path() + "/" + name.
   std::string Join(const std::string& name) const { return _path + "/" + name; }

private:
   std::string _path;
   int _owner; // the pid that made the folder
};

// The program's temporary host root, made and named in TAVD_HOST_ROOT on the
// first call; later calls return the same folder. It replaces whatever the
// variable held when the program started: a test never runs against a host
// root it did not make. Removed when the program ends (see TempDir). Throws
// std::runtime_error when no folder can be made.
const std::string& ProcessHostRoot();

// Sets an environment variable for the scope's life and puts its earlier
// value (or its absence) back at the end. A test that points the host root
// elsewhere for a while uses it, so that the program's temporary root, not
// the machine's, is what the code sees after it.
class ScopedEnv {
public:
   ScopedEnv(std::string name, const std::string& value);
   ~ScopedEnv();
   ScopedEnv(const ScopedEnv&) = delete;
   ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
   std::string _name;
   bool _had;
   std::string _previous;
};

// A fixture with a fresh temporary folder per test, removed after it.
class TempDirTest : public ::testing::Test {
protected:
   const std::string& Dir() const { return _dir.Path(); }
   std::string Join(const std::string& name) const { return _dir.Join(name); }

private:
   TempDir _dir;
};

} // namespace TavTest
