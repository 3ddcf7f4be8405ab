/*
 * Keeps the retry class and the workflow in two thread-local records, which scope objects
 * overwrite on entry and put back on exit from values saved in the scope object itself. Init
 * copies the tries and delay of the class in force, and Retry counts failures against that copy,
 * so a class scope opened after Init does not alter a loop already running. Scopes must end in
 * reverse order of creation, on the thread that created them.
 */
#include "server/core/RetryHelper.h"

#include "server/core/RetryHelperOptions.h"

#include <chrono>
#include <memory>
#include <thread>

namespace TavServer {
namespace {

struct RetryRecord {
   int retryClass = 0;
};
struct WorkflowRecord {
   int workflowClass = 0;
   std::string name;
   bool set = false;
};

// Created on the first scope a thread enters; lives as long as the thread.
thread_local std::unique_ptr<RetryRecord> retryRecord;
thread_local std::unique_ptr<WorkflowRecord> workflowRecord;

RetryRecord& ThreadRetryRecord()
{
   if (!retryRecord) {
      retryRecord = std::make_unique<RetryRecord>();
   }
   return *retryRecord;
}

WorkflowRecord& ThreadWorkflowRecord()
{
   if (!workflowRecord) {
      workflowRecord = std::make_unique<WorkflowRecord>();
   }
   return *workflowRecord;
}

} // namespace

void RetryHelper::Init(RetryHelper& state)
{
   using namespace RetryHelperOptions;
   state.attempts = 0;
   switch (RetryClassObj::Current()) {
      case kRetryClassCritical:
         state.tries = hostCriticalOpTries;
         state.delayMs = hostCriticalOpRetryDelayMS;
         break;
      case kRetryClassLongStorageOp:
         state.tries = hostLongStorageOpTries;
         state.delayMs = hostLongStorageOpRetryDelayMS;
         break;
      // Takes class 0 and also any value without a case of its own.
      default:
         state.tries = hostOpTries;
         state.delayMs = hostOpRetryDelayMS;
         break;
   }
}

bool RetryHelper::Retry(RetryHelper& state, TavError& error)
{
   // False covers success as well as giving up, so the caller has to look at the error after its
   // loop ends.
   if (error.IsSuccess() || !error.HasFlag(TavErrorFlag::Retriable) || error.HasFlag(TavErrorFlag::AlreadyRetried)) {
      return false;
   }
   ++state.attempts;
   // The first attempt counts as a try: with tries 4, failures one to three return true and the
   // fourth returns false. A limit of 1 means no retry.
   if (state.attempts >= state.tries) {
      error.Comment("Tried operation %1 times, giving up.", state.attempts);
      return false;
   }
   error.Comment("Attempt %1 of %2, will retry after %3 ms.", state.attempts, state.tries, state.delayMs);
   error.Ignored(nullptr, Kernix::Service::Logger::LEVEL_WARNING);
   if (state.delayMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(state.delayMs));
   }
   return true;
}

RetryClassObj::RetryClassObj(int retryClass)
{
   RetryRecord& record = ThreadRetryRecord();
   _previous = record.retryClass;
   record.retryClass = retryClass;
}

RetryClassObj::~RetryClassObj() { ThreadRetryRecord().retryClass = _previous; }

// Looks at the pointer directly, so asking for the class does not allocate a record.
int RetryClassObj::Current() { return retryRecord ? retryRecord->retryClass : 0; }

WorkflowClassObj::WorkflowClassObj(int workflowClass, const std::string& name)
{
   WorkflowRecord& record = ThreadWorkflowRecord();
   _previousClass = record.workflowClass;
   _previousName = record.name;
   _previousSet = record.set;
   record.workflowClass = workflowClass;
   record.name = name;
   record.set = true;
}

WorkflowClassObj::~WorkflowClassObj()
{
   WorkflowRecord& record = ThreadWorkflowRecord();
   record.workflowClass = _previousClass;
   record.name = _previousName;
   record.set = _previousSet;
}

void WorkflowClassObj::Init(Current& out)
{
   // Clears what an earlier use left in the caller's struct. Once the outermost scope has ended,
   // found stays true because the record lives on, while set is false again.
   out = Current();
   if (workflowRecord) {
      out.found = true;
      out.name = workflowRecord->name;
      out.workflowClass = workflowRecord->workflowClass;
      out.set = workflowRecord->set;
   }
}

int WorkflowClassObj::CurrentClass() { return workflowRecord ? workflowRecord->workflowClass : 0; }

bool WorkflowClassObj::IsSet() { return workflowRecord ? workflowRecord->set : false; }

} // namespace TavServer
