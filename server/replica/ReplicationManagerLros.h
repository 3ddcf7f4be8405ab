// The long-running operations of the replication manager: creating,
// recovering and loading a group, and changing the table of trusted
// brokers. None is cancellable and none posts progress events; each sets
// its progress to 5 when its work starts and finishes with the group's (or
// the work's) result.
#pragma once

#include <functional>
#include <string>

#include "server/lro/TavLro.h"
#include "server/replica/ReplicationManagerImpl.h"
#include "types/TavReplica.h"

namespace TavServer {

class CreateGroupLro : public TavLro {
public:
   CreateGroupLro(Kernix::Ref<ReplicationManagerImpl> manager, Kernix::Ref<Tav::Replica::GroupSpec> spec,
                  std::string user, bool recover = false)
      : TavLro(false, LroTarget::Generic(recover ? "recover group" : "create group")),
        _manager(std::move(manager)),
        _spec(std::move(spec)),
        _user(std::move(user)),
        _recover(recover)
   {}

protected:
   void DoWork() override;

private:
   const Kernix::Ref<ReplicationManagerImpl> _manager;
   const Kernix::Ref<Tav::Replica::GroupSpec> _spec;
   const std::string _user;
   const bool _recover;
};

class RecoverGroupLro : public CreateGroupLro {
public:
   RecoverGroupLro(Kernix::Ref<ReplicationManagerImpl> manager, Kernix::Ref<Tav::Replica::GroupSpec> spec,
                   std::string user)
      : CreateGroupLro(std::move(manager), std::move(spec), std::move(user), true)
   {}
};

class LoadGroupLro : public TavLro {
public:
   LoadGroupLro(Kernix::Ref<ReplicationManagerImpl> manager, std::string groupId, std::string user, bool allowUpgrade,
                std::string datastore, bool force)
      : TavLro(false, LroTarget::Generic(groupId)),
        _manager(std::move(manager)),
        _groupId(std::move(groupId)),
        _user(std::move(user)),
        _allowUpgrade(allowUpgrade),
        _datastore(std::move(datastore)),
        _force(force)
   {}

protected:
   void DoWork() override;

private:
   const Kernix::Ref<ReplicationManagerImpl> _manager;
   const std::string _groupId;
   const std::string _user;
   const bool _allowUpgrade;
   const std::string _datastore;
   const bool _force;
};

class UpdateTokenVerificationInfoLro : public TavLro {
public:
   using Work = std::function<TavError(Kernix::Ref<Zulat::Any>& result)>;

   explicit UpdateTokenVerificationInfoLro(Work work)
      : TavLro(false, LroTarget::Generic("update token verify info")),
        _work(std::move(work))
   {}

   // The works of Set (replace true) and Add: every description is checked before
   // anything changes; the first description of an id wins.
   static TavError SetBrokers(const Zulat::DataArray<Tav::Replica::BrokerTokenVerificationSpec>* specs, bool replace);
   static TavError DumpBrokers(Kernix::Ref<Zulat::Any>& result);

protected:
   void DoWork() override;

private:
   const Work _work;
};

} // namespace TavServer
