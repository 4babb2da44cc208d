#include "workflow/broker.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <condition_variable>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <string_view>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "foundation/logging.h"
#include "workflow/process.h"

namespace karvost::workflow {

namespace {

// Request and reply codes of the queue protocol (first byte of a frame).
constexpr std::uint8_t OP_PUT = 'P';
constexpr std::uint8_t OP_GET = 'G';
constexpr std::uint8_t OP_SIZE = 'S';
constexpr std::uint8_t REPLY_OK = 'O';
constexpr std::uint8_t REPLY_ITEM = 'I';
constexpr std::uint8_t REPLY_TIMEOUT = 'T';
constexpr std::uint8_t REPLY_SIZE = 'N';

// A frame is an item plus its opcode; the hello is small.
constexpr std::size_t MAX_FRAME = MAX_MESSAGE_BYTES + 16;
constexpr std::size_t MAX_HELLO = 4096;
// TCP connections still in their handshake. They cost a descriptor and no
// thread; at the limit the oldest one is dropped to make room, so clients
// that connect and say nothing (or half a hello) can never keep a rightful
// client out.
constexpr std::size_t MAX_PENDING_HANDSHAKES = 256;
// Milliseconds a client has for its whole hello, whatever it has sent.
constexpr int HELLO_TIMEOUT_MS = 5000;
// How long a client keeps trying to get through a handshake that the
// manager dropped (it was crowded out) before it gives up.
constexpr int CONNECT_PATIENCE_MS = 30000;

std::string random_token() {
  std::uint8_t raw[32];
  std::size_t got = 0;
  while (got < sizeof(raw)) {
    ssize_t n = ::getrandom(raw + got, sizeof(raw) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(fmt::format("Cannot draw a random token: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (auto b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// Compares without an early exit, so the time taken tells nothing about
// how much of a guessed token was right.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::size_t frame_size(const std::uint8_t* head) {
  return (std::size_t(head[0]) << 24) | (std::size_t(head[1]) << 16) | (std::size_t(head[2]) << 8) | std::size_t(head[3]);
}

void put_u64(std::vector<std::uint8_t>& out, std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

std::int64_t get_u64(const std::uint8_t* p) {
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
  return static_cast<std::int64_t>(u);
}

// HMAC-SHA256 of `challenge` under the token, in hexadecimal: what a TCP
// client sends in place of the token itself.
std::string token_proof(std::string_view token, std::string_view challenge) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!::HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
              reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac, &mac_len))
    throw OSError("Cannot compute the queue manager's token proof");
  std::string out;
  for (unsigned int i = 0; i < mac_len; ++i) out += fmt::format("{:02x}", mac[i]);
  return out;
}

void set_tcp_options(int fd) {
  // Every queue operation is one small request and one small reply:
  // without this, delayed acknowledgements would add tens of milliseconds
  // to each.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
}

bool is_wildcard_host(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

std::string join_host_port(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head) ::freeaddrinfo(head);
  }
};

sockaddr_un unix_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof(addr.sun_path))
    throw OSError(fmt::format("Socket path too long ({} bytes): {}", s.size(), s));
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

bool peer_hung_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// ---- The serving side --------------------------------------------------------

struct ServedQueue {
  std::deque<Bytes> items;
  std::condition_variable cv;
};

class QueueServer {
 public:
  QueueServer(std::string token) : token_(std::move(token)) {
    for (auto name : queue_names()) queues_[std::string(name)];
  }

  // A client of the Unix socket: its handshake, then its requests.
  void serve_client(int fd) {
    ServedQueue* queue = handshake(fd);
    if (!queue) {
      ::close(fd);
      return;
    }
    serve_requests(fd, queue);
  }

  // The requests of a client whose handshake succeeded; closes `fd`.
  void serve_requests(int fd, ServedQueue* queue) {
    try {
      while (true) {
        auto frame = read_frame(fd, MAX_FRAME);
        if (!frame || frame->empty()) break;
        const std::uint8_t op = (*frame)[0];
        if (op == OP_PUT) {
          {
            std::lock_guard lock(mutex_);
            queue->items.emplace_back(frame->begin() + 1, frame->end());
          }
          queue->cv.notify_one();
          const std::uint8_t ok = REPLY_OK;
          if (!write_frame(fd, &ok, 1)) break;
        } else if (op == OP_GET && frame->size() == 9) {
          if (!serve_get(fd, *queue, get_u64(frame->data() + 1))) break;
        } else if (op == OP_SIZE) {
          std::vector<std::uint8_t> reply{REPLY_SIZE};
          {
            std::lock_guard lock(mutex_);
            put_u64(reply, static_cast<std::int64_t>(queue->items.size()));
          }
          if (!write_frame(fd, reply.data(), reply.size())) break;
        } else {
          break;  // a request we do not know: drop the connection
        }
      }
    } catch (const std::exception&) {
      // A broken or oversized frame ends this client only.
    }
    ::close(fd);
  }

