#pragma once
// Where usage events go: the one interface that every sender of usage
// events (the command line, the coordinator, the desktop window) calls.
// AnalyticsManager (analytics.h) is the client that sends them to the
// analytics service; tests record them instead.
#include <string_view>

#include <nlohmann/json.hpp>

namespace karvost::analytics {

class UsageTracker {
 public:
  virtual ~UsageTracker() = default;
  // Hands one named event with its properties on. Must not throw: an
  // analytics failure never reaches the caller.
  virtual void track_event(std::string_view event_name,
                           const nlohmann::ordered_json& properties = nlohmann::ordered_json::object()) = 0;
};

}  // namespace karvost::analytics
