// The owner barrier: the precheck of every backed-up sequence.
//
// Runs inside the write's immediate transaction, so the owner it reads cannot
// change before the write's statements run. When the header names another
// owner (or no owner while a group row exists) the write fails with 148, the
// process forgets its cached engine of the group and the replication manager
// is told. Stateless; one shared instance.
#pragma once

#include <string>

#include "server/db/DistDbPreCheck.h"
#include "shared/TavUUID.h"

class DistDbOwnerPreCheck : public DistDbPreCheck {
public:
   std::string GetSql() const override;
   TavError Check(const std::string& dbFileName, const DbRowSet& rows) const override;

   static const DistDbOwnerPreCheck* Instance();
};

// Posts a GroupOwnerIdChange for the group's managed object, when it has one.
void PostOwnerChangeEvent(const Tav_UUID& group, const std::string& ownerId);