 private:
  ServedQueue* handshake(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      refuse(fd, "peer credentials refused");
      return nullptr;
    }
    try {
      auto hello = read_hello(fd);
      if (!hello) return nullptr;
      return answer_hello(fd, *hello, "token", token_);
    } catch (const std::exception&) {
      return nullptr;
    }
  }

 public:
  // TCP: no peer credentials to look at; the client proves it knows the
  // token by its HMAC over a challenge of ours, so the token itself never
  // travels. The hello is read by the TCP acceptor (TcpHandshakes); this
  // checks it and answers. Throws when the hello is not JSON.
  ServedQueue* check_tcp_hello(int fd, const std::vector<std::uint8_t>& hello, const std::string& challenge) {
    return answer_hello(fd, hello, "proof", token_proof(token_, challenge));
  }

 private:
  // One hello frame within HELLO_TIMEOUT_MS for the whole of it, however
  // slowly its bytes come; nullopt on time-out or end of file.
  static std::optional<std::vector<std::uint8_t>> read_hello(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HELLO_TIMEOUT_MS);
    std::vector<std::uint8_t> buf;
    std::size_t want = 4;
    while (buf.size() < want) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      std::uint8_t chunk[1024];
      const ssize_t n = ::recv(fd, chunk, std::min(sizeof(chunk), want - buf.size()), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf.insert(buf.end(), chunk, chunk + n);
      if (want == 4 && buf.size() == 4) {
        const std::size_t size = frame_size(buf.data());
        if (size > MAX_HELLO) return std::nullopt;
        want = 4 + size;
      }
    }
    return std::vector<std::uint8_t>(buf.begin() + 4, buf.end());
  }

  // The rest of either handshake: the hello names a queue and carries the
  // client's credential under `key`, which must equal `expected`. Answers
  // the client and returns the queue, or refuses and returns nullptr.
  // Throws when the hello is not JSON (the callers treat that as a drop).
  ServedQueue* answer_hello(int fd, const std::vector<std::uint8_t>& hello, const char* key,
                            const std::string& expected) {
    Json j = decode_json(hello, MAX_HELLO);
    if (!j.is_object() || !j.contains(key) || !j[key].is_string() || !j.contains("queue") ||
        !j["queue"].is_string()) {
      refuse(fd, "malformed hello");
      return nullptr;
    }
    if (!same_token(j[key].get<std::string>(), expected)) {
      refuse(fd, "token refused");
      return nullptr;
    }
    auto it = queues_.find(j["queue"].get<std::string>());
    if (it == queues_.end()) {
      refuse(fd, "unknown queue");
      return nullptr;
    }
    Json ok = {{"ok", true}};
    auto bytes = encode_json(ok);
    if (!write_frame(fd, bytes.data(), bytes.size())) return nullptr;
    return &it->second;
  }

  void refuse(int fd, const std::string& why) {
    Json no = {{"ok", false}, {"error", why}};
    auto bytes = encode_json(no);
    write_frame(fd, bytes.data(), bytes.size());
  }

  // Hands the oldest item to the client, or a time-out. An item whose
  // delivery fails goes back to the front, so a client that vanished
  // while it waited loses nothing for the next one.
  bool serve_get(int fd, ServedQueue& queue, std::int64_t timeout_ms) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(0, timeout_ms));
    while (queue.items.empty()) {
      auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      if (timeout_ms >= 0) slice = std::min(slice, deadline);
      queue.cv.wait_until(lock, slice);
      if (!queue.items.empty()) break;
      if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline) {
        lock.unlock();
        const std::uint8_t t = REPLY_TIMEOUT;
        return write_frame(fd, &t, 1);
      }
      lock.unlock();
      const bool gone = peer_hung_up(fd);
      lock.lock();
      if (gone) return false;
    }
    Bytes item = std::move(queue.items.front());
    queue.items.pop_front();
    lock.unlock();
    std::vector<std::uint8_t> reply;
    reply.reserve(item.size() + 1);
    reply.push_back(REPLY_ITEM);
    reply.insert(reply.end(), item.begin(), item.end());
    if (!write_frame(fd, reply.data(), reply.size())) {
      {
        std::lock_guard relock(mutex_);
        queue.items.push_front(std::move(item));
      }
      queue.cv.notify_one();
      return false;
    }
    return true;
  }

  std::string token_;
  std::mutex mutex_;
  std::map<std::string, ServedQueue> queues_;
};

}  // namespace

