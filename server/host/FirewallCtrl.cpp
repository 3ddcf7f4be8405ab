#include "server/host/FirewallCtrl.h"

#include <atomic>
#include <cstring>
#include <string>
#include <variant>

#include "platform/kernel/Hsi.h"
#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Logger = Kernix::Service::Logger;

std::atomic<FirewallCtrl*> g_controller{nullptr};

// A rule the firewall keeps reporting as present after each removal (another
// agent adding it back) is not chased for ever: every attempt runs under the
// controller's lock, which the group threads wait for.
constexpr int kRuleAddAttempts = 5;

template <class... A>
void Log(int level, const char* fmt, const A&... args)
{
   Kernix::Service::Log(TavLogger::FirewallLog(), level, fmt, args...);
}

const char* KindName(bool secure) { return secure ? "Secure" : "Plaintext"; }

// Owns one system-information list.
class HsiList {
public:
   HsiList(int kind, int capacity)
      : _list(HSI_ParamListCreate(kind, capacity))
   {}
   ~HsiList() { HSI_ParamListDestroy(_list); }
   HsiList(const HsiList&) = delete;
   HsiList& operator=(const HsiList&) = delete;
   HSI_ParamList* get() const { return _list; }

private:
   HSI_ParamList* _list;
};

using Entry = std::variant<const char*, int64_t>;

TavError AddEntry(HSI_ParamList* list, const Entry& e)
{
   if (const auto* text = std::get_if<const char*>(&e)) {
      if (int32_t status = HSI_ParamListAddString(list, *text))
         return TavError::NewHvk(status).Comment("Adding '%1' to HSI parameter list.", *text);
      return TavError::NONE;
   }
   const int64_t value = std::get<int64_t>(e);
   if (int32_t status = HSI_ParamListAddInt(list, value))
      return TavError::NewHvk(status).Comment("Adding '%1' to HSI parameter list.", value);
   return TavError::NONE;
}

TavError Fill(HSI_ParamList* list, std::initializer_list<Entry> entries, const char* comment)
{
   for (const Entry& e : entries) {
      TavError err = AddEntry(list, e);
      if (err)
         return err.Comment(comment);
   }
   return TavError::NONE;
}

// One firewall command on the instance "kexfw".
TavError FirewallCommand(std::initializer_list<Entry> params)
{
   HsiList instances(1, 1);
   if (!instances.get())
      return TavError::New().Comment("Allocating HSI instance list.");
   TavError err = Fill(instances.get(), {FirewallCtrl::kFirewallInstance}, "Adding instance args to instance list.");
   if (err)
      return err;
   HsiList list(0, static_cast<int>(params.size()));
   if (!list.get())
      return TavError::New().Comment("Allocating HSI parameter list.");
   err = Fill(list.get(), params, "Adding args to args list.");
   if (err)
      return err;
   if (int32_t status = HSI_Set(HSI_NODE_firewall_command, instances.get(), list.get(), 0, 0))
      return TavError::NewHvk(status).Comment("During HSI Set request on %1", int(HSI_NODE_firewall_command));
   return TavError::NONE;
}

// The argument list ["kexfw", "dynamicruleset"] of the ruleset query and
// the rule listing.
TavError RulesetArgs(HsiList& args)
{
   if (!args.get())
      return TavError::New().Comment("Allocating HSI arg list.");
   return Fill(args.get(), {FirewallCtrl::kFirewallInstance, FirewallCtrl::kDynamicRuleset},
               "Adding args to args list.");
}

TavError QueryRuleset(char (&record)[HSI_FIREWALL_RULESET_RECORD_SIZE])
{
   HsiList args(1, 2);
   TavError err = RulesetArgs(args);
   if (err)
      return err;
   if (int32_t status = HSI_Get(HSI_NODE_firewall_ruleset, args.get(), 0, record, sizeof record))
      return TavError::NewHvk(status).Comment("During HSI Get request on %1", int(HSI_NODE_firewall_ruleset));
   return TavError::NONE;
}

