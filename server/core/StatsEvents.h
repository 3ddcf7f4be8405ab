// StatsEvents: how the process utilities post observability events ("queue",
// "posixCalls", "ioStats") to the statistics service without naming it.
//
// The statistics service installs the sink when it is created; until then
// (and with the service disabled) an event is written to the Stats log
// channel at info level. Post and SetSink may
// be called from any thread; the sink runs on the posting thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace TavServer {

// Field name -> text or 64-bit integer, in the order the fields were added;
// "eventID" names the event.
struct StatsEvent {
   using Value = std::variant<std::string, int64_t>;
   std::vector<std::pair<std::string, Value>> fields;

   void Add(const std::string& name, Value value) { fields.emplace_back(name, std::move(value)); }
   const Value* Find(const std::string& name) const;
   int64_t Int(const std::string& name, int64_t missing = 0) const;
   std::string Text(const std::string& name) const;
};

namespace StatsEvents {

void SetSink(std::function<void(const StatsEvent&)> sink);
void Post(const StatsEvent& event);

} // namespace StatsEvents
} // namespace TavServer