const std::vector<std::string_view>& queue_names() {
  static const std::vector<std::string_view> names{MAIN_INBOX, LIBRARY_GENERATION_INBOX, LOG_INBOX,
                                                   HEARTBEAT_QUEUE};
  return names;
}

namespace {

// Accepts connections on the Unix socket for as long as the process lives;
// every client is served on a thread of its own (only this user's
// processes get past the peer-credential check).
void start_unix_acceptor(int listen_fd, std::shared_ptr<QueueServer> server) {
  std::thread([listen_fd, server] {
    while (true) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        return;
      }
      std::thread([server, fd] { server->serve_client(fd); }).detach();
    }
  }).detach();
}

// The TCP listener: one thread accepts connections and reads every hello
// that is still coming, all in one poll loop, so a connection that has not
// proven itself holds no thread. Each one has HELLO_TIMEOUT_MS for its
// whole hello; at MAX_PENDING_HANDSHAKES the oldest is dropped for the
// newcomer. A client that proves itself is served on a thread of its own.
class TcpHandshakes {
 public:
  TcpHandshakes(int listen_fd, std::shared_ptr<QueueServer> server) : listen_fd_(listen_fd), server_(std::move(server)) {}

  void run() {
    set_nonblocking(listen_fd_);
    std::vector<pollfd> fds;
    while (true) {
      drop_expired();
      fds.clear();
      fds.push_back({listen_fd_, POLLIN, 0});
      for (const auto& p : pending_) fds.push_back({p.fd, POLLIN, 0});
      int timeout = -1;
      if (!pending_.empty()) {
        auto first = std::min_element(pending_.begin(), pending_.end(),
                                      [](const Pending& a, const Pending& b) { return a.deadline < b.deadline; });
        timeout = static_cast<int>(std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(first->deadline - std::chrono::steady_clock::now())
                   .count() + 1));
      }
      const int r = ::poll(fds.data(), fds.size(), timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Hellos first (the descriptors in `fds` match `pending_` in order
      // until anything is removed), then the newcomers.
      std::vector<int> done;
      for (std::size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents) done.push_back(fds[i].fd);
      for (int fd : done) read_from(fd);
      if (fds[0].revents & POLLIN) accept_all();
    }
  }

 private:
  struct Pending {
    int fd;
    std::string challenge;
    std::vector<std::uint8_t> buf;
    std::chrono::steady_clock::time_point deadline;
  };

  static void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
  static void set_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

  void drop(std::deque<Pending>::iterator it) {
    ::close(it->fd);
    pending_.erase(it);
  }

  void drop_expired() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->deadline <= now) {
        ::close(it->fd);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void accept_all() {
    while (true) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && !pending_.empty()) {
          // Out of descriptors: the oldest unproven connection makes room.
          drop(pending_.begin());
          continue;
        }
        return;  // EAGAIN: nobody else waiting
      }
      set_tcp_options(fd);
      if (pending_.size() >= MAX_PENDING_HANDSHAKES) drop(pending_.begin());
      Pending p{fd, random_token(), {}, std::chrono::steady_clock::now() + std::chrono::milliseconds(HELLO_TIMEOUT_MS)};
      auto bytes = encode_json(Json{{"challenge", p.challenge}});
      std::vector<std::uint8_t> frame(4 + bytes.size());
      frame[0] = static_cast<std::uint8_t>(bytes.size() >> 24);
      frame[1] = static_cast<std::uint8_t>(bytes.size() >> 16);
      frame[2] = static_cast<std::uint8_t>(bytes.size() >> 8);
      frame[3] = static_cast<std::uint8_t>(bytes.size());
      std::copy(bytes.begin(), bytes.end(), frame.begin() + 4);
      // A fresh connection's send buffer always takes this small frame.
      if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(frame.size())) {
        ::close(fd);
        continue;
      }
      pending_.push_back(std::move(p));
    }
  }

  void read_from(int fd) {
    auto it = std::find_if(pending_.begin(), pending_.end(), [fd](const Pending& p) { return p.fd == fd; });
    if (it == pending_.end()) return;  // dropped meanwhile
    Pending& p = *it;
    while (true) {
      std::size_t want = p.buf.size() < 4 ? 4 - p.buf.size() : 4 + frame_size(p.buf.data()) - p.buf.size();
      if (want == 0) break;
      std::uint8_t chunk[1024];
      const ssize_t n = ::recv(fd, chunk, std::min(sizeof(chunk), want), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // more later
      if (n <= 0) {
        drop(it);
        return;
      }
      p.buf.insert(p.buf.end(), chunk, chunk + n);
      if (p.buf.size() == 4 && frame_size(p.buf.data()) > MAX_HELLO) {
        drop(it);
        return;
      }
    }
    // A whole hello: checked and answered (a small reply), then the client
    // is served on its own thread, or dropped.
    Pending ready = std::move(p);
    pending_.erase(it);
    set_blocking(ready.fd);
    ServedQueue* queue = nullptr;
    try {
      queue = server_->check_tcp_hello(ready.fd, std::vector<std::uint8_t>(ready.buf.begin() + 4, ready.buf.end()),
                                       ready.challenge);
    } catch (const std::exception&) {
      queue = nullptr;
    }
    if (!queue) {
      ::close(ready.fd);
      return;
    }
    auto server = server_;
    const int client = ready.fd;
    std::thread([server, client, queue] { server->serve_requests(client, queue); }).detach();
  }

  int listen_fd_;
  std::shared_ptr<QueueServer> server_;
  std::deque<Pending> pending_;
};

