/*
 * Reads the wall and monotonic clocks, absorbs steps of the wall clock into an adjustment, and
 * turns times into text and back. Now and EnsureTimestampNotInFuture both go through NowLocked,
 * which compares the clocks with the readings of the last successful call and hands the difference
 * to AddAdjustment. The clock overrides are shared by the whole process under clockLock; each
 * state guards its own baselines with _lock, which is taken first.
 */
#include "server/core/Timestamp.h"

#include "platform/kernix/Time.h"
#include "server/core/CoreLog.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace {

// Guards both overrides. An override is called with this lock held, so it must not set or read a
// clock through this code.
std::mutex clockLock;
std::function<int64_t()> wallClock;
std::function<int64_t()> monotonicClock;

int64_t WallUs()
{
   {
      std::lock_guard<std::mutex> guard(clockLock);
      if (wallClock) {
         return wallClock();
      }
   }
   using namespace std::chrono;
   return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t MonotonicUs()
{
   {
      std::lock_guard<std::mutex> guard(clockLock);
      if (monotonicClock) {
         return monotonicClock();
      }
   }
   using namespace std::chrono;
   return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

const char kDateFormat[] = "%04d-%02d-%02d %02d:%02d:%02d";

// Cuts the text to fixedLength, the length a four-digit year gives: 19 characters plus the suffix,
// so 23 with " UTC". A longer year costs the end of the suffix; a shorter text is not padded.
std::string RenderDate(int64_t seconds, const char* suffix, size_t fixedLength)
{
   std::time_t t = static_cast<std::time_t>(seconds);
   struct tm utc {};
   gmtime_r(&t, &utc);
   char buf[96];
   std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d%s", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                 utc.tm_hour, utc.tm_min, utc.tm_sec, suffix);
   std::string text = buf;
   if (text.size() > fixedLength) {
      text.resize(fixedLength);
   }
   return text;
}

} // namespace

std::string Timestamp::Serialize(const Timestamp& t)
{
   if (t.seconds == 0) {
      return "";
   }
   return std::to_string(t.seconds) + " " + std::to_string(t.adjustment);
}

bool Timestamp::Parse(const std::string& text, Timestamp* t)
{
   if (text.empty()) {
      *t = Timestamp();
      return true;
   }
   int64_t seconds = 0;
   int64_t adjustment = 0;
   int consumed = 0;
   // %n is not counted in the result, so 2 means both numbers were read. Comparing consumed with
   // the size rejects trailing text: "100 5x" consumes 5 of 6 characters.
   if (std::sscanf(text.c_str(), "%" SCNd64 " %" SCNd64 "%n", &seconds, &adjustment, &consumed) != 2 ||
       static_cast<size_t>(consumed) != text.size()) {
      return false;
   }
   *t = Timestamp(seconds, adjustment);
   return true;
}

Timestamp Timestamp::FromSeconds(int64_t seconds, const TimestampState& state)
{
   return Timestamp(seconds, state.Adjustment());
}

// Moves a time from its own adjustment to the state's: 1000 seconds taken at adjustment 10 are
// internal 990, and a state now at 25 gives 1015.
int64_t Timestamp::Adjusted(const Timestamp& t, const TimestampState* state)
{
   return t.Internal() + (state != nullptr ? state->Adjustment() : 0);
}

std::string Timestamp::ToUncorrectedString(const Timestamp& t)
{
   return RenderDate(t.Internal(), "Z (uncorrected)", 34);
}

std::string Timestamp::ToCorrectedString(const Timestamp& t, const TimestampState* state)
{
   return RenderDate(Adjusted(t, state), " UTC", 23);
}

int64_t Timestamp::ParseDateTime(const std::string& text)
{
   int year, month, day, hour, minute, second;
   // Whatever follows the seconds is not looked at.
   if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute, &second) == 6) {
      struct tm tm {};
      tm.tm_year = year - 1900;
      tm.tm_mon = month - 1;
      tm.tm_mday = day;
      tm.tm_hour = hour;
      tm.tm_min = minute;
      tm.tm_sec = second;
      const time_t t = timegm(&tm);
      // timegm carries fields out of range into the next ones (month 13 is
      // next January): only a text that names a real UTC time is read.
      struct tm back {};
      // For example, 2023-02-30 becomes March 2, so the month differs and the text is refused. A
      // second of 60 is refused the same way.
      if (gmtime_r(&t, &back) != nullptr && back.tm_year == year - 1900 && back.tm_mon == month - 1 &&
          back.tm_mday == day && back.tm_hour == hour && back.tm_min == minute && back.tm_sec == second) {
         // A multiple of 1000000, so a time before 1970 cannot be mistaken for the -1 of a
         // failure.
         return static_cast<int64_t>(t) * 1000000;
      }
   }
   TavServer::CoreLog::Write(TavServer::CoreLog::kMisc, Kernix::Service::Logger::LEVEL_ERROR,
                             "Invalid format (" + text + "). Should be " + kDateFormat + " UTC");
   return -1;
}

// The first readings are the baseline for jump detection, so a step of the wall clock before the
// state was made goes unseen.
TimestampState::TimestampState(int64_t adjustment)
   : _adjustment(adjustment),
     _lastWallUs(WallUs()),
     _lastMonotonicUs(MonotonicUs())
{}

