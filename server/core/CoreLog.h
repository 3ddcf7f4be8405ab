// CoreLog: how the process shell writes to the named log channels.
//
// The entry point, the signal thread and the utilities of this folder log
// through these few calls so that the channel and severity of each line is
// stated at the call site. Each channel is the logger the system's channel
// accessor (TavLogger::MainLog, ...) gives, so levels set for a channel
// apply here too. Lines never interleave. Safe to call from any
// thread, never from a signal handler.
#pragma once

#include <string>

#include "platform/kernix/Logger.h"

namespace TavServer {
namespace CoreLog {

// Severities, each the platform logger's level of the same name: a line of
// level N is written when its channel's level is at least N.
inline constexpr int kPanic = Kernix::Service::Logger::LEVEL_PANIC;
inline constexpr int kError = Kernix::Service::Logger::LEVEL_ERROR;
inline constexpr int kWarning = Kernix::Service::Logger::LEVEL_WARNING;
inline constexpr int kInfo = Kernix::Service::Logger::LEVEL_INFO;
inline constexpr int kVerbose = Kernix::Service::Logger::LEVEL_VERBOSE;
inline constexpr int kTrivia = Kernix::Service::Logger::LEVEL_TRIVIA;

inline constexpr const char* kMain = "Main";
inline constexpr const char* kMisc = "Misc";
inline constexpr const char* kStats = "Stats";
inline constexpr const char* kIoTrackers = "IoTrackers";

void Write(const char* channel, int level, const std::string& text);

// Lines of the "Main" channel at each severity. Panic only writes a line at
// that level; it does not end the process as Kernix::Panic does.
inline void Panic(const std::string& text) { Write(kMain, kPanic, text); }
inline void Error(const std::string& text) { Write(kMain, kError, text); }
inline void Warning(const std::string& text) { Write(kMain, kWarning, text); }
inline void Info(const std::string& text) { Write(kMain, kInfo, text); }
inline void Verbose(const std::string& text) { Write(kMain, kVerbose, text); }

} // namespace CoreLog
} // namespace TavServer