void start_tcp_acceptor(int listen_fd, std::shared_ptr<QueueServer> server) {
  std::thread([listen_fd, server] { TcpHandshakes(listen_fd, server).run(); }).detach();
}

// Binds a TCP listener to exactly `listen` ("host:port"); returns the
// descriptor and the port bound. Throws OSError with the reason.
std::pair<int, std::uint16_t> listen_tcp(const std::string& listen) {
  auto [host, port] = split_host_port(listen);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  AddrInfoList list;
  const std::string port_text = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &list.head);
  if (rc != 0) throw OSError(fmt::format("Cannot resolve the queue manager address {}: {}", listen, ::gai_strerror(rc)));
  std::string last_error = "no address";
  for (addrinfo* a = list.head; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // An IPv6 address means that address only, not the IPv4 ones too.
    if (a->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    // A long backlog: a burst of connections must not push a rightful
    // client's connection attempt out before the acceptor reaches it.
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last_error = std::strerror(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    std::uint16_t bound_port = bound.ss_family == AF_INET6
                                   ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return {fd, bound_port};
  }
  throw OSError(fmt::format("Cannot listen on {}: {}", listen, last_error));
}

void report_start_failure(int control_fd, const std::string& message) {
  std::string frame = "E" + message;
  write_frame(control_fd, frame.data(), frame.size());
  std::fprintf(stderr, "karvost manager: %s\n", message.c_str());
}

}  // namespace

