#pragma once
// The one QApplication of the GUI test binary, on the offscreen platform.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/analytics.h"

namespace karvost::gui::testing {

// Creates the application on first call (QT_QPA_PLATFORM=offscreen) and
// returns; later calls do nothing.
void ensure_app();

// Runs the event loop until `done` holds or `timeout_ms` passes; returns
// whether it holds.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000);

// An analytics client that records every event a caller hands it: the
// name, the properties, and whether tracking was off at that moment. Events
// recorded while tracking was off are not sent (the base client drops
// them); sent() gives the others.
class RecordingAnalytics : public analytics::AnalyticsManager {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json properties;
    bool while_no_track = false;
  };
  RecordingAnalytics();
  void track_event(std::string_view event_name,
                   const nlohmann::ordered_json& properties = nlohmann::ordered_json::object()) override;
  // Events sent while tracking was on.
  std::vector<Event> sent() const;
  std::vector<std::string> sent_names() const;
  std::vector<Event> all;
};

}  // namespace karvost::gui::testing
