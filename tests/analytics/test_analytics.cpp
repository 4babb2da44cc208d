// The usage-analytics client against a fake service endpoint on the
// loopback interface: what is sent, when nothing is sent, and that service
// and network failures never reach the caller.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/analytics.h"

namespace {

using karvost::analytics::AnalyticsManager;
using karvost::analytics::AnalyticsOptions;

// Has the form is_valid_project_token accepts in the last test: 32 lowercase hex digits. The cases
// below vary its length, case and digits to get refusals.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// An HTTP endpoint on 127.0.0.1 that records every request. `mode` says
// how it answers: 200, 500, or never (the connection stays open silent).
class FakeEndpoint {
 public:
  enum class Mode { Ok, ServerError, Silent };

  struct Request {
    std::string method;
    std::string path;
    std::string body;
  };

  // The socket is bound and listening before the constructor returns, so a client can connect at
  // once: the backlog holds it until the thread accepts.
  explicit FakeEndpoint(Mode mode = Mode::Ok) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so tests running side by side do not collide;
    // getsockname then reads back the one chosen.
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on the loopback interface");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() reads fd_ from its first pass on.
    thread_ = std::thread([this] { serve(); });
  }

  // The join must come before the closes: until the thread has ended it may still poll fd_ or
  // append to open_. An idle server notices the flag within one 50 ms poll.
  ~FakeEndpoint() {
    stop_ = true;
    thread_.join();
    for (int c : open_) ::close(c);
    ::close(fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }
  // Returns a copy taken under the lock, so a test can index it freely while the server thread
  // goes on recording.
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Handles one connection at a time, to the end, before accepting the next, so requests_ keeps
  // the order in which connections were accepted.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit brings the loop back to stop_; a blocking accept would leave the
      // destructor waiting in join.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      if (mode_ == Mode::Silent) {
        // Kept open rather than closed, since a close would end the client's wait early instead of
        // letting it run into its time-out. The destructor closes these.
        open_.push_back(c);
        continue;
      }
      handle(c);
      ::close(c);
    }
  }

  // Collects bytes until the headers and the announced body are complete, then records the request
  // and answers. A peer that closes early or stays quiet for 2 seconds is dropped unrecorded and
  // unanswered.
  void handle(int c) {
    std::string data;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    std::size_t content_length = 0;
    while (true) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
      // Searches all the data received so far, so a blank line split across two reads is still
      // found. Once found, the position and the length stay fixed.
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          auto pos = data.find("Content-Length:");
          // The header name with its colon is 15 characters long, and stoul skips the space after
          // it. The bound on pos keeps a match inside the body from counting; with no match the
          // length stays 0.
          if (pos != std::string::npos && pos < header_end) content_length = std::stoul(data.substr(pos + 15));
        }
      }
      // The 4 is the blank-line separator: with headers ending at 100 and a length of 20, reading
      // stops once 124 bytes are in.
      if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
    }
    Request r;
    auto first_space = data.find(' ');
    auto second_space = data.find(' ', first_space + 1);
    r.method = data.substr(0, first_space);
    // For "POST /track HTTP/1.1" the spaces are at 4 and 11, so this takes 6 characters from
    // position 5: "/track".
    r.path = data.substr(first_space + 1, second_space - first_space - 1);
    r.body = data.substr(header_end + 4, content_length);
    {
      // Recorded before the reply goes out, so a client that has its answer is sure to find its
      // request in requests(). The tests read the list right after sending, without waiting.
      std::lock_guard lock(mutex_);
      requests_.push_back(r);
    }
    std::string reply = mode_ == Mode::Ok ? "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\n1"
                                          : "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n"
                                            "Connection: close\r\n\r\n";
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  // Needs no lock: the server thread alone appends to it, and the destructor reads it after the
  // join.
  std::vector<int> open_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// A configuration that does send; tests change single fields from here. The short time-outs keep a
// failing case from holding up the run.
AnalyticsOptions packaged_options(const FakeEndpoint& endpoint) {
  AnalyticsOptions o;
  o.packaged = true;
  o.token = kToken;
  o.api_base = endpoint.base();
  o.connect_timeout_ms = 500;
  o.timeout_ms = 500;
  return o;
}

// The expectations do not stop the test, but at(0) throws on an empty array or a non-array, so a
// bad body cannot pass as an item.
nlohmann::json only_item(const std::string& body) {
  auto j = nlohmann::json::parse(body);
  EXPECT_TRUE(j.is_array());
  EXPECT_EQ(j.size(), 1u);
  return j.at(0);
}

