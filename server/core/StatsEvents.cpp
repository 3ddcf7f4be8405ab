#include "server/core/StatsEvents.h"

#include <memory>
#include <mutex>

#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"

namespace TavServer {

const StatsEvent::Value* StatsEvent::Find(const std::string& name) const
{
   for (const auto& [key, value] : fields) {
      if (key == name) {
         return &value;
      }
   }
   return nullptr;
}

int64_t StatsEvent::Int(const std::string& name, int64_t missing) const
{
   const Value* v = Find(name);
   return v != nullptr && std::holds_alternative<int64_t>(*v) ? std::get<int64_t>(*v) : missing;
}

std::string StatsEvent::Text(const std::string& name) const
{
   const Value* v = Find(name);
   return v != nullptr && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "";
}

namespace StatsEvents {
namespace {
std::mutex sinkLock;
std::shared_ptr<std::function<void(const StatsEvent&)>> sink;
} // namespace

void SetSink(std::function<void(const StatsEvent&)> s)
{
   std::lock_guard<std::mutex> guard(sinkLock);
   sink = s ? std::make_shared<std::function<void(const StatsEvent&)>>(std::move(s)) : nullptr;
}

void Post(const StatsEvent& event)
{
   std::shared_ptr<std::function<void(const StatsEvent&)>> current;
   {
      std::lock_guard<std::mutex> guard(sinkLock);
      current = sink;
   }
   if (current) {
      (*current)(event);
      return;
   }
   // No statistics service takes events yet: the log keeps them.
   std::string text;
   for (const auto& [key, value] : event.fields) {
      text += text.empty() ? "" : ", ";
      text += key + "=" +
              (std::holds_alternative<int64_t>(value) ? std::to_string(std::get<int64_t>(value))
                                                      : std::get<std::string>(value));
   }
   Kernix::Service::Log(TavLogger::StatsLog(), Kernix::Service::Logger::LEVEL_INFO, "Event: %1", text);
}

} // namespace StatsEvents
} // namespace TavServer
