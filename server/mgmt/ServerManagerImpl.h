// The server manager ("TavServerManager"): how a management service looks at
// and tunes the running server. It lists log modules and fault-injection
// points and changes their levels, reads and changes configuration options
// (boot values for the next start, run-time values at once), reports the
// corrected clock and the database versions, hands over the statistics
// service's cached events, switches IO statistics, and starts the
// long-running operations that list or save the configuration and clean the
// calling service's directories off datastores.
//
// A cleanup acts for the service the caller logged in as (GetSessionUser),
// never for one the caller names. Option values longer than 128 characters
// are refused; option errors carry code 146. Methods this server does not
// provide fail with Zulat::Fault::NotImplemented.
//
// Threads: calls may run concurrently; each relies on the locks of what it
// calls (option registry, log manager, statistics service); saves of the
// configuration are serialised by one process-wide lock.
#pragma once

#include "server/core/TavServerManagedObjectImpl.h"
#include "server/core/Timestamp.h"
#include "types/TavReplica.h"

namespace TavServer {

class ServerManagerImpl : public virtual Tav::Replica::ServerManager, public TavServerManagedObjectImpl {
public:
   static constexpr const char* kMoId = "TavServerManager";
   static constexpr size_t kMaxOptionValueLength = 128;

   explicit ServerManagerImpl(const std::string& moId);

   Kernix::Ref<Zulat::MoRef> _GetRef() const override;

   void GetLogModules(Kernix::Ref<Zulat::Array<std::string>>& result) override;
   void GetStressOptions(Kernix::Ref<Zulat::Array<std::string>>& result) override;
   std::string GetCurrentTime() override;
   std::string GetSslCertificate() override;
   std::string GetSslThumbprint() override;
   void GetMetricsAndEvents(Kernix::Ref<Zulat::Array<std::string>>& result) override;
   void GetSupportedDatabaseVersions(Kernix::Ref<Tav::Replica::SupportedDatabaseVersions>& result) override;
   void GenerateSupportBundle(Kernix::Ref<Zulat::MoRef>& result) override;
   Zulat::Binary SupportBundleChunk(const std::string& key, long offset, long size) override;
   void Shutdown() override;
   void ChangeLoglevel(const std::string& logModule, const std::string& level) override;
   std::string ChangeStressOption(const std::string& option, const std::string& level) override;
   void ResetGroup(const std::string& groupID) override;
   void VerifyGroup(const std::string& groupID) override;
   void VerifyServer() override;
   void EnableSyslog(const std::string& ident, const std::string& facility) override;
   void DisableSyslog() override;
   void EnableLocalLog(const std::string& defaultLogLevel) override;
   void DisableLocalLog() override;
   void SetIoStatsCollection(bool enabled, const Kernix::Optional<std::string>& entity) override;
   void ForceCleanup(Zulat::Array<std::string>* datastoreIds, Kernix::Ref<Zulat::MoRef>& result) override;
   void CleanupServiceDirectory(Zulat::Array<std::string>* datastoreIds, bool force,
                                Kernix::Ref<Zulat::MoRef>& result) override;
   void GetConfigOptions(Kernix::Ref<Zulat::MoRef>& result) override;
   void SetBootOption(const std::string& key, const std::string& newValue) override;
   std::string GetBootOption(const std::string& key) override;
   void SetRuntimeOption(const std::string& key, const std::string& newValue) override;
   std::string GetRuntimeOption(const std::string& key) override;
   void SaveConfiguration(Kernix::Ref<Zulat::MoRef>& result) override;
   void Log(const std::string& message) override;

   // One line per fault-injection point, sorted by name: "name = level"
   // padded to 40 characters (at least one space), then the description,
   // bounds, default and hit count.
   static std::vector<std::string> StressOptionLines();

protected:
   ~ServerManagerImpl() override = default;

private:
   const Kernix::Ref<TimestampState> _clock;
};

void CreateServerManager();
void DestroyServerManager();

} // namespace TavServer
