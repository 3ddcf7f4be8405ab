// TempDir: a temporary folder owned by one test, for the test programs of
// every layer (it needs nothing but the standard library and GoogleTest).
//
// The folder is made under $TMPDIR (or /tmp) at construction, with a name
// that starts with the given prefix, and removed with everything in it at
// destruction, unless TAVD_KEEP_TEST_DIRS is set in the environment: then it
// is left for a look after a failure. Construction throws std::runtime_error
// when no folder can be made, so a fixture never runs against an empty path.
// Not copyable: it owns the folder.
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
