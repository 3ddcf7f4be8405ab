/*
 * Defines the crash points used around adding and removing a group, and hands them to the option
 * registry as a table of names and descriptions during static initialisation.
 */
#include "server/replica/ReplicaGroupSpecOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::ReplicaGroupSpecOptions {

TavFaultPoint crashGroupAdd;
TavFaultPoint crashBeforeGroupDbUnlink;
TavFaultPoint crashBeforeGroupMappingRemove;

} // namespace TavServer::ReplicaGroupSpecOptions

namespace {

using namespace TavServer::ReplicaGroupSpecOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Fault(&crashGroupAdd, "crash.groupAdd", "Trigger a crash of the TAV server during the group add"),
   Fault(&crashBeforeGroupDbUnlink, "crash.beforeGroupDbUnlink",
         "Crash during a group's removal, its mapping marked and its rows removed, right before its database files "
         "are deleted."),
   Fault(&crashBeforeGroupMappingRemove, "crash.beforeGroupMappingRemove",
         "Crash during a group's removal, its database files deleted, right before its mapping is removed."),
};

// Exists for the side effect of its initialiser. It must stay below kTable, because objects in one
// source file are initialised in order of definition.
const bool sRegistered = Register(kTable);

} // namespace
