// The queue manager's TCP listener: who gets in, what is refused, and
// where it listens. A raw client speaks the frame protocol by hand to
// present hellos a queue handle would never send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "workflow/broker.h"
#include "workflow/messages.h"
#include "workflow/process.h"

namespace kw = karvost::workflow;
using kw::Json;

namespace {

std::uint16_t port_of(const std::string& tcp) { return kw::split_host_port(tcp).second; }

// A TCP connection to `ip`:`port`; -1 with errno set when refused.
int connect_to(const char* ip, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Json read_json(int fd) {
  auto frame = kw::read_frame(fd, 4096);
  if (!frame) return Json();
  return kw::decode_json(*frame, 4096);
}

void send_json(int fd, const Json& j) {
  auto bytes = kw::encode_json(j);
  ASSERT_TRUE(kw::write_frame(fd, bytes.data(), bytes.size()));
}

// HMAC-SHA256(token, challenge) in hexadecimal, as a rightful client
// computes it.
std::string proof(const std::string& token, const std::string& challenge) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ::HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
         reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac, &n);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", mac[i]);
  return out;
}

class BrokerTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = kw::Broker::start({}, "127.0.0.1:0");
    ASSERT_TRUE(broker_->address().tcp.starts_with("127.0.0.1:")) << broker_->address().tcp;
    port_ = port_of(broker_->address().tcp);
  }
  std::unique_ptr<kw::Broker> broker_;
  std::uint16_t port_ = 0;
};

}  // namespace

TEST_F(BrokerTcp, HandlesReachTheQueuesOverTcpAndTravelAsArguments) {
  auto inbox = broker_->main_inbox();
  EXPECT_EQ(inbox.handle().address().tcp, broker_->address().tcp);
  inbox.put(kw::make_message(kw::MessageType::VYX_WORKER_STARTED));
  // A copy rebuilt from its argument form, as a task in a job receives it.
  auto copy = kw::MainInbox::from_json(Json::parse(inbox.to_json().dump()));
  auto got = copy.get(5.0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->type, kw::MessageType::VYX_WORKER_STARTED);
  EXPECT_FALSE(copy.get(0.05).has_value());
}

TEST_F(BrokerTcp, RefusesClientsWithoutTheTokenAndLosesNothing) {
  auto inbox = broker_->main_inbox();
  inbox.put(kw::make_message(kw::MessageType::LIBRARY_COMPLETED));

  // Hellos of clients that do not know the token; the one with the token
  // itself in place of a proof is what a client of the socket would send.
  const std::vector<std::pair<const char*, Json>> hellos = {
      {"no proof", Json{{"queue", "main_inbox"}}},
      {"wrong proof", Json{{"proof", std::string(64, 'a')}, {"queue", "main_inbox"}}},
      {"token in the clear", Json{{"token", broker_->address().token}, {"queue", "main_inbox"}}},
      {"not a mapping", Json::array({1, 2})},
  };
  for (const auto& [label, hello] : hellos) {
    SCOPED_TRACE(label);
    Fd c{connect_to("127.0.0.1", port_)};
    ASSERT_GE(c.fd, 0);
    Json challenge = read_json(c.fd);
    ASSERT_TRUE(challenge.contains("challenge"));
    send_json(c.fd, hello);
    Json reply = read_json(c.fd);
    EXPECT_EQ(reply.value("ok", true), false);
    // Nothing else is served on a refused connection.
    EXPECT_FALSE(kw::read_frame(c.fd, 4096).has_value());
  }

  // A handle with a wrong token is refused the same way.
  kw::BrokerAddress wrong = broker_->address();
  wrong.token = std::string(64, '0');
  kw::QueueHandle stranger(wrong, "main_inbox");
  EXPECT_THROW(stranger.size(), kw::QueueAccessError);

  // The item put before is still there for the rightful client.
  auto got = inbox.get(5.0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->type, kw::MessageType::LIBRARY_COMPLETED);
}

