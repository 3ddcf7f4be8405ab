// CoreLog: how the process shell writes to the named log channels.
//
// The entry point, the signal thread and the utilities of this folder log
// through these few calls so that the channel and severity of each line is
// stated at the call site. Lines are written whole (one write per line), so
// lines of different threads never interleave. Safe to call from any thread,
// never from a signal handler.
#pragma once

#include <string>

namespace TavServer {
namespace CoreLog {

// Severities, in the platform logger's numbering: a line of level N is
// written when its channel's level is at least N.
inline constexpr int kError = 3;
inline constexpr int kWarning = 4;
inline constexpr int kInfo = 5;
inline constexpr int kVerbose = 6;
inline constexpr int kTrivia = 7;

inline constexpr const char* kMain = "Main";
inline constexpr const char* kMisc = "Misc";
inline constexpr const char* kStats = "Stats";
inline constexpr const char* kIoTrackers = "IoTrackers";

void Write(const char* channel, int level, const std::string& text);

inline void Error(const std::string& text) { Write(kMain, kError, text); }
inline void Warning(const std::string& text) { Write(kMain, kWarning, text); }
inline void Info(const std::string& text) { Write(kMain, kInfo, text); }
inline void Verbose(const std::string& text) { Write(kMain, kVerbose, text); }

// Lines below this level are dropped (all channels); default kVerbose.
void SetLevel(int level);

} // namespace CoreLog
} // namespace TavServer