TEST(Analytics, ThisBuildIsNotPackagedAndSendsNothing) {
  if (karvost::analytics::is_production()) GTEST_SKIP() << "a packaged build sends by design";
  FakeEndpoint endpoint;
  AnalyticsOptions o;  // the build's own flag and token
  o.api_base = endpoint.base();
  AnalyticsManager client(false, o);
  client.track_event("analysis_started", {{"run_index", 0}});
  client.track_workflow_started("cli");
  client.track_workflow_completed("cli", true);
  EXPECT_FALSE(client.has_service_client());
  EXPECT_EQ(endpoint.connections(), 0);
}

TEST(Analytics, NothingSentWithoutServiceClient) {
  FakeEndpoint endpoint;
  struct Case {
    const char* name;
    bool no_track;
    bool packaged;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"no_track", true, true, kToken},
      {"not packaged", false, false, kToken},
      {"no token", false, true, ""},
      {"upper-case token", false, true, "0123456789ABCDEF0123456789ABCDEF"},
      {"short token", false, true, "0123456789abcdef"},
  };
  // All cases share one endpoint, and its connection count is checked once after the loop, so a
  // stray connection from any of them fails the test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = packaged_options(endpoint);
    o.packaged = c.packaged;
    o.token = c.token;
    AnalyticsManager client(c.no_track, o);
    // Switching tracking on later does not create a connection.
    client.set_no_track(false);
    client.track_event("vyx_worker_started");
    EXPECT_FALSE(client.has_service_client());
    EXPECT_TRUE(client.device_id().empty());
  }
  EXPECT_EQ(endpoint.connections(), 0);
}

TEST(Analytics, PackagedClientSendsProfileThenEvents) {
  FakeEndpoint endpoint;
  AnalyticsManager client(false, packaged_options(endpoint));
  ASSERT_TRUE(client.has_service_client());
  const std::string id = client.device_id();
  ASSERT_EQ(id.size(), 36u);
  // The first 24 characters are the fixed zero groups; the remaining 12 are hex digits that depend
  // on the machine and are not checked here.
  EXPECT_EQ(id.substr(0, 24), "00000000-0000-0000-0000-");

  client.track_event("analysis_started", {{"run_index", 1}, {"batch_index", 0}, {"platform", "caller's"}});
  // Unlike a client built with tracking off, this one resumes when switched back on. The event in
  // between is dropped, not queued: the profile and two events make three requests.
  client.set_no_track(true);
  client.track_event("not sent");
  client.set_no_track(false);
  client.track_event("analysis_completed", {{"completed", 2}, {"total_analysis", 6}});

  auto requests = endpoint.requests();
  // Asserted rather than expected, because the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(requests.size(), 3u);

  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/engage");
  auto profile = only_item(requests[0].body);
  EXPECT_EQ(profile["$token"], kToken);
  EXPECT_EQ(profile["$distinct_id"], id);
  EXPECT_EQ(profile["$set"]["$name"], "Peltrane User 00000000");
  EXPECT_EQ(profile["$set"]["peltrane_version"], "0.4.1");
  EXPECT_TRUE(profile["$set"].contains("platform"));
  EXPECT_TRUE(profile["$set"].contains("architecture"));

  EXPECT_EQ(requests[1].path, "/track");
  auto event = only_item(requests[1].body);
  EXPECT_EQ(event["event"], "analysis_started");
  const auto& p = event["properties"];
  EXPECT_EQ(p["token"], kToken);
  EXPECT_EQ(p["distinct_id"], id);
  EXPECT_EQ(p["peltrane_version"], "0.4.1");
  EXPECT_EQ(p["platform"], "caller's") << "the caller's properties win on a clash";
  EXPECT_EQ(p["run_index"], 1);
  EXPECT_EQ(p["batch_index"], 0);
  for (const char* key : {"platform_version", "runtime_version", "architecture", "session_duration_seconds"}) {
    EXPECT_TRUE(p.contains(key)) << key;
  }
  EXPECT_TRUE(p["session_duration_seconds"].is_number_integer());

  EXPECT_EQ(only_item(requests[2].body)["event"], "analysis_completed");
}