Kernix::Ref<TimestampState> TimestampState::Create(const Reader& reader, TavError& err)
{
   int64_t adjustment = 0;
   if (reader) {
      TavError rc = reader(adjustment);
      if (rc.IsError()) {
         err = rc.Comment("while creating TimestampState");
         return nullptr;
      }
   }
   if (adjustment != 0) {
      TavServer::CoreLog::Write(TavServer::CoreLog::kMisc, Kernix::Service::Logger::LEVEL_VERBOSE,
                                "TimestampState::Create - current adjustment value = " + std::to_string(adjustment) +
                                   " seconds");
   }
   err = TavError::NONE;
   return Kernix::Ref<TimestampState>(new TimestampState(adjustment));
}

int64_t TimestampState::Adjustment() const { return _adjustment.load(); }

// Loads and stores in two steps, so callers hold _lock; the atomic serves Adjustment and PeekNow,
// which read without it.
TavError TimestampState::AddAdjustment(int64_t delta, const Writer& writer)
{
   if (delta == 0) {
      return TavError::NONE;
   }
   int64_t next = _adjustment.load() + delta;
   if (writer) {
      TavError rc = writer(next);
      if (rc.IsError()) {
         return rc.Comment("while writing adjustment to persistence store");
      }
   }
   _adjustment.store(next);
   return TavError::NONE;
}

Timestamp TimestampState::NowLocked(const Writer& writer, TavError& err)
{
   int64_t mono = MonotonicUs();
   int64_t wall = WallUs();
   // How far the wall clock ran ahead of the monotonic one, cut toward zero: 12 s of wall time
   // over 2 s of monotonic time is a jump of 10.
   int64_t jump = ((wall - _lastWallUs) - (mono - _lastMonotonicUs)) / 1000000;
   int64_t elapsed = wall / 1000000 - _lastWallUs / 1000000;
   // Internal seconds advance by elapsed - delta, so the smaller value keeps them from going back.
   // Wall 10.2 s to 9.9 s over 0.1 s gives jump 0 but elapsed -1; with delta -1 the internal time
   // stands still.
   int64_t delta = std::min(jump, elapsed);
   TavError rc = AddAdjustment(delta, writer);
   if (rc.IsError()) {
      err = rc.Comment("while computing Now");
      return Timestamp(0, 0);
   }
   // After a failed write the old baselines remain, so the next call finds the same jump again.
   _lastMonotonicUs = mono;
   _lastWallUs = wall;
   err = TavError::NONE;
   return Timestamp(wall / 1000000, _adjustment.load());
}

Timestamp TimestampState::Now(const Writer& writer, TavError& err)
{
   std::lock_guard<std::mutex> guard(_lock);
   return NowLocked(writer, err);
}

TavError TimestampState::EnsureTimestampNotInFuture(const Timestamp& t, const Writer& writer)
{
   std::lock_guard<std::mutex> guard(_lock);
   TavError err;
   Timestamp now = NowLocked(writer, err);
   if (err.IsError()) {
      return err.Comment("while EnsureTimestampNotInFuture");
   }
   if (t.Internal() <= now.Internal()) {
      return TavError::NONE;
   }
   // The delta is negative: with now at internal 100 and t at 130 the adjustment drops by 30,
   // which puts the present at 130.
   TavError rc = AddAdjustment(now.Internal() - t.Internal(), writer);
   if (rc.IsError()) {
      return rc.Comment("while EnsureTimestampNotInFuture");
   }
   return TavError::NONE;
}

// A wall clock step that Now has not absorbed yet shows up in full in this internal time.
Timestamp TimestampState::PeekNow() const { return Timestamp(WallUs() / 1000000, _adjustment.load()); }

void TimestampState::SetWallClock(std::function<int64_t()> clock)
{
   std::lock_guard<std::mutex> guard(clockLock);
   wallClock = std::move(clock);
}

void TimestampState::SetMonotonicClock(std::function<int64_t()> clock)
{
   std::lock_guard<std::mutex> guard(clockLock);
   monotonicClock = std::move(clock);
}

namespace TavTimeUtil {

Kernix::Ref<TimestampState> CreateDefaultTimestampState()
{
   TavError ignored;
   return TimestampState::Create(TimestampState::Reader(), ignored);
}

Timestamp Now(TimestampState& state)
{
   TavError ignored;
   return state.Now(TimestampState::Writer(), ignored);
}

void EnsureTimestampNotInFuture(const Timestamp& t, TimestampState* cached, const TimestampState::Reader& reader,
                                const TimestampState::Writer& writer)
{
   Kernix::Ref<TimestampState> state(cached);
   if (!state) {
      TavError err;
      state = TimestampState::Create(reader, err);
      if (err.IsError()) {
         err.Ignored(nullptr, Kernix::Service::Logger::LEVEL_INFO);
         state = CreateDefaultTimestampState();
      }
   }
   if (!state) {
      TavServer::CoreLog::Write(TavServer::CoreLog::kMain, Kernix::Service::Logger::LEVEL_ERROR,
                                "Failed to create any TimestampState object, skipping time correction for time " +
                                   Timestamp::ToUncorrectedString(t));
      return;
   }
   TavError err = state->EnsureTimestampNotInFuture(t, writer);
   if (err.IsError()) {
      // Whatever the failed write held back is worked out again here; with an empty writer
      // AddAdjustment cannot fail.
      err = state->EnsureTimestampNotInFuture(t, TimestampState::Writer());
   }
   err.Ignored(nullptr, Kernix::Service::Logger::LEVEL_INFO);
}

} // namespace TavTimeUtil
