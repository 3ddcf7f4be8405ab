// The common part of the agent simulators (kelpd, wyd): an HTTP/1.1 server
// on a loopback TCP port or a unix-domain socket that answers SOAP calls
// through a dispatch table keyed by method name, sessions by cookie, the
// test-written inventory file, a call log, and a property collector over
// the objects the program's object model describes.
//
// A handler file registers its methods with a static PeerSim::Registrar;
// the program links every handler file of its folder. A handler returns the
// call's result (any name; a node without text and children is a void
// result) or throws PeerSim::Fault to answer a SOAP fault.
//
// The inventory file is JSON written by the test; the server reads it again
// whenever its modification time or size changes, so a test changes the
// simulated host by rewriting it (write a temporary file and rename it over
// the old one). Keys the common part reads:
//   "faults": {"<method>": {"type": "<fault>", "message": "...",
//              "members": {...}}}   the method answers that fault
//   "delaysMs": {"<method>": n}     the method waits n ms first
//   "sessionEpoch": n               changing it ends every session
//   "maxObjectUpdates": n           update sets carry at most n object
//                                   updates (more are truncated)
// The call log (one line per call: "<method> <_this id>", with
// " operationID=<id>" when the call carries one, and the handler's
// own notes) is appended to the log file named at start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "platform/zulat/CorePropertyCollector.h"
#include "platform/zulat/Remote.h"

namespace PeerSim {

struct Fault {
   std::string type;
   std::string message;
   Zulat::SoapNode members;
};
[[noreturn]] void Throw(const std::string& type, const std::string& message = std::string());

// One managed object as the property collector sees it: its properties by
// path.
struct SimObject {
   std::string type;
   std::map<std::string, Zulat::SoapNode> props;
};
using ObjectModel = std::map<std::string, SimObject>; // by id

class Server;

struct CallContext {
   Server& server;
   const Zulat::SoapCall& call;
   std::string sessionId; // empty: no session
   bool overTls = false;
   std::string setCookie; // a handler sets it to start a session

   const Zulat::SoapNode* Arg(const std::string& name) const;
   std::string ArgText(const std::string& name) const;
};

using Handler = std::function<Zulat::SoapNode(CallContext&)>;

struct Registrar {
   // needsSession: refused with NotAuthenticated without a live session.
   Registrar(const std::string& method, Handler handler, bool needsSession = true);
};

// The JSON value as a SOAP node: an object's members become children, an
// array's elements repeated children of the same name, scalars text.
Zulat::SoapNode FromJson(const std::string& name, const rapidjson::Value& v);

struct Options {
   std::string inventoryPath;
   std::string logPath;
   std::string stateDir;
   std::string certPath, keyPath;       // TLS through a CONNECT tunnel
   std::string tunnelPath;              // "/agentTunnel"
   std::vector<std::string> versionsOf; // unused by the server itself
   std::function<ObjectModel(const rapidjson::Document&)> model;
   // Lines of GET <path>/versions?ns=<ns>.
   std::function<std::vector<std::string>(const rapidjson::Document&, const std::string& ns)> versions;
};

class Server {
public:
   explicit Server(Options options);

   // Serves until the process ends. Writes the port, then "\n", to portFile.
   void ServeTcp(int port, const std::string& portFile);
   // The loopback port ServeTcp listens on; 0 before it listens.
   int ListenPort() const { return _listenPort.load(); }
   void ServeUnix(const std::string& path);

   // The inventory as last read (reloaded when the file changed).
   std::shared_ptr<const rapidjson::Document> Inventory();
   ObjectModel Model();
   void Log(const std::string& line);
   const Options& GetOptions() const { return _options; }
   std::string NewSession();
   bool IsSession(const std::string& id);

   // Property collector state, per session.
   struct Snapshot {
      std::map<std::string, std::map<std::string, Zulat::SoapNode>> objects; // id -> props
      std::set<std::string> missing;
   };
   struct Filter {
      std::string session;
      Zulat::Core::FilterSpec spec;
   };
   struct CollectorSession {
      uint64_t nextVersion = 1;
      std::map<std::string, std::map<std::string, Snapshot>> versions; // version -> filter -> snapshot
      bool cancel = false;
   };
   std::mutex collectorLock;
   std::condition_variable collectorChanged;
   std::map<std::string, Filter> filters;
   std::map<std::string, CollectorSession> collectorSessions;
   uint64_t nextFilter = 1;
   std::map<std::string, std::vector<Zulat::Core::ObjectContent>> retrieveTokens;

   std::string Dispatch(const std::string& body, std::string& sessionId, bool overTls, std::string& setCookie,
                        int& status);

private:
   template <class Stream>
   void ServeStream(Stream& stream, bool overTls, bool allowTunnel);
   void ServeTcpConnection(int fd);

   Options _options;
   std::atomic<int> _listenPort{0};
   std::mutex _lock;
   std::shared_ptr<const rapidjson::Document> _inventory;
   std::chrono::system_clock::time_point _inventoryTime;
   int64_t _inventorySize = -1;
   int64_t _epoch = 0;
   std::set<std::string> _sessions;
   uint64_t _sessionCounter = 0;
};

// The property collector's handlers serve the object with this type.
inline constexpr const char* kCollectorType = "PropertyCollector";

} // namespace PeerSim
