#pragma once
// The manager process that owns the analysis's queues, and the handles
// through which every process puts and takes items.
//
// The manager is this executable started again in its broker role. It
// listens on a Unix-domain socket in a private folder (mode 0700) and
// accepts a connection only from a process of the same user (peer
// credentials) that presents the manager's random token first. Queues are
// unbounded and first-in first-out; items are opaque byte strings (the
// encodings of messages.h) of at most MAX_MESSAGE_BYTES.
//
// A handle is plain data (socket path, token, queue name) and travels to a
// task as an ordinary argument; each process opens its own connection on
// first use. When the manager is gone, taking from a queue raises
// QueueClosedError (the end of file of the connection).
//
// For workers on other machines (an outside workflow engine's jobs) the
// manager also listens on TCP, bound to the configured address only. There
// the peer cannot be identified, so the token alone admits a client, and it
// never crosses the network: the manager sends a random challenge and the
// client answers with HMAC-SHA256(token, challenge). Handles of such a
// manager reach it over TCP.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "workflow/messages.h"

namespace karvost::workflow {

// The connection to the manager reports end of file or is broken.
KARVOST_ERROR_KIND(QueueClosedError, OSError)
// The manager refused the connection (wrong token, other user).
KARVOST_ERROR_KIND(QueueAccessError, PermissionError)
// The manager dropped a handshake before answering it (crowded by other
// connections); the client may try again.
KARVOST_ERROR_KIND(QueueDroppedError, QueueClosedError)

// The queues a manager serves.
inline constexpr std::string_view MAIN_INBOX = "main_inbox";
inline constexpr std::string_view LIBRARY_GENERATION_INBOX = "library_generation_inbox";
inline constexpr std::string_view LOG_INBOX = "log_inbox";
inline constexpr std::string_view HEARTBEAT_QUEUE = "heartbeat";
const std::vector<std::string_view>& queue_names();

// Where a manager listens and how to prove one may talk to it.
struct BrokerAddress {
  std::filesystem::path socket_path;
  std::string token;  // hexadecimal, 64 digits
  // "host:port" (IPv6 as "[addr]:port") of the TCP listener; when set,
  // handles connect there instead of the socket.
  std::string tcp;

  Json to_json() const;
  static BrokerAddress from_json(const Json& j);
};

// A handle on one queue of a manager. Copies share nothing but the
// address; every handle (and every copy in another process) connects on
// its first operation. Safe from several threads.
class QueueHandle {
 public:
  QueueHandle();
  QueueHandle(BrokerAddress address, std::string queue_name);
  QueueHandle(const QueueHandle& other);
  QueueHandle& operator=(const QueueHandle& other);
  QueueHandle(QueueHandle&&) noexcept;
  QueueHandle& operator=(QueueHandle&&) noexcept;
  ~QueueHandle();

  bool valid() const { return !queue_name_.empty(); }
  const std::string& queue_name() const { return queue_name_; }
  const BrokerAddress& address() const { return address_; }

  // Puts one item. QueueClosedError when the manager is gone.
  void put(const Bytes& item);
  // Takes the oldest item, waiting at most `timeout` seconds (none: without
  // limit); nullopt when none came in time. QueueClosedError on end of file.
  std::optional<Bytes> get(std::optional<double> timeout = std::nullopt);
  // Number of items waiting (for tests and progress).
  std::size_t size();
  // Closes this handle's connection (the next operation reconnects).
  void close();

  // {"socket": ..., "token": ..., "queue": ...}, the form a task argument takes.
  Json to_json() const;
  static QueueHandle from_json(const Json& j);

 private:
  struct Connection;
  BrokerAddress address_;
  std::string queue_name_;
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::unique_ptr<Connection> connection_;
  Connection& connect_locked();
  std::unique_ptr<Connection> tcp_connection();
};

// A queue of one kind of item (MainInboxMessage, LibraryInboxMessage,
// WorkerLogRecord or std::string for the heartbeat).
template <typename T>
class TypedQueue {
 public:
  TypedQueue() = default;
  explicit TypedQueue(QueueHandle handle) : handle_(std::move(handle)) {}

