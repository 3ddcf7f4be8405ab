// Quiet tries: leaving out the lines of a try that would only repeat a
// failure already logged (the filter itself is in TavLogger.cpp, beside the
// channels).
#pragma once

#include <string>

namespace TavLogger {

// Quieting one try of a group's repeated work. A group that retries a
// failing step runs the tries that would only repeat a failure it has
// already logged quiet, and writes its own summary of them outside. A quiet
// try's lines are those of its operations: the try starts them inside a
// QuietTryScope, which adds the try's token to the thread's operation id
// ("opID", joined as "outer:token"), and that id follows the work they
// queue, their callbacks and the operations they start in turn. While the
// try is quiet its lines are dropped, except lines at panic level or more
// severe; the group's other work (a replica beside a heartbeat) is written
// as usual. Safe from any thread; with no try quiet, a line costs one
// atomic load.
//
// A new quiet try: its token ("quiet" and a number), quiet until EndQuietTry.
std::string BeginQuietTry();
// Ends the quiet try; an unknown or ended token changes nothing.
void EndQuietTry(const std::string& token);
bool IsTryQuiet(const std::string& token);
// Whether a line this thread writes now is left out (its operation id
// holds a quiet try's token).
bool ThisThreadIsQuiet();

// Adds token to this thread's operation id for a scope (nothing for an
// empty token), so that the operations started inside write as the try.
class QuietTryScope {
public:
   explicit QuietTryScope(const std::string& token);
   ~QuietTryScope();
   QuietTryScope(const QuietTryScope&) = delete;
   QuietTryScope& operator=(const QuietTryScope&) = delete;

private:
   bool _set = false;
   std::string _previous;
};

// Takes every try's token out of this thread's operation id for a scope:
// what a try's end leads to (its summary, the next step of the operation
// that ran it) is no part of the try.
class OutsideQuietTries {
public:
   OutsideQuietTries();
   ~OutsideQuietTries();
   OutsideQuietTries(const OutsideQuietTries&) = delete;
   OutsideQuietTries& operator=(const OutsideQuietTries&) = delete;

private:
   bool _set = false;
   std::string _previous;
};

} // namespace TavLogger
