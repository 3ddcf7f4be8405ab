// A check that a statement sequence runs inside its own transaction, before
// its statements.
//
// The engine runs GetSql() inside the write's transaction and hands the rows
// to Check(); a failing check rolls the transaction back and is returned to
// the writer without a retry. Instances are stateless and shared by every
// sequence; they are created before main and never change, so they are safe
// to use from any thread.
#pragma once

#include <string>

#include "server/db/DbRow.h"
#include "shared/TavError.h"

class DistDbPreCheck {
public:
   virtual ~DistDbPreCheck() = default;
   // SQL to run before the sequence; empty runs nothing.
   virtual std::string GetSql() const { return std::string(); }
   virtual TavError Check(const std::string& dbFileName, const DbRowSet& rows) const;

   // The shared no-op check of plain sequences.
   static const DistDbPreCheck* NoOp();
};
