/*
 * Runs the bodies of the manager's long-running operations and turns what they return into task
 * results. The group operations call the manager and hand back the group's reference as the task's
 * value. The broker-table operation runs a work function given at construction, and the two static
 * works here exchange the table with the process-wide BrokerTokenManager.
 */
#include "server/replica/ReplicationManagerLros.h"

#include <unordered_map>

#include "server/core/BrokerTokenManager.h"
#include "server/core/RetryHelper.h"
#include "server/core/TavSSL.h"
#include "server/replica/ReplicationManagerImpl.h"

namespace TavServer {

namespace {

using TokenReason = Tav::Replica::Fault::InvalidBrokerTokenVerificationSpec::Reason;

// Marks an existing error instead of making one, so a key parser's error and a new commented one
// leave SetBrokers in the same form, told apart by the "reason" argument.
TavError InvalidSpec(TavError err, const Tav::Replica::BrokerTokenVerificationSpec* spec, TokenReason reason)
{
   err.SetCode(TavErrorCode::InvalidTokenVerificationSpec).SetSpec(spec);
   err.CopyOnWrite();
   return err.SetPrimitiveArgument<TokenReason>("reason", reason);
}

} // namespace

void CreateGroupLro::DoWork()
{
   WorkflowClassObj workflow(4, _spec->id);
   SetProgress(5);
   Kernix::Ref<Zulat::MoRef> ref;
   TavError err = _manager->CreateGroupInt(_spec.get(), _recover, _user, ref);
   SetResult(err ? LroResult(err) : LroResult(Kernix::Ref<Zulat::Any>(ref.get()), TavError::NONE));
}

void LoadGroupLro::DoWork()
{
   SetProgress(5);
   Kernix::Ref<ManagedGroup> group;
   TavError err = _manager->LoadGroupFromDatastore(_groupId, _datastore, _user, _allowUpgrade, _force, group);
   // A null group without an error also ends here: the task then finishes without a value, and
   // group is not dereferenced.
   if (err || !group) {
      SetResult(err);
      return;
   }
   SetResult(LroResult(Kernix::Ref<Zulat::Any>(group->GetGroupRef().get()), TavError::NONE));
}

void UpdateTokenVerificationInfoLro::DoWork()
{
   SetProgress(5);
   Kernix::Ref<Zulat::Any> value;
   TavError err = _work(value);
   SetResult(err ? LroResult(err) : LroResult(value, TavError::NONE));
}

TavError
UpdateTokenVerificationInfoLro::SetBrokers(const Zulat::DataArray<Tav::Replica::BrokerTokenVerificationSpec>* specs,
                                           bool replace)
{
   // Filled completely before the manager is touched, so a return from the loop leaves the live
   // table as it was. Null specs act like an empty list.
   BrokerTokenManager::BrokerTable table;
   if (specs != nullptr) {
      for (const auto& spec : specs->items) {
         const auto* key = dynamic_cast<const Tav::Replica::AuthPublicKeySpec*>(spec->auth.get());
         if (key == nullptr) {
            return InvalidSpec(TavError::New().Comment("The broker's auth is not a public key"), spec.get(),
                               TokenReason::unsupportedAuth);
         }
         if (TavError err = TavSSL::ParsePemRsaPublicKey(key->publicKey))
            return InvalidSpec(err, spec.get(), TokenReason::invalidAuth);
         // A repeated id is not overwritten, but its key was still parsed above, so a bad
         // duplicate refuses the whole call.
         table.emplace(spec->id, key->publicKey);
      }
   }
   BrokerTokenManager* brokers = BrokerTokenManager::GetInstance();
   if (brokers == nullptr)
      return TavError::NewTav(TavErrorCode::InvalidTokenVerificationSpec).Comment("No broker-token manager");
   return brokers->SetBrokers(table, replace);
}

TavError UpdateTokenVerificationInfoLro::DumpBrokers(Kernix::Ref<Zulat::Any>& result)
{
   Kernix::Ref<Zulat::DataArray<Tav::Replica::BrokerTokenVerificationSpec>> out(
      new Zulat::DataArray<Tav::Replica::BrokerTokenVerificationSpec>());
   // Without a manager the dump succeeds with an empty array, whereas SetBrokers returns an error.
   if (BrokerTokenManager* brokers = BrokerTokenManager::GetInstance()) {
      brokers->ForEachBroker([&](const std::string& id, const std::string& key) {
         Kernix::Ref<Tav::Replica::BrokerTokenVerificationSpec> spec(new Tav::Replica::BrokerTokenVerificationSpec());
         spec->id = id;
         Kernix::Ref<Tav::Replica::AuthCertificateSpec> cert(new Tav::Replica::AuthCertificateSpec());
         // The key text goes out in a certificate description, which SetBrokers refuses as
         // unsupportedAuth, so a dump cannot be fed back unchanged.
         cert->cert = key;
         spec->auth = cert;
         out->items.push_back(spec);
         return true;
      });
   }
   result = out;
   return TavError::NONE;
}

} // namespace TavServer