TavError CountRules(uint32_t& count)
{
   HsiList args(1, 2);
   TavError err = RulesetArgs(args);
   if (err)
      return err;
   HSI_ParamList* rules = nullptr;
   if (int32_t status = HSI_GetInstanceListAlloc(HSI_NODE_firewall_ruleset_rules, args.get(), &rules)) {
      return TavError::NewHvk(status).Comment("During HSI GetInstanceList request on %1",
                                              int(HSI_NODE_firewall_ruleset_rules));
   }
   count = HSI_ParamListUsedCount(rules);
   HSI_ParamListDestroy(rules);
   return TavError::NONE;
}

bool IsStatus(const TavError& err, int32_t status) { return err.Is(TavErrorClass::Hvk, status); }

int32_t FirstPort(const std::vector<int32_t>& ports, bool secure)
{
   if (ports.empty()) {
      Log(Logger::LEVEL_ERROR, "No %1 port given; the firewall keeps it closed.", KindName(secure));
      return 0;
   }
   if (ports.size() > 1) {
      Log(Logger::LEVEL_WARNING, "%1 ports given for the %2 listener; the firewall opens only port %3.", ports.size(),
          KindName(secure), ports.front());
   }
   return ports.front();
}

} // namespace

void FirewallCtrl::Init(const std::vector<int32_t>& plainPorts, const std::vector<int32_t>& securePorts)
{
   auto* created = new FirewallCtrl(FirstPort(plainPorts, false), FirstPort(securePorts, true));
   created->IncRef(); // the slot's reference, never dropped
   FirewallCtrl* expected = nullptr;
   if (!g_controller.compare_exchange_strong(expected, created))
      created->DecRef();
   g_controller.load()->Stun();
}

FirewallCtrl* FirewallCtrl::Get() { return g_controller.load(); }

void FirewallCtrl::Shutdown()
{
   FirewallCtrl* self = Get();
   if (self && !self->IsStunned())
      self->Stun();
}

FirewallCtrl::FirewallCtrl(int32_t plainPort, int32_t securePort)
   : _lock(new RankLockableObjectImpl(LockRank::LEAF)),
     _plainPort(plainPort),
     _securePort(securePort)
{}

TavError FirewallCtrl::OpenPort(const char* ruleName, int32_t port)
{
   Log(Logger::LEVEL_VERBOSE, "Opening TCP port %1 on firewall using rule '%2'", port, ruleName);
   Log(Logger::LEVEL_INFO, "Enabling the '%1' firewall ruleset.", kDynamicRuleset);

   char record[HSI_FIREWALL_RULESET_RECORD_SIZE] = {};
   TavError err = QueryRuleset(record);
   if (err) {
      err.Comment("While getting the '%1' firewall ruleset.", kDynamicRuleset);
      err.Comment("While trying to enable the '%1' firewall ruleset.", kDynamicRuleset);
   } else {
      record[HSI_FIREWALL_RULESET_ENABLED_OFFSET - 1] = '\0';
      const bool exists = std::strcmp(record, kDynamicRuleset) == 0;
      if (!exists) {
         err = FirewallCommand(
            {"add", kDynamicRuleset, int64_t{0}, int64_t{1}, int64_t{0}, int64_t{1}, int64_t{0}, int64_t{0}});
         if (err) {
            err.Comment("While adding '%1' firewall ruleset.", kDynamicRuleset);
         } else {
            Log(Logger::LEVEL_INFO, "Added and enabled the '%1' firewall ruleset.", kDynamicRuleset);
         }
      } else if (record[HSI_FIREWALL_RULESET_ENABLED_OFFSET] == 0) {
         Log(Logger::LEVEL_VERBOSE, "The '%1' firewall ruleset already exists.", kDynamicRuleset);
         err = FirewallCommand({"enable", kDynamicRuleset});
         if (err) {
            err.Comment("While enabling the '%1' firewall ruleset.", kDynamicRuleset);
         } else {
            Log(Logger::LEVEL_INFO, "Enabled existing '%1' firewall ruleset.", kDynamicRuleset);
         }
      } else {
         Log(Logger::LEVEL_VERBOSE, "The '%1' firewall ruleset already exists and is enabled.", kDynamicRuleset);
      }
   }
   if (err) {
      return err.Comment("While opening TCP port %1 for rule '%2' on the '%3'firewall ruleset.", port, ruleName,
                         kDynamicRuleset);
   }

   for (int attempt = 1;; ++attempt) {
      err = FirewallCommand(
         {"addRule", kDynamicRuleset, ruleName, int64_t{0}, int64_t{1}, int64_t{6}, int64_t{port}, int64_t{port}});
      if (!err) {
         Log(Logger::LEVEL_INFO, "Opened TCP port %1 with rule '%2' on the '%3' firewall ruleset.", port, ruleName,
             kDynamicRuleset);
         return TavError::NONE;
      }
      if (!IsStatus(err, HSI_STATUS_EXISTS))
         break;
      if (attempt == kRuleAddAttempts) {
         Log(Logger::LEVEL_ERROR, "Rule '%1' still exists after %2 removals; giving up.", ruleName, attempt - 1);
         err.Comment("Rule '%1' came back after each of %2 removals", ruleName, attempt - 1);
         break;
      }
      Log(Logger::LEVEL_VERBOSE, "Rule '%1' already exists. Removing it and retrying rule addition.", ruleName);
      Log(Logger::LEVEL_VERBOSE, "Rule addition attempt %1 of %2 for rule '%3'.", attempt + 1, kRuleAddAttempts,
          ruleName);
      err = FirewallCommand({"removeRule", kDynamicRuleset, ruleName});
      if (err) {
         err.Comment("While removing existing ruleset '%1'", ruleName);
         break;
      }
   }
   return err.Comment("While opening TCP port %1 for rule '%2' on the '%3' firewall ruleset.", port, ruleName,
                      kDynamicRuleset);
}

