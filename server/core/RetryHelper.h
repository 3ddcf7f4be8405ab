// Retries of host operations and the per-thread operation classes.
//
// How hard to retry depends on what the thread is doing, not on the call
// site: a RetryClassObj scope sets the thread's retry class (0 ordinary
// host operation, 1 critical, 2 around a long storage action), which every
// RetryHelper initialised on that thread picks up. A WorkflowClassObj scope
// records the workflow the thread runs, so the database layer can treat the
// statements of some workflows differently.
//
// Everything is per thread and takes no lock. Scopes nest; leaving one
// restores what was in force when it was entered.
#pragma once

#include "shared/TavError.h"

#include <string>

namespace TavServer {

enum RetryClass : int {
   kRetryClassOrdinary = 0,
   kRetryClassCritical = 1,
   kRetryClassLongStorageOp = 2,
};

// Usage:
//   RetryHelper retry;
//   RetryHelper::Init(retry);
//   TavError err;
//   do { err = Attempt(); } while (RetryHelper::Retry(retry, err));
struct RetryHelper {
   int attempts = 0;
   int tries = 0;
   int delayMs = 0;

   // Tries and delay from the options of the thread's retry class.
   static void Init(RetryHelper& state);
   // True when the delay has been slept and the caller should try again: the
   // error is retriable, not already retried, and tries are left ("Attempt
   // %1 of %2, will retry after %3 ms.", logged as ignored). On the last
   // attempt adds "Tried operation %1 times, giving up." and returns false.
   static bool Retry(RetryHelper& state, TavError& error);
};

class RetryClassObj {
public:
   explicit RetryClassObj(int retryClass);
   ~RetryClassObj();
   RetryClassObj(const RetryClassObj&) = delete;
   RetryClassObj& operator=(const RetryClassObj&) = delete;

   // The thread's current retry class (0 when no scope was ever entered).
   static int Current();

private:
   int _previous;
};

// The workflow of instance commits: when the group's recovery file cannot
// be written, the commit still goes to the local database (the group is
// then unrecoverable until the file is written again) rather than fail.
constexpr int kWorkflowInstance = 5;

class WorkflowClassObj {
public:
   struct Current {
      std::string name;
      int workflowClass = 0;
      bool found = false; // a record exists on this thread
      bool set = false;
   };

   WorkflowClassObj(int workflowClass, const std::string& name);
   ~WorkflowClassObj();
   WorkflowClassObj(const WorkflowClassObj&) = delete;
   WorkflowClassObj& operator=(const WorkflowClassObj&) = delete;

   static void Init(Current& record);
   static int CurrentClass();
   static bool IsSet();

private:
   int _previousClass;
   std::string _previousName;
   bool _previousSet;
};

} // namespace TavServer