int run_broker_role(int control_fd) {
  // Every connection costs a descriptor: take all the system allows, so a
  // crowd of idle connections runs into the handshake limit, not this one.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::filesystem::path socket_path;
  std::string token;
  std::string tcp_listen;
  try {
    auto config = read_frame(control_fd, MAX_HELLO);
    if (!config) return 1;
    Json j = decode_json(*config, MAX_HELLO);
    auto address = BrokerAddress::from_json(j);
    socket_path = address.socket_path;
    token = address.token;
    if (j.contains("listen")) {
      if (!j["listen"].is_string()) throw MessageDecodeError("'listen' must be a text");
      tcp_listen = j["listen"].get<std::string>();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "karvost manager: bad start-up message: %s\n", e.what());
    return 1;
  }

  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = unix_address(socket_path);
  if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listen_fd, 128) != 0) {
    report_start_failure(control_fd, fmt::format("cannot listen on {}: {}", socket_path.string(), std::strerror(errno)));
    return 1;
  }
  int tcp_fd = -1;
  std::uint16_t tcp_port = 0;
  if (!tcp_listen.empty()) {
    try {
      std::tie(tcp_fd, tcp_port) = listen_tcp(tcp_listen);
    } catch (const std::exception& e) {
      report_start_failure(control_fd, e.what());
      ::unlink(socket_path.c_str());
      return 1;
    }
  }

  auto server = std::make_shared<QueueServer>(token);
  start_unix_acceptor(listen_fd, server);
  if (tcp_fd >= 0) start_tcp_acceptor(tcp_fd, server);

  // "R", then the TCP port bound when there is a listener.
  std::string ready = "R";
  if (tcp_fd >= 0) ready += std::to_string(tcp_port);
  write_frame(control_fd, ready.data(), ready.size());
  // Serve until the coordinator says stop or its end of the control
  // connection closes (it ended, whatever the way).
  try {
    while (true) {
      auto frame = read_frame(control_fd, MAX_HELLO);
      if (!frame || (!frame->empty() && (*frame)[0] == 'Q')) break;
    }
  } catch (const std::exception&) {
  }
  ::unlink(socket_path.c_str());
  // The socket's private folder goes too: when the coordinator was killed,
  // nobody else would remove it.
  ::rmdir(socket_path.parent_path().c_str());
  std::fflush(nullptr);
  // Client threads may still block on their sockets; ending the process
  // closes every connection, which is how clients learn of the end.
  ::_exit(0);
}

std::string broker_listen_address() {
  const char* v = std::getenv(BROKER_ADDRESS_VARIABLE);
  return v && *v ? std::string(v) : std::string("127.0.0.1:0");
}

std::pair<std::string, std::uint16_t> split_host_port(const std::string& text) {
  auto bad = [&] {
    return ValueError(fmt::format("Invalid queue manager address '{}': expected host:port or [IPv6 address]:port", text));
  };
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') throw bad();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.empty()) throw bad();
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) throw bad();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // An unbracketed IPv6 address is ambiguous.
    if (host.find(':') != std::string::npos) throw bad();
  }
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
    throw bad();
  const long value = std::stol(port);
  if (value > 65535) throw bad();
  if (host.empty()) host = "0.0.0.0";
  return {host, static_cast<std::uint16_t>(value)};
}

// ---- Addresses and handles ---------------------------------------------------

Json BrokerAddress::to_json() const {
  Json j = Json::object();
  j["socket"] = socket_path.string();
  j["token"] = token;
  if (!tcp.empty()) j["tcp"] = tcp;
  return j;
}

BrokerAddress BrokerAddress::from_json(const Json& j) {
  if (!j.is_object() || !j.contains("socket") || !j["socket"].is_string() || !j.contains("token") ||
      !j["token"].is_string())
    throw MessageDecodeError("a queue address needs the texts 'socket' and 'token'");
  BrokerAddress a{j["socket"].get<std::string>(), j["token"].get<std::string>(), {}};
  if (j.contains("tcp")) {
    if (!j["tcp"].is_string()) throw MessageDecodeError("a queue address's 'tcp' must be a text");
    a.tcp = j["tcp"].get<std::string>();
    try {
      split_host_port(a.tcp);
    } catch (const ValueError& e) {
      throw MessageDecodeError(e.what());
    }
  }
  return a;
}

struct QueueHandle::Connection {
  int fd = -1;
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
};

QueueHandle::QueueHandle(BrokerAddress address, std::string queue_name)
    : address_(std::move(address)), queue_name_(std::move(queue_name)) {}

QueueHandle::QueueHandle(const QueueHandle& other) : address_(other.address_), queue_name_(other.queue_name_) {}

QueueHandle& QueueHandle::operator=(const QueueHandle& other) {
  if (this != &other) {
    std::lock_guard lock(*mutex_);
    connection_.reset();
    address_ = other.address_;
    queue_name_ = other.queue_name_;
  }
  return *this;
}

QueueHandle::QueueHandle() = default;
QueueHandle::QueueHandle(QueueHandle&&) noexcept = default;
QueueHandle& QueueHandle::operator=(QueueHandle&&) noexcept = default;
QueueHandle::~QueueHandle() = default;

namespace {

// A TCP connection to `address` ("host:port"), or QueueClosedError.
int connect_tcp(const std::string& address) {
  auto [host, port] = split_host_port(address);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  AddrInfoList list;
  const std::string port_text = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &list.head);
  if (rc != 0) throw QueueClosedError(fmt::format("Cannot resolve the queue manager at {}: {}", address, ::gai_strerror(rc)));
  std::string last_error = "no address";
  for (addrinfo* a = list.head; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      set_tcp_options(fd);
      return fd;
    }
    last_error = std::strerror(errno);
    ::close(fd);
  }
  throw QueueClosedError(fmt::format("Cannot reach the queue manager at {}: {}", address, last_error));
}