TEST(Analytics, WorkflowEvents) {
  FakeEndpoint endpoint;
  AnalyticsManager client(false, packaged_options(endpoint));
  client.track_workflow_started("cli");
  client.track_workflow_completed("cli", false);
  auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(only_item(requests[1].body)["event"], "workflow_started_cli");
  auto done = only_item(requests[2].body);
  EXPECT_EQ(done["event"], "workflow_completed_cli");
  // The outcome travels as the text "True" or "False", not as a JSON boolean. Completion follows
  // the start at once, so the duration rounds down to 0 seconds.
  EXPECT_EQ(done["properties"]["success"], "False");
  EXPECT_EQ(done["properties"]["total_duration"], 0);
  EXPECT_EQ(done["properties"]["duration_readable"], "0m 0s");
}

TEST(Analytics, CompletionDurations) {
  struct Case {
    std::int64_t seconds;
    std::int64_t hours;
    std::int64_t minutes;
    std::string readable;
  };
  // Minutes are what is left after whole hours, and hours do not roll over into days: 90061 = 25 *
  // 3600 + 1 * 60 + 1 gives "25h 1m 1s". Hours are left out of the text when zero, minutes are
  // not.
  for (const auto& c : std::vector<Case>{{3725, 1, 2, "1h 2m 5s"}, {125, 0, 2, "2m 5s"}, {59, 0, 0, "0m 59s"},
                                         {3600, 1, 0, "1h 0m 0s"}, {90061, 25, 1, "25h 1m 1s"}}) {
    auto p = karvost::analytics::workflow_completed_properties(true, c.seconds);
    EXPECT_EQ(p["success"], "True");
    EXPECT_EQ(p["total_duration"], c.seconds);
    EXPECT_EQ(p["duration_hours"], c.hours);
    EXPECT_EQ(p["duration_minutes"], c.minutes);
    EXPECT_EQ(p["duration_readable"], c.readable);
  }
}

TEST(Analytics, ServiceFailuresNeverReachTheCaller) {
  {
    FakeEndpoint failing(FakeEndpoint::Mode::ServerError);
    AnalyticsManager client(false, packaged_options(failing));
    EXPECT_NO_THROW(client.track_event("analysis_started"));
    // A service error is not a network failure: the next event is still tried.
    EXPECT_NO_THROW(client.track_event("analysis_completed"));
    // The profile and both events arrived, although each was answered with a 500.
    EXPECT_EQ(failing.requests().size(), 3u);
  }
  {
    // A service that never answers: each attempt ends at the time-out, and
    // after one failed attempt the client stops trying for a while.
    FakeEndpoint silent(FakeEndpoint::Mode::Silent);
    auto o = packaged_options(silent);
    o.timeout_ms = 200;
    AnalyticsManager client(false, o);
    // Five events but one connection: the first attempt uses up its 200 ms, and the later calls
    // return without connecting.
    for (int i = 0; i < 5; ++i) EXPECT_NO_THROW(client.track_event("analysis_started"));
    EXPECT_EQ(silent.connections(), 1);
  }
  {
    // Nobody listening on the port.
    int port = 0;
    {
      FakeEndpoint gone;
      // The last colon is the one before the port, as the scheme has a colon too. Leaving this
      // scope closes the listener, so the port is known but no longer served.
      port = std::stoi(gone.base().substr(gone.base().rfind(':') + 1));
    }
    AnalyticsOptions o;
    o.packaged = true;
    o.token = kToken;
    o.api_base = "http://127.0.0.1:" + std::to_string(port);
    AnalyticsManager client(false, o);
    EXPECT_NO_THROW(client.track_event("analysis_started"));
  }
}

TEST(Analytics, DeviceIdentifier) {
  EXPECT_EQ(karvost::analytics::node_uuid_text(0xaabbccddeeffULL), "00000000-0000-0000-0000-aabbccddeeff");
  EXPECT_EQ(karvost::analytics::node_uuid_text(1), "00000000-0000-0000-0000-000000000001");
  // The node id has to fit the last group of the identifier, 12 hex digits or 48 bits.
  EXPECT_LT(karvost::analytics::machine_node_id(), 1ULL << 48);
  EXPECT_NE(karvost::analytics::machine_node_id(), 0u);
}

TEST(Analytics, ProjectToken) {
  EXPECT_TRUE(karvost::analytics::is_valid_project_token(kToken));
  EXPECT_FALSE(karvost::analytics::is_valid_project_token(""));
  // The right length, but the final "g" is not a hex digit; the next one has valid digits but is
  // 33 characters long.
  EXPECT_FALSE(karvost::analytics::is_valid_project_token("0123456789abcdef0123456789abcdeg"));
  EXPECT_FALSE(karvost::analytics::is_valid_project_token("0123456789abcdef0123456789abcdef0"));
}

}  // namespace
