#include "workflow/broker.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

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

void put_u64(std::vector<std::uint8_t>& out, std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

std::int64_t get_u64(const std::uint8_t* p) {
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
  return static_cast<std::int64_t>(u);
}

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

  void serve_client(int fd) {
    ServedQueue* queue = handshake(fd);
    if (!queue) {
      ::close(fd);
      return;
    }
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
      bool timed_out = false;
      auto hello = read_frame_timed(fd, MAX_HELLO, 5000, timed_out);
      if (!hello) return nullptr;
      Json j = decode_json(*hello, MAX_HELLO);
      if (!j.is_object() || !j.contains("token") || !j["token"].is_string() || !j.contains("queue") ||
          !j["queue"].is_string()) {
        refuse(fd, "malformed hello");
        return nullptr;
      }
      if (!same_token(j["token"].get<std::string>(), token_)) {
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
    } catch (const std::exception&) {
      return nullptr;
    }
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

int run_broker_role(int control_fd) {
  std::filesystem::path socket_path;
  std::string token;
  try {
    auto config = read_frame(control_fd, MAX_HELLO);
    if (!config) return 1;
    Json j = decode_json(*config, MAX_HELLO);
    auto address = BrokerAddress::from_json(j);
    socket_path = address.socket_path;
    token = address.token;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "karvost manager: bad start-up message: %s\n", e.what());
    return 1;
  }

  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = unix_address(socket_path);
  if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listen_fd, 128) != 0) {
    std::fprintf(stderr, "karvost manager: cannot listen on %s: %s\n", socket_path.c_str(), std::strerror(errno));
    return 1;
  }

  auto server = std::make_shared<QueueServer>(token);
  std::thread acceptor([listen_fd, server] {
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
  });
  acceptor.detach();

  const std::uint8_t ready = 'R';
  write_frame(control_fd, &ready, 1);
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
  std::fflush(nullptr);
  // Client threads may still block on their sockets; ending the process
  // closes every connection, which is how clients learn of the end.
  ::_exit(0);
}

// ---- Addresses and handles ---------------------------------------------------

Json BrokerAddress::to_json() const {
  Json j = Json::object();
  j["socket"] = socket_path.string();
  j["token"] = token;
  return j;
}

BrokerAddress BrokerAddress::from_json(const Json& j) {
  if (!j.is_object() || !j.contains("socket") || !j["socket"].is_string() || !j.contains("token") ||
      !j["token"].is_string())
    throw MessageDecodeError("a queue address needs the texts 'socket' and 'token'");
  return BrokerAddress{j["socket"].get<std::string>(), j["token"].get<std::string>()};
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

QueueHandle::Connection& QueueHandle::connect_locked() {
  if (connection_) return *connection_;
  if (!valid()) throw ValueError("queue handle without a queue");
  auto conn = std::make_unique<Connection>();
  conn->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (conn->fd < 0) throw QueueClosedError(fmt::format("Cannot open a socket: {}", std::strerror(errno)));
  sockaddr_un addr = unix_address(address_.socket_path);
  if (::connect(conn->fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    throw QueueClosedError(fmt::format("Cannot reach the queue manager at {}: {}", address_.socket_path.string(),
                                       std::strerror(errno)));
  Json hello = {{"token", address_.token}, {"queue", queue_name_}};
  auto bytes = encode_json(hello);
  if (!write_frame(conn->fd, bytes.data(), bytes.size())) throw QueueClosedError("queue manager connection broken");
  auto reply = read_frame(conn->fd, MAX_HELLO);
  if (!reply) throw QueueAccessError("The queue manager refused the connection");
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

std::unique_ptr<Broker> Broker::start(const std::filesystem::path& parent_dir) {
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
  auto config = encode_json(b->address_.to_json());
  bool timed_out = false;
  std::optional<std::vector<std::uint8_t>> ready;
  if (write_frame(b->control_fd_, config.data(), config.size())) {
    try {
      ready = read_frame_timed(b->control_fd_, 16, 60000, timed_out);
    } catch (const std::exception&) {
    }
  }
  if (!ready || ready->size() != 1 || (*ready)[0] != 'R') {
    b->shutdown();
    throw OSError("The queue manager process did not start");
  }
  log::debug("Queue manager started (PID {})", b->pid_);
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
