// Timestamp and TimestampState: points in time that stay comparable with
// "now" although the host's wall clock can jump.
//
// The server keeps an internal timeline that advances with the monotonic
// clock: internal time = wall-clock seconds - adjustment. A TimestampState
// holds the current adjustment of one group (or of the process); every wall
// clock jump of a second or more seen by Now is absorbed into it, and
// EnsureTimestampNotInFuture lowers it so that a stored time never lies
// ahead of the internal present. Every Timestamp carries the adjustment in
// force when it was taken, so it can be shown on either timeline.
//
// The adjustment is persisted through a writer given by the caller (the
// group database's "timeAdjustment" value); the stored value changes before
// the one in memory, so a failed write leaves both as they were.
//
// Thread safety: a Timestamp is a value. A TimestampState is shared by
// reference; Now and EnsureTimestampNotInFuture serialise on its lock (held
// across the writer call); PeekNow and the text functions take no lock.
#pragma once

#include "platform/kernix/Object.h"
#include "shared/TavError.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class TimestampState;

class Timestamp {
public:
   Timestamp() = default;
   Timestamp(int64_t seconds, int64_t adjustment)
      : seconds(seconds),
        adjustment(adjustment)
   {}

   bool IsSet() const { return seconds != 0; }
   int64_t Internal() const { return seconds - adjustment; }
   bool operator==(const Timestamp& o) const = default;

   // "" when no time is set, else "<seconds> <adjustment>".
   static std::string Serialize(const Timestamp& t);
   // The empty text gives (0, 0). Returns false, leaving *t unset, for any
   // text Serialize does not write.
   static bool Parse(const std::string& text, Timestamp* t);

   // The given seconds with the state's current adjustment.
   static Timestamp FromSeconds(int64_t seconds, const TimestampState& state);
   // Internal time plus the state's adjustment (plus 0 without a state).
   static int64_t Adjusted(const Timestamp& t, const TimestampState* state);
   // "YYYY-MM-DD hh:mm:ssZ (uncorrected)" of the internal time (34 chars).
   static std::string ToUncorrectedString(const Timestamp& t);
   // "YYYY-MM-DD hh:mm:ss UTC" of the corrected time (23 characters).
   static std::string ToCorrectedString(const Timestamp& t, const TimestampState* state);
   // Reads the corrected form back; UTC microseconds since 1970, or -1 (and a
   // line on the Misc channel) for any other text.
   static int64_t ParseDateTime(const std::string& text);

   int64_t seconds = 0;
   int64_t adjustment = 0;
};

class TimestampState : public Kernix::Shared<TimestampState> {
public:
   // Fills the adjustment; may be empty (adjustment 0).
   using Reader = std::function<TavError(int64_t& adjustment)>;
   // Stores a new adjustment; may be empty (kept in memory only).
   using Writer = std::function<TavError(int64_t adjustment)>;

   // Reads the adjustment through reader and makes a state. On a reader
   // failure returns no state and sets err ("while creating TimestampState").
   static Kernix::Ref<TimestampState> Create(const Reader& reader, TavError& err);

   TimestampState(const TimestampState&) = delete;
   TimestampState& operator=(const TimestampState&) = delete;

   // The present after clock-jump detection. On a writer failure returns
   // (0, 0), sets err ("while computing Now") and changes nothing.
   Timestamp Now(const Writer& writer, TavError& err);

   // Lowers the adjustment when t's internal time is later than the internal
   // present, so that the present catches up with t exactly.
   TavError EnsureTimestampNotInFuture(const Timestamp& t, const Writer& writer);

   // The wall clock in whole seconds with the current adjustment; no jump
   // detection, no lock.
   Timestamp PeekNow() const;

   int64_t Adjustment() const;

   // The clocks, in microseconds; replaceable for tests. Passing an empty
   // function restores the platform clock.
   static void SetWallClock(std::function<int64_t()> clock);
   static void SetMonotonicClock(std::function<int64_t()> clock);

private:
   friend class Kernix::Shared<TimestampState>;
   explicit TimestampState(int64_t adjustment);
   ~TimestampState() = default;

   Timestamp NowLocked(const Writer& writer, TavError& err);
   TavError AddAdjustment(int64_t delta, const Writer& writer);

   std::atomic<int64_t> _adjustment;
   int64_t _lastWallUs;
   int64_t _lastMonotonicUs;
   mutable std::mutex _lock;
};

// The forms the rest of the server uses.
namespace TavTimeUtil {

// A state with adjustment 0 that is never stored.
Kernix::Ref<TimestampState> CreateDefaultTimestampState();
// Now with the in-memory store; errors are dropped.
Timestamp Now(TimestampState& state);

// Keeps t from lying ahead of the internal present of a group whose
// adjustment is stored through reader/writer (the group database). Uses the
// group's cached state when there is one, else a state read through reader
// (or, when that fails, a default state) for this call only. When the
// stored write fails the correction is still made in memory, so it holds for
// this process; the caller never sees an error.
void EnsureTimestampNotInFuture(const Timestamp& t, TimestampState* cached, const TimestampState::Reader& reader,
                                const TimestampState::Writer& writer);

} // namespace TavTimeUtil
