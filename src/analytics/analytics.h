#pragma once
// Usage analytics: named usage events with their properties, sent to the
// analytics service under a device identifier, from the packaged build only
// and only while tracking is on.
//
// The packaged-build flag and the project token are settings of the build
// (compile definitions KARVOST_IS_PRODUCTION and KARVOST_MIX_PANEL_TOKEN),
// never part of the source. A build without them never sends anything.
//
// Sending is synchronous, in the caller's thread, with short connect and
// transfer time-outs; after a transport failure (no network, no route, time
// out) the client stays quiet for a while instead of waiting on every
// event, so an offline machine never holds up the caller for long. No error
// of the service or the network ever reaches the caller.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "analytics/usage_tracker.h"

namespace karvost::analytics {

// True when this is the packaged build (KARVOST_IS_PRODUCTION set at build
// time).
bool is_production() noexcept;

// The analytics project token of this build (KARVOST_MIX_PANEL_TOKEN); empty
// when the build has none.
std::string_view mix_panel_token() noexcept;

// 32 lower-case hexadecimal digits.
bool is_valid_project_token(std::string_view token) noexcept;

// How a client reaches the service. The defaults come from the build;
// tests point `api_base` at a fake endpoint on the loopback interface.
struct AnalyticsOptions {
  bool packaged = is_production();
  std::string token = std::string(mix_panel_token());
  // Base address of the service's ingestion interface; events go to
  // api_base + "/track", profile updates to api_base + "/engage".
  std::string api_base = "https://api.mixpanel.com";
  long connect_timeout_ms = 1500;
  long timeout_ms = 3000;
  // After a transport failure nothing is sent for this long.
  std::chrono::milliseconds offline_backoff{std::chrono::minutes(5)};
};

// The 48-bit node identifier as a UUID text: 8-4-4-4-12 lower-case hex
// digits of the integer value, so it begins with 20 zeros.
std::string node_uuid_text(std::uint64_t node);

// The machine's 48-bit node identifier: the hardware address of the first
// network interface (by name, loopback and all-zero addresses skipped);
// a random 48-bit number with the multicast bit set when none can be read.
std::uint64_t machine_node_id();

// "{hours}h {minutes}m {seconds}s" when hours > 0, else "{minutes}m {seconds}s".
std::string duration_readable(std::int64_t seconds);

// The properties of "workflow_completed_{source}" for a workflow of
// `seconds` whole seconds: success ("True"/"False"), total_duration,
// duration_hours, duration_minutes, duration_readable.
nlohmann::ordered_json workflow_completed_properties(bool success, std::int64_t seconds);

class AnalyticsManager : public UsageTracker {
 public:
  explicit AnalyticsManager(bool no_track = false, AnalyticsOptions options = {});
  ~AnalyticsManager() override;
  AnalyticsManager(const AnalyticsManager&) = delete;
  AnalyticsManager& operator=(const AnalyticsManager&) = delete;

  // Sends one usage event (the common properties, then `properties`, which
  // win on a clash) unless tracking is off or there is no service client.
  void track_event(std::string_view event_name,
                   const nlohmann::ordered_json& properties = nlohmann::ordered_json::object()) override;

  // Switches sending off (true) or on at run time. A client constructed
  // without a service connection never sends, whatever this says.
  void set_no_track(bool no_track);
  bool no_track() const;

  // Sends "workflow_started_" + source and starts the workflow clock.
  void track_workflow_started(std::string_view source);
  // Sends "workflow_completed_" + source with the success flag and the
  // whole seconds since track_workflow_started.
  void track_workflow_completed(std::string_view source, bool success);

  // Whether a service client exists, and the device identifier it sends
  // under (empty without a client).
  bool has_service_client() const noexcept { return client_ != nullptr; }
  const std::string& device_id() const noexcept { return device_id_; }

  // The common properties of every event at this moment.
  nlohmann::ordered_json common_properties() const;

 private:
  struct Client;
  // Posts a JSON body to api_base + path; false on any failure.
  bool post(std::string_view path, const nlohmann::json& body);

  mutable std::mutex mutex_;
  bool no_track_ = false;
  AnalyticsOptions options_;
  std::unique_ptr<Client> client_;
  std::string device_id_;
  std::chrono::steady_clock::time_point client_start_;
  std::optional<std::chrono::steady_clock::time_point> workflow_start_;
  std::optional<std::chrono::steady_clock::time_point> offline_until_;
};

}  // namespace karvost::analytics