// One frame of the hello exchange from the manager at `address`, within
// HELLO_TIMEOUT_MS; QueueDroppedError when the connection drops, or
// "The queue manager at {address} {silence}" when nothing comes in time.
Json read_hello_frame(int fd, const std::string& address, std::string_view silence) {
  std::optional<std::vector<std::uint8_t>> frame;
  try {
    bool timed_out = false;
    frame = read_frame_timed(fd, MAX_HELLO, HELLO_TIMEOUT_MS, timed_out);
  } catch (const QueueClosedError& e) {
    throw QueueDroppedError(fmt::format("The queue manager at {} dropped the connection: {}", address, e.what()));
  }
  if (!frame) throw QueueDroppedError(fmt::format("The queue manager at {} {}", address, silence));
  return decode_json(*frame, MAX_HELLO);
}

}  // namespace

std::unique_ptr<QueueHandle::Connection> QueueHandle::tcp_connection() {
  auto conn = std::make_unique<Connection>();
  conn->fd = connect_tcp(address_.tcp);
  // The manager speaks first with its challenge.
  Json c = read_hello_frame(conn->fd, address_.tcp, "did not answer");
  if (!c.is_object() || !c.contains("challenge") || !c["challenge"].is_string())
    throw QueueAccessError(fmt::format("Unexpected greeting from the queue manager at {}", address_.tcp));
  Json hello = {{"proof", token_proof(address_.token, c["challenge"].get<std::string>())}, {"queue", queue_name_}};
  auto bytes = encode_json(hello);
  if (!write_frame(conn->fd, bytes.data(), bytes.size()))
    throw QueueDroppedError(fmt::format("The queue manager at {} dropped the connection", address_.tcp));
  Json r = read_hello_frame(conn->fd, address_.tcp, "did not answer the hello");
  if (!r.is_object() || !r.contains("ok") || r["ok"] != true) {
    std::string why = r.is_object() && r.contains("error") && r["error"].is_string() ? r["error"].get<std::string>()
                                                                                   : "refused";
    throw QueueAccessError(fmt::format("The queue manager refused the connection: {}", why));
  }
  return conn;
}