TavError FirewallCtrl::ClosePort(const char* ruleName, int32_t port)
{
   TavError err = FirewallCommand({"removeRule", kDynamicRuleset, ruleName});
   if (err) {
      err.Comment("While closing TCP port %1 for rule '%2' on the '%3' firewall ruleset.", port, ruleName,
                  kDynamicRuleset);
      if (!IsStatus(err, HSI_STATUS_NOT_FOUND))
         return err;
      Log(Logger::LEVEL_VERBOSE, "TCP port %1 already closed.", port);
   }
   Log(Logger::LEVEL_INFO, "Closed TCP port %1 with rule '%2' on the '%3' firewall ruleset.", port, ruleName,
       kDynamicRuleset);

   uint32_t count = 0;
   err = CountRules(count);
   if (IsStatus(err, HSI_STATUS_NOT_FOUND)) {
      Log(Logger::LEVEL_VERBOSE, "Couldn't find the '%1' ruleset to count its rule entries. Assuming no rules.",
          kDynamicRuleset);
      count = 0;
   } else if (err) {
      err.Comment("While getting the number of rules in the '%1' firewall ruleset.", kDynamicRuleset);
      return err.Comment("While closing TCP port %1 for rule '%2' on the '%3' firewall ruleset.", port, ruleName,
                         kDynamicRuleset);
   } else {
      Log(Logger::LEVEL_TRIVIA, "Found %1 rules in the '%2' firewall ruleset.", count, kDynamicRuleset);
   }
   if (count > 0)
      return TavError::NONE;

   Log(Logger::LEVEL_INFO, "No remaining rules in ruleset '%1'. Removing ruleset.", kDynamicRuleset);
   err = FirewallCommand({"remove", kDynamicRuleset});
   if (err) {
      err.Comment("While disabling the '%1' firewall ruleset.", kDynamicRuleset);
      if (IsStatus(err, HSI_STATUS_NOT_FOUND)) {
         Log(Logger::LEVEL_VERBOSE, "The '%1' firewall ruleset was already removed.", kDynamicRuleset);
      } else {
         err.Comment("While closing TCP port %1 for rule '%2' on the '%3' firewall ruleset.", port, ruleName,
                     kDynamicRuleset);
         err.Ignored(TavLogger::FirewallLog(), Logger::LEVEL_INFO);
      }
      return TavError::NONE;
   }
   Log(Logger::LEVEL_INFO, "Removed the '%1' firewall ruleset.", kDynamicRuleset);
   return TavError::NONE;
}

