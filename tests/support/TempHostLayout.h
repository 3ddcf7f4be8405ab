// TempHostLayout: a temporary host folder, laid out by the host root
// (tools/host-root: the fixed folders, the TLS identity, the plug-ins), for a
// tavd-bin started with TAVD_HOST_ROOT pointing at it.
//
// Made under $TMPDIR (or /tmp) at construction (std::runtime_error when it
// cannot be laid out) and removed with everything in it at destruction,
// unless TAVD_KEEP_TEST_DIRS is set in the environment (a TempDir).
// Not copyable: it owns the folder.
#pragma once

#include <string>

#include "tests/support/TempDir.h"

namespace TavTest {

class TempHostLayout {
public:
   TempHostLayout();
   TempHostLayout(const TempHostLayout&) = delete;
   TempHostLayout& operator=(const TempHostLayout&) = delete;

   // The root, to be given as TAVD_HOST_ROOT.
   const std::string& Root() const { return _root; }
   // Root() + absolutePath ("/var/run/korvan" -> "<root>/var/run/korvan").
   std::string Path(const std::string& absolutePath) const { return _root + absolutePath; }
   // Creates <root>/kvol/volumes/<name> and returns its path.
   std::string AddDatastore(const std::string& name) const;

   // Sets one key of the server's configuration-store object (the tree
   // tavd-bin reads at start-up): "tavd/<option>" for an option,
   // "log/level" for the log level. Throws when the store cannot be written.
   void SetConfig(const std::string& keyPath, const std::string& value) const;
   // Writes the login-token key the server checks tokens with (the default of
   // its loginTokenKeyFile option) holding secret; returns the key file's
   // path. Throws when it cannot be written.
   std::string WriteLoginTokenKey(const std::string& secret) const;

private:
   TempDir _dir;
   std::string _root;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes a whole file; false on failure.
bool WriteFile(const std::string& path, const std::string& text);

} // namespace TavTest
