// How the group-state readers reach a database: an engine to run reads on
// and, when there is one, the group's database handle (used to persist a
// clock correction when a read time stamp lies in the future).
#pragma once

#include "platform/kernix/Object.h"

class DbEngine;
class DistDb;

class HelperContainer {
public:
   virtual ~HelperContainer() = default;
   virtual DbEngine* Engine() const = 0;
   virtual DistDb* Handle() const = 0;
};

// Wraps a bare engine (the backed-up write path): no handle.
class PrivateHelperContainer : public virtual HelperContainer {
public:
   explicit PrivateHelperContainer(DbEngine* engine)
      : _engine(engine)
   {}
   DbEngine* Engine() const override { return _engine; }
   DistDb* Handle() const override { return nullptr; }

private:
   DbEngine* _engine;
};