bool FirewallCtrl::WantsOpenLocked(bool secure) const { return !_stunned && (secure ? _secureRefs : _plainRefs) > 0; }

void FirewallCtrl::ApplyLocked(bool secure, bool open)
{
   const int32_t port = secure ? _securePort : _plainPort;
   if (port <= 0)
      return; // no listener of this kind
   const char* rule = secure ? kSecureRule : kPlainRule;
   TavError err = open ? OpenPort(rule, port) : ClosePort(rule, port);
   _outOfStep[secure] = err.IsError();
   if (err) {
      err.Comment("The %1 port %2 is %3 again at the next firewall change.", KindName(secure), port,
                  open ? "opened" : "closed");
      err.PrintMessages(TavLogger::FirewallLog(), Logger::LEVEL_ERROR);
   }
}

void FirewallCtrl::RepairLocked()
{
   for (bool secure : {false, true}) {
      if (_outOfStep[secure])
         ApplyLocked(secure, WantsOpenLocked(secure));
   }
}

void FirewallCtrl::AddPortRef(bool secure)
{
   Kernix::System::ScopedLock<RankLockableObjectImpl> g(*_lock);
   uint32_t& count = secure ? _secureRefs : _plainRefs;
   if (!_stunned && count == 0) {
      ApplyLocked(secure, true);
      // A failure just logged is tried again at the next change, not now.
      const bool failed = _outOfStep[secure];
      _outOfStep[secure] = false;
      RepairLocked();
      _outOfStep[secure] = failed;
   } else {
      RepairLocked();
   }
   ++count;
   Log(Logger::LEVEL_TRIVIA, "%1 firewall refcount at %2", KindName(secure), count);
}

void FirewallCtrl::ReleasePortRef(bool secure)
{
   Kernix::System::ScopedLock<RankLockableObjectImpl> g(*_lock);
   uint32_t& count = secure ? _secureRefs : _plainRefs;
   if (count == 0) {
      Log(Logger::LEVEL_ERROR, "Refusing to release a %1 firewall reference: the refcount is already 0.",
          KindName(secure));
      return;
   }
   if (!_stunned && count == 1) {
      ApplyLocked(secure, false);
      const bool failed = _outOfStep[secure];
      _outOfStep[secure] = false;
      RepairLocked();
      _outOfStep[secure] = failed;
   } else {
      RepairLocked();
   }
   --count;
   Log(Logger::LEVEL_TRIVIA, "%1 firewall refcount at %2", KindName(secure), count);
}

void FirewallCtrl::Stun()
{
   Log(Logger::LEVEL_INFO, "Stunning firewall ports.");
   Kernix::System::ScopedLock<RankLockableObjectImpl> g(*_lock);
   Log(Logger::LEVEL_VERBOSE, "Plaintext refcount: %1 Secure refcount: %2", _plainRefs, _secureRefs);
   ApplyLocked(false, false);
   ApplyLocked(true, false);
   _stunned = true;
}

void FirewallCtrl::Unstun()
{
   Log(Logger::LEVEL_INFO, "Unstunning firewall ports.");
   Kernix::System::ScopedLock<RankLockableObjectImpl> g(*_lock);
   Log(Logger::LEVEL_VERBOSE, "Plaintext refcount: %1 Secure refcount: %2", _plainRefs, _secureRefs);
   _stunned = false;
   bool handled[2] = {false, false};
   for (bool secure : {false, true}) {
      if ((secure ? _secureRefs : _plainRefs) > 0) {
         ApplyLocked(secure, true);
         handled[secure] = true;
      }
   }
   // A kind without references whose last close failed is closed now.
   for (bool secure : {false, true}) {
      if (!handled[secure] && _outOfStep[secure])
         ApplyLocked(secure, false);
   }
}

bool FirewallCtrl::IsStunned()
{
   Kernix::System::ScopedLock<RankLockableObjectImpl> g(*_lock);
   return _stunned;
}

} // namespace TavServer