  void put(const T& item) { handle_.put(encode_item(item)); }
  // nullopt on time-out; the "none" item gives std::optional<T>{} inside
  // `none_received` (set to true) and nullopt.
  std::optional<T> get(std::optional<double> timeout = std::nullopt, bool* none_received = nullptr);
  void put_none() { handle_.put(encode_none()); }

  QueueHandle& handle() { return handle_; }
  const QueueHandle& handle() const { return handle_; }
  Json to_json() const { return handle_.to_json(); }
  static TypedQueue from_json(const Json& j) { return TypedQueue(QueueHandle::from_json(j)); }

 private:
  QueueHandle handle_;
};

using MainInbox = TypedQueue<MainInboxMessage>;
using LibraryInbox = TypedQueue<LibraryInboxMessage>;
using LogQueue = TypedQueue<WorkerLogRecord>;
using HeartbeatQueue = TypedQueue<std::string>;

// The manager process. Starting it spawns this executable in its broker
// role and waits until it listens; the destructor shuts it down.
class Broker {
 public:
  // Starts a manager in a new private folder under the system's temporary
  // folder (or `parent_dir` when given).
  static std::unique_ptr<Broker> start(const std::filesystem::path& parent_dir = {});
  // The same, also listening on TCP at `tcp_listen` ("host:port"; port 0:
  // any free port; host 0.0.0.0 or [::]: every interface, advertised to
  // handles under this machine's host name). Throws ValueError for an
  // address that cannot be parsed, OSError when it cannot be bound.
  static std::unique_ptr<Broker> start(const std::filesystem::path& parent_dir, const std::string& tcp_listen);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  const BrokerAddress& address() const { return address_; }
  QueueHandle queue(std::string_view name) const;
  MainInbox main_inbox() const;
  LibraryInbox library_generation_inbox() const;
  LogQueue log_inbox() const;
  HeartbeatQueue heartbeat_queue() const;

  std::int64_t pid() const { return pid_; }
  bool running() const;
  // Stops the manager (waits up to 5 s, then kills it) and removes its
  // folder; queue handles then report end of file. Idempotent.
  void shutdown();

 private:
  Broker() = default;
  BrokerAddress address_;
  std::filesystem::path dir_;
  std::int64_t pid_ = -1;
  int control_fd_ = -1;
};

// The broker role's body (called by run_worker_role_if_requested): serves
// the queues on the address sent over `control_fd`, until the control
// connection closes or says stop. Returns the exit status.
int run_broker_role(int control_fd);

// The environment setting that gives the TCP address the manager listens
// on for an outside engine's workers, and its value ("127.0.0.1:0" when
// unset or empty).
inline constexpr const char* BROKER_ADDRESS_VARIABLE = "KARVOST_BROKER_ADDRESS";
std::string broker_listen_address();

// "host:port" or "[v6]:port" split into host and port; ValueError naming
// the text otherwise (a port outside 0..65535 included).
std::pair<std::string, std::uint16_t> split_host_port(const std::string& text);

// ---- template implementation ---------------------------------------------

namespace detail {
MainInboxMessage decode_item(std::span<const std::uint8_t> b, const MainInboxMessage*);
LibraryInboxMessage decode_item(std::span<const std::uint8_t> b, const LibraryInboxMessage*);
WorkerLogRecord decode_item(std::span<const std::uint8_t> b, const WorkerLogRecord*);
std::string decode_item(std::span<const std::uint8_t> b, const std::string*);
}  // namespace detail

template <typename T>
std::optional<T> TypedQueue<T>::get(std::optional<double> timeout, bool* none_received) {
  if (none_received) *none_received = false;
  auto bytes = handle_.get(timeout);
  if (!bytes) return std::nullopt;
  if (is_none_item(*bytes)) {
    if (none_received) *none_received = true;
    return std::nullopt;
  }
  return detail::decode_item(*bytes, static_cast<const T*>(nullptr));
}

}  // namespace karvost::workflow