TEST_F(BrokerTcp, OversizedFramesEndTheConnection) {
  // A hello announced larger than any hello may be.
  {
    Fd c{connect_to("127.0.0.1", port_)};
    ASSERT_GE(c.fd, 0);
    read_json(c.fd);
    const std::uint8_t head[4] = {0x00, 0x10, 0x00, 0x00};  // 1 MiB
    ASSERT_EQ(::send(c.fd, head, 4, MSG_NOSIGNAL), 4);
    EXPECT_FALSE(kw::read_frame(c.fd, 4096).has_value());
  }
  // After a good handshake, an item frame over the item limit: the server
  // drops the connection instead of reading it in.
  {
    kw::QueueHandle h = broker_->queue("main_inbox");
    EXPECT_THROW(h.put(kw::Bytes(kw::MAX_MESSAGE_BYTES + 1, 0)), karvost::ValueError);  // refused before sending
    EXPECT_EQ(h.size(), 0u);
  }
  {
    Fd c{connect_to("127.0.0.1", port_)};
    ASSERT_GE(c.fd, 0);
    const std::string challenge = read_json(c.fd).value("challenge", std::string());
    send_json(c.fd, Json{{"proof", proof(broker_->address().token, challenge)}, {"queue", "main_inbox"}});
    ASSERT_EQ(read_json(c.fd).value("ok", false), true);
    const std::uint8_t head[4] = {0x7f, 0xff, 0xff, 0xff};
    ASSERT_EQ(::send(c.fd, head, 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(read_json(c.fd), Json());  // closed without a reply
  }
  // The manager still serves others.
  auto inbox = broker_->main_inbox();
  inbox.put(kw::make_message(kw::MessageType::LIBRARY_COMPLETED));
  EXPECT_TRUE(inbox.get(5.0).has_value());
}

// Connections that say nothing, or stop after one byte of their hello,
// cannot hold the manager: a rightful client gets through at once while
// hundreds of them are open, and each of them is dropped at its hello
// deadline whatever it has sent.
TEST_F(BrokerTcp, IdleAndSlowConnectionsNeverKeepARightfulClientOut) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 1024 && files.rlim_max >= 1024) {
    files.rlim_cur = 1024;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<int> idle, slow;
  struct CloseAll {
    std::vector<int>& a;
    std::vector<int>& b;
    ~CloseAll() {
      for (int fd : a) ::close(fd);
      for (int fd : b) ::close(fd);
    }
  } close_all{idle, slow};
  const auto opened = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) {
    idle.push_back(connect_to("127.0.0.1", port_));
    ASSERT_GE(idle.back(), 0);
    slow.push_back(connect_to("127.0.0.1", port_));
    ASSERT_GE(slow.back(), 0);
    const std::uint8_t one = 0;
    ASSERT_EQ(::send(slow.back(), &one, 1, MSG_NOSIGNAL), 1);
  }
  auto inbox = broker_->main_inbox();
  inbox.put(kw::make_message(kw::MessageType::LIBRARY_COMPLETED));
  auto copy = kw::MainInbox::from_json(inbox.to_json());
  ASSERT_TRUE(copy.get(5.0).has_value());

  // Past the 5 s hello deadline every one of them is closed by the manager:
  // wait until each one has been closed (or a minute has passed).
  auto closed = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char buf[256];
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  };
  std::vector<pollfd> open;
  for (const auto* group : {&idle, &slow})
    for (int fd : *group) open.push_back({fd, POLLIN, 0});
  const auto give_up = opened + std::chrono::seconds(60);
  while (!open.empty() && std::chrono::steady_clock::now() < give_up) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (::poll(open.data(), open.size(), static_cast<int>(std::max<std::int64_t>(1, left.count()))) < 0) break;
    std::erase_if(open, [&](const pollfd& p) { return p.revents != 0 && closed(p.fd); });
    for (auto& p : open) p.revents = 0;
  }
  EXPECT_EQ(open.size(), 0u);
}

TEST_F(BrokerTcp, ListensOnTheConfiguredAddressOnly) {
  // Every 127.x address reaches this machine; a listener bound to
  // 127.0.0.1 alone must not answer on 127.0.0.2.
  Fd ok{connect_to("127.0.0.1", port_)};
  EXPECT_GE(ok.fd, 0);
  Fd other{connect_to("127.0.0.2", port_)};
  EXPECT_LT(other.fd, 0);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(BrokerAddressText, SplitsHostAndPortAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* host;
    int port;  // -1: refused
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"node07:7001", "node07", 7001},
      {"[::1]:65535", "::1", 65535},
      {":7001", "0.0.0.0", 7001},
      {"127.0.0.1", nullptr, -1},
      {"127.0.0.1:", nullptr, -1},
      {"127.0.0.1:65536", nullptr, -1},
      {"127.0.0.1:12a", nullptr, -1},
      {"::1:7001", nullptr, -1},
      {"[::1]7001", nullptr, -1},
      {"", nullptr, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.port < 0) {
      EXPECT_THROW(kw::split_host_port(c.text), karvost::ValueError);
    } else {
      auto [host, port] = kw::split_host_port(c.text);
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(BrokerAddressText, StartRefusesABadOrTakenAddress) {
  EXPECT_THROW(kw::Broker::start({}, "localhost"), karvost::ValueError);
  auto first = kw::Broker::start({}, "127.0.0.1:0");
  try {
    kw::Broker::start({}, first->address().tcp);
    FAIL() << "a second manager on a taken port";
  } catch (const karvost::OSError& e) {
    EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
  }
}