QueueHandle::Connection& QueueHandle::connect_locked() {
  if (connection_) return *connection_;
  if (!valid()) throw ValueError("queue handle without a queue");
  if (!address_.tcp.empty()) {
    // A manager crowded by other connections may drop our handshake to
    // make room; a rightful client then simply tries again, for a while.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(CONNECT_PATIENCE_MS);
    for (int attempt = 0;; ++attempt) {
      try {
        connection_ = tcp_connection();
        return *connection_;
      } catch (const QueueDroppedError& e) {
        if (std::chrono::steady_clock::now() >= give_up)
          throw QueueClosedError(fmt::format("{} (gave up after {} attempts)", e.what(), attempt + 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50 * (attempt + 1), 500)));
      }
    }
  }
  auto conn = std::make_unique<Connection>();
  Json hello;
  {
    conn->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (conn->fd < 0) throw QueueClosedError(fmt::format("Cannot open a socket: {}", std::strerror(errno)));
    sockaddr_un addr = unix_address(address_.socket_path);
    if (::connect(conn->fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
      throw QueueClosedError(fmt::format("Cannot reach the queue manager at {}: {}", address_.socket_path.string(),
                                         std::strerror(errno)));
    hello = {{"token", address_.token}, {"queue", queue_name_}};
  }
  auto bytes = encode_json(hello);
  if (!write_frame(conn->fd, bytes.data(), bytes.size())) throw QueueClosedError("queue manager connection broken");
  auto reply = read_frame(conn->fd, MAX_HELLO);
  // The manager answers a refusal with a reason; a connection closed
  // without an answer is a manager that is going away.
  if (!reply)
    throw QueueClosedError(fmt::format("The queue manager at {} closed the connection before answering",
                                       address_.socket_path.string()));
  Json r = decode_json(*reply, MAX_HELLO);
  if (!r.is_object() || !r.contains("ok") || r["ok"] != true) {
    std::string why = r.is_object() && r.contains("error") && r["error"].is_string() ? r["error"].get<std::string>()
                                                                                   : "refused";
    throw QueueAccessError(fmt::format("The queue manager refused the connection: {}", why));
  }
  connection_ = std::move(conn);
  return *connection_;
}

void QueueHandle::put(const Bytes& item) {
  if (item.size() > MAX_MESSAGE_BYTES)
    throw ValueError(fmt::format("queue item of {} bytes exceeds the limit of {} bytes", item.size(), MAX_MESSAGE_BYTES));
  std::lock_guard lock(*mutex_);
  auto& c = connect_locked();
  std::vector<std::uint8_t> frame;
  frame.reserve(item.size() + 1);
  frame.push_back(OP_PUT);
  frame.insert(frame.end(), item.begin(), item.end());
  try {
    if (!write_frame(c.fd, frame.data(), frame.size())) throw QueueClosedError("queue manager connection broken");
    auto reply = read_frame(c.fd, 16);
    if (!reply || reply->size() != 1 || (*reply)[0] != REPLY_OK) throw QueueClosedError("queue manager is gone");
  } catch (...) {
    connection_.reset();
    throw;
  }
}

std::optional<Bytes> QueueHandle::get(std::optional<double> timeout) {
  std::lock_guard lock(*mutex_);
  auto& c = connect_locked();
  std::vector<std::uint8_t> frame{OP_GET};
  put_u64(frame, timeout ? static_cast<std::int64_t>(std::max(0.0, *timeout) * 1000.0) : -1);
  try {
    if (!write_frame(c.fd, frame.data(), frame.size())) throw QueueClosedError("queue manager connection broken");
    auto reply = read_frame(c.fd, MAX_FRAME);
    if (!reply || reply->empty()) throw QueueClosedError("end of file on the queue manager connection");
    if ((*reply)[0] == REPLY_TIMEOUT) return std::nullopt;
    if ((*reply)[0] != REPLY_ITEM) throw QueueClosedError("unexpected reply from the queue manager");
    return Bytes(reply->begin() + 1, reply->end());
  } catch (...) {
    connection_.reset();
    throw;
  }
}

std::size_t QueueHandle::size() {
  std::lock_guard lock(*mutex_);
  auto& c = connect_locked();
  const std::uint8_t op = OP_SIZE;
  try {
    if (!write_frame(c.fd, &op, 1)) throw QueueClosedError("queue manager connection broken");
    auto reply = read_frame(c.fd, 16);
    if (!reply || reply->size() != 9 || (*reply)[0] != REPLY_SIZE) throw QueueClosedError("queue manager is gone");
    return static_cast<std::size_t>(get_u64(reply->data() + 1));
  } catch (...) {
    connection_.reset();
    throw;
  }
}

void QueueHandle::close() {
  std::lock_guard lock(*mutex_);
  connection_.reset();
}

Json QueueHandle::to_json() const {
  Json j = address_.to_json();
  j["queue"] = queue_name_;
  return j;
}

QueueHandle QueueHandle::from_json(const Json& j) {
  auto address = BrokerAddress::from_json(j);
  if (!j.contains("queue") || !j["queue"].is_string()) throw MessageDecodeError("a queue handle needs a 'queue' name");
  auto name = j["queue"].get<std::string>();
  const auto& names = queue_names();
  if (std::find(names.begin(), names.end(), name) == names.end())
    throw MessageDecodeError(fmt::format("unknown queue '{}'", name));
  return QueueHandle(std::move(address), std::move(name));
}

namespace detail {
MainInboxMessage decode_item(std::span<const std::uint8_t> b, const MainInboxMessage*) {
  return decode_main_inbox_message(b);
}
LibraryInboxMessage decode_item(std::span<const std::uint8_t> b, const LibraryInboxMessage*) {
  return decode_library_inbox_message(b);
}
WorkerLogRecord decode_item(std::span<const std::uint8_t> b, const WorkerLogRecord*) {
  return decode_worker_log_record(b);
}
std::string decode_item(std::span<const std::uint8_t> b, const std::string*) { return decode_text_item(b); }
}  // namespace detail

// ---- The manager process -------------------------------------------------------

std::unique_ptr<Broker> Broker::start(const std::filesystem::path& parent_dir) { return start(parent_dir, std::string()); }

std::unique_ptr<Broker> Broker::start(const std::filesystem::path& parent_dir, const std::string& tcp_listen) {
  std::string advertised_host;
  if (!tcp_listen.empty()) {
    advertised_host = split_host_port(tcp_listen).first;  // ValueError before anything starts
    if (is_wildcard_host(advertised_host)) {
      char name[256] = {};
      if (::gethostname(name, sizeof(name) - 1) != 0 || !*name)
        throw OSError(fmt::format("Cannot name this machine for the queue manager at {}", tcp_listen));
      advertised_host = name;
    }
  }
  std::filesystem::path parent = parent_dir.empty() ? std::filesystem::temp_directory_path() : parent_dir;
  std::string templ = (parent / "karvost-queues-XXXXXX").string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkdtemp creates the folder with mode 0700: only this user can reach
  // the socket inside it.
  if (!::mkdtemp(buf.data()))
    throw OSError(fmt::format("Cannot create the queue folder in {}: {}", parent.string(), std::strerror(errno)));

  std::unique_ptr<Broker> b(new Broker());
  b->dir_ = buf.data();
  b->address_.socket_path = b->dir_ / "queues.sock";
  b->address_.token = random_token();
  unix_address(b->address_.socket_path);  // fails early on a path too long

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    std::filesystem::remove_all(b->dir_);
    throw OSError(fmt::format("Cannot create the manager's control channel: {}", std::strerror(errno)));
  }
  try {
    b->pid_ = spawn_role_process(ROLE_BROKER, pair[1]);
  } catch (...) {
    ::close(pair[0]);
    ::close(pair[1]);
    std::filesystem::remove_all(b->dir_);
    throw;
  }
  ::close(pair[1]);
  b->control_fd_ = pair[0];

  // The address travels over the control channel, never on the command
  // line, where other users could read the token.
  // Starting this executable on a loaded machine can take seconds (its
  // shared libraries are large), hence the generous wait for "ready".
  Json config_json = b->address_.to_json();
  if (!tcp_listen.empty()) config_json["listen"] = tcp_listen;
  auto config = encode_json(config_json);
  bool timed_out = false;
  std::optional<std::vector<std::uint8_t>> ready;
  if (write_frame(b->control_fd_, config.data(), config.size())) {
    try {
      ready = read_frame_timed(b->control_fd_, MAX_HELLO, 60000, timed_out);
    } catch (const std::exception&) {
    }
  }
  if (ready && !ready->empty() && (*ready)[0] == 'E') {
    std::string why(ready->begin() + 1, ready->end());
    b->shutdown();
    throw OSError(fmt::format("The queue manager could not start: {}", why));
  }
  const bool want_port = !tcp_listen.empty();
  if (!ready || ready->empty() || (*ready)[0] != 'R' || (want_port ? ready->size() < 2 : ready->size() != 1)) {
    b->shutdown();
    throw OSError("The queue manager process did not start");
  }
  if (want_port) {
    const std::string port(ready->begin() + 1, ready->end());
    b->address_.tcp = join_host_port(advertised_host, static_cast<std::uint16_t>(std::stoul(port)));
  }
  if (b->address_.tcp.empty())
    log::debug("Queue manager started (PID {})", b->pid_);
  else
    log::debug("Queue manager started (PID {}), reachable at {}", b->pid_, b->address_.tcp);
  return b;
}

Broker::~Broker() { shutdown(); }

QueueHandle Broker::queue(std::string_view name) const { return QueueHandle(address_, std::string(name)); }
MainInbox Broker::main_inbox() const { return MainInbox(queue(MAIN_INBOX)); }
LibraryInbox Broker::library_generation_inbox() const { return LibraryInbox(queue(LIBRARY_GENERATION_INBOX)); }
LogQueue Broker::log_inbox() const { return LogQueue(queue(LOG_INBOX)); }
HeartbeatQueue Broker::heartbeat_queue() const { return HeartbeatQueue(queue(HEARTBEAT_QUEUE)); }

bool Broker::running() const { return pid_ > 0 && process_alive(pid_); }

void Broker::shutdown() {
  if (control_fd_ >= 0) {
    const std::uint8_t quit = 'Q';
    write_frame(control_fd_, &quit, 1);
    ::close(control_fd_);
    control_fd_ = -1;
  }
  if (pid_ > 0) {
    if (!wait_for_exit(pid_, 5.0)) terminate_process(pid_, 1.0);
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

}  // namespace karvost::workflow
