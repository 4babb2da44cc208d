/*
 * Sends best-effort usage events as JSON over HTTP with libcurl, tagged with platform details and
 * a device id built from a network card's address. Construction decides whether anything can be
 * sent: only a packaged build with tracking on, a well-formed token and a working curl handle gets
 * a client, and without one later events are dropped silently. Each event merges common and caller
 * properties and is posted synchronously while the manager's mutex is held. That mutex guards the
 * opt-out flag, the offline deadline, the workflow start and the single curl handle. A failed
 * transfer sets the deadline, which mutes events until it passes.
 */
#include "analytics/analytics.h"

#include "foundation/settings/system_info.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "foundation/logging.h"
#include "foundation/version.h"

#ifndef KARVOST_MIX_PANEL_TOKEN
#define KARVOST_MIX_PANEL_TOKEN ""
#endif

namespace karvost::analytics {

namespace {

struct PlatformText {
  std::string system = "unknown";
  std::string version;
  std::string machine = "unknown";
};

// When uname fails, the defaults stay: "unknown" for system and machine, an empty version.
PlatformText platform_text() {
  PlatformText p;
  struct utsname u {};
  if (::uname(&u) == 0) {
    p.system = u.sysname;
    p.version = u.version;
    p.machine = u.machine;
  }
  return p;
}

std::once_flag curl_init_once;
// Written only inside the call_once below, so read it only after init_curl() has returned;
// call_once then makes the write visible to the reading thread.
bool curl_ready = false;

void init_curl() {
  std::call_once(curl_init_once, [] { curl_ready = ::curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
}

// Discards the response body: only the transfer's outcome matters.
size_t discard_body(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// Gives the address as a 48-bit number, first octet highest, or nothing for text of another shape.
// Taken by value because the whitespace is stripped in place.
std::optional<std::uint64_t> parse_mac(std::string text) {
  // "aa:bb:cc:dd:ee:ff"
  text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }), text.end());
  // Six pairs of digits and five colons make 17 characters, which puts the colons at the indexes
  // where i % 3 is 2.
  if (text.size() != 17) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 17; ++i) {
    char c = text[i];
    if (i % 3 == 2) {
      if (c != ':') return std::nullopt;
      continue;
    }
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    // Each digit shifts the earlier ones up by four bits: "0a:1b" goes 0x0, 0xa, 0xa1, 0xa1b.
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

}  // namespace

bool is_production() noexcept {
#ifdef KARVOST_IS_PRODUCTION
  return true;
#else
  return false;
#endif
}

std::string_view mix_panel_token() noexcept { return KARVOST_MIX_PANEL_TOKEN; }

// Checks the form only, 32 lowercase hex digits; uppercase fails. Whether the service knows the
// token is not tested here.
bool is_valid_project_token(std::string_view token) noexcept {
  return token.size() == 32 &&
         std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string node_uuid_text(std::uint64_t node) {
  // Keeps the low 48 bits so that the last group is exactly 12 digits: 0x1a2b gives
  // "00000000-0000-0000-0000-000000001a2b".
  node &= 0xFFFFFFFFFFFFULL;
  return fmt::format("00000000-0000-0000-0000-{:012x}", node);
}

// Takes the first usable hardware address, or a random number when there is none. The random
// number is not stored here, so a later call can give another id.
std::uint64_t machine_node_id() {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it("/sys/class/net", ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting makes repeated runs pick the same interface as long as
  // the set of interfaces and their addresses stay the same.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name == "lo") continue;
    std::ifstream in("/sys/class/net/" + name + "/address");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto mac = parse_mac(line);
    // An interface may report an all-zero address, which would not tell machines apart, so the
    // search goes on.
    if (mac && *mac != 0) return *mac;
  }
  std::random_device rd;
  std::uint64_t r = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  // A random node carries the multicast bit, so it never equals a real
  // hardware address.
  return (r & 0xFFFFFFFFFFFFULL) | 0x010000000000ULL;
}

// Hours appear only when there are some: 3725 gives "1h 2m 5s", 125 gives "2m 5s".
std::string duration_readable(std::int64_t seconds) {
  std::int64_t hours = seconds / 3600;
  std::int64_t minutes = (seconds % 3600) / 60;
  std::int64_t secs = seconds % 60;
  if (hours > 0) return fmt::format("{}h {}m {}s", hours, minutes, secs);
  return fmt::format("{}m {}s", minutes, secs);
}

// The hours and minutes are parts of one duration, not totals: 3725 seconds gives total_duration
// 3725, duration_hours 1 and duration_minutes 2. Success is sent as text, not as a JSON boolean.
nlohmann::ordered_json workflow_completed_properties(bool success, std::int64_t seconds) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["success"] = success ? "True" : "False";
  p["total_duration"] = seconds;
  p["duration_hours"] = seconds / 3600;
  p["duration_minutes"] = (seconds % 3600) / 60;
  p["duration_readable"] = duration_readable(seconds);
  return p;
}

// Owns the curl handle, which is released together with the manager. The type is completed in this
// source file, so code that destroys it has to stay below this point.
struct AnalyticsManager::Client {
  CURL* curl = nullptr;
  ~Client() {
    if (curl) ::curl_easy_cleanup(curl);
  }
};

// Every early return leaves client_ null, and nothing creates it later. A manager built with
// no_track set therefore stays silent even after set_no_track(false).
AnalyticsManager::AnalyticsManager(bool no_track, AnalyticsOptions options)
    : no_track_(no_track), options_(std::move(options)), client_start_(std::chrono::steady_clock::now()) {
  if (no_track_ || !options_.packaged) return;
  if (!is_valid_project_token(options_.token)) {
    log::debug("Usage analytics disabled: this build has no valid project token");
    return;
  }
  init_curl();
  if (!curl_ready) return;
  auto client = std::make_unique<Client>();
  client->curl = ::curl_easy_init();
  if (!client->curl) return;
  client_ = std::move(client);
  device_id_ = node_uuid_text(machine_node_id());

  // The device's person profile; a failure is ignored like an event's.
  auto p = platform_text();
  nlohmann::json set = {
      {"$name", "Peltrane User " + device_id_.substr(0, 8)},
      {"peltrane_version", std::string(foundation::APP_VERSION)},
      {"platform", p.system},
      {"architecture", p.machine},
  };
  nlohmann::json update = {{"$token", options_.token}, {"$distinct_id", device_id_}, {"$set", set}};
  // post() uses the shared handle and may set offline_until_, so it is called with the mutex held
  // here too. If this first request fails, the events that follow are already muted for the
  // backoff time.
  std::lock_guard lock(mutex_);
  post("/engage", nlohmann::json::array({update}));
}

AnalyticsManager::~AnalyticsManager() = default;

// Takes no lock itself; track_event calls it with the mutex held. The session duration counts from
// the manager's construction, not from a workflow's start.
nlohmann::ordered_json AnalyticsManager::common_properties() const {
  auto p = platform_text();
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  props["peltrane_version"] = std::string(foundation::APP_VERSION);
  props["platform"] = p.system;
  props["platform_version"] = p.version;
  props["runtime_version"] = foundation::runtime_text();
  props["architecture"] = p.machine;
  auto elapsed = std::chrono::steady_clock::now() - client_start_;
  props["session_duration_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  return props;
}

// Waits for a request in flight, since track_event keeps the mutex during its transfer.
void AnalyticsManager::set_no_track(bool no_track) {
  std::lock_guard lock(mutex_);
  no_track_ = no_track;
}

bool AnalyticsManager::no_track() const {
  std::lock_guard lock(mutex_);
  return no_track_;
}

void AnalyticsManager::track_event(std::string_view event_name, const nlohmann::ordered_json& properties) {
  try {
    std::lock_guard lock(mutex_);
    if (no_track_ || !options_.packaged || !client_) return;
    auto now = std::chrono::steady_clock::now();
    // Once the deadline has passed, the next event is tried again, and another failed transfer
    // sets a new deadline.
    if (offline_until_ && now < *offline_until_) return;

    nlohmann::ordered_json props = common_properties();
    if (properties.is_object()) {
      // Caller properties replace common ones of the same name. Token, distinct_id and time are
      // set after this loop, so a caller cannot replace those.
      for (const auto& [key, value] : properties.items()) props[key] = value;
    }
    auto wall = std::chrono::system_clock::now().time_since_epoch();
    props["token"] = options_.token;
    props["distinct_id"] = device_id_;
    props["time"] = std::chrono::duration_cast<std::chrono::milliseconds>(wall).count();
    nlohmann::ordered_json event = nlohmann::ordered_json::object();
    event["event"] = std::string(event_name);
    event["properties"] = std::move(props);
    // The dump and parse turn the ordered JSON into the plain JSON type that post() takes. Text
    // that is not valid UTF-8 makes dump() throw, and the event is then dropped by the catch
    // below.
    post("/track", nlohmann::json::array({nlohmann::json::parse(event.dump())}));
  } catch (...) {
    // Analytics never affects the caller.
  }
}

// Call with mutex_ held: the handle serves one transfer at a time. The options are reset on each
// call, so all of them must be set again here. Returns true only for a 2xx answer.
bool AnalyticsManager::post(std::string_view path, const nlohmann::json& body) {
  if (!client_) return false;
  CURL* curl = client_->curl;
  ::curl_easy_reset(curl);
  std::string url = options_.api_base + std::string(path);
  // libcurl keeps only a pointer to the POST data, so this string must live until the transfer has
  // finished.
  std::string text = body.dump();
  struct curl_slist* headers = nullptr;
  headers = ::curl_slist_append(headers, "Content-Type: application/json");
  headers = ::curl_slist_append(headers, "Accept: text/plain");
  ::curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  ::curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  ::curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
  ::curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
  ::curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
  ::curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options_.timeout_ms);
  // No signals from the resolver: the coordinator's signal handlers stay in
  // charge, and the call is safe beside other threads.
  ::curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  ::curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  ::curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  ::curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  CURLcode rc = ::curl_easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK) ::curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  ::curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  ::curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    // No network or no answer: stay quiet for a while rather than wait on
    // every event.
    offline_until_ = std::chrono::steady_clock::now() + options_.offline_backoff;
    log::debug("Usage event not sent: {}", ::curl_easy_strerror(rc));
    return false;
  }
  // An HTTP error such as 500 returns false but does not start the offline backoff, because the
  // server did answer.
  return status >= 200 && status < 300;
}

void AnalyticsManager::track_workflow_started(std::string_view source) {
  track_event(fmt::format("workflow_started_{}", source));
  std::lock_guard lock(mutex_);
  // Set after the event is sent, so the time spent on that request does not count towards the
  // workflow. It is recorded even when tracking is off.
  workflow_start_ = std::chrono::steady_clock::now();
}

// The start is copied under the lock, which is released before track_event takes it again. The
// start is not cleared, so a second completion without a new start measures from the same moment.
void AnalyticsManager::track_workflow_completed(std::string_view source, bool success) {
  std::chrono::steady_clock::time_point start;
  {
    std::lock_guard lock(mutex_);
    // Without a start, the duration counts from the client's construction.
    start = workflow_start_.value_or(client_start_);
  }
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  track_event(fmt::format("workflow_completed_{}", source), workflow_completed_properties(success, seconds));
}

}  // namespace karvost::analytics
