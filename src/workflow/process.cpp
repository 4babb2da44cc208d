#include "workflow/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>
#include <thread>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "workflow/broker.h"
#include "workflow/task_runner.h"

extern char** environ;

namespace karvost::workflow {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// The path of this executable; re-executing it through /proc/self/exe
// keeps working when the file was replaced on disk meanwhile.
const char* self_exe() { return "/proc/self/exe"; }

std::string argv0_name() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "karvost";
  buf[n] = '\0';
  return buf;
}

// The environment of a worker: ours, plus two settings of the numeric
// libraries that they read only when they load, so a worker must start with
// them. Idle OpenMP threads sleep instead of spinning, and the BLAS library
// runs on the calling thread: workers share the machine, and spinning or
// nested thread pools there made a search twice as slow. A value the user
// set is kept.
std::vector<std::string> worker_environment() {
  std::vector<std::string> out;
  bool wait_policy = false, blas_threads = false;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    wait_policy = wait_policy || entry.starts_with("OMP_WAIT_POLICY=");
    blas_threads = blas_threads || entry.starts_with("OPENBLAS_NUM_THREADS=");
    out.emplace_back(entry);
  }
  if (!wait_policy) out.emplace_back("OMP_WAIT_POLICY=PASSIVE");
  if (!blas_threads) out.emplace_back("OPENBLAS_NUM_THREADS=1");
  return out;
}

}  // namespace

std::int64_t spawn_with_channel(int channel_fd, const ChannelSpawn& spawn) {
  // dup2 onto the same number would leave close-on-exec set; move it first.
  int source_fd = channel_fd;
  int moved_fd = -1;
  if (channel_fd == ROLE_CHANNEL_FD) {
    moved_fd = ::fcntl(channel_fd, F_DUPFD_CLOEXEC, ROLE_CHANNEL_FD + 1);
    if (moved_fd < 0) throw OSError(fmt::format("Cannot start {}: {}", spawn.what, errno_text(errno)));
    source_fd = moved_fd;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, source_fd, ROLE_CHANNEL_FD);
  // Nothing else of ours reaches the child, whatever a library left open
  // without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, ROLE_CHANNEL_FD + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : spawn.default_signals) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spawn.own_group) {
    // Group 0: the child's own process id becomes its group.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> args = spawn.args;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  if (spawn.env) {
    env_storage = *spawn.env;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, self_exe(), &actions, &attr, argv.data(), spawn.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (moved_fd >= 0) ::close(moved_fd);
  if (rc != 0) throw OSError(fmt::format("Cannot start {}: {}", spawn.what, errno_text(rc)));
  return pid;
}

std::int64_t spawn_role_process(const std::string& role, int channel_fd, const std::vector<std::string>& extra_args) {
  ChannelSpawn spawn;
  spawn.args = {argv0_name(), ROLE_ARGUMENT, role};
  spawn.args.insert(spawn.args.end(), extra_args.begin(), extra_args.end());
  spawn.env = worker_environment();
  spawn.default_signals = {SIGTERM, SIGPIPE, SIGCHLD};
  spawn.what = fmt::format("a {} process", role);
  return spawn_with_channel(channel_fd, spawn);
}

bool wait_for_exit(std::int64_t pid, double timeout, int* status) {
  if (pid <= 0) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(static_cast<pid_t>(pid), &st, WNOHANG);
    if (r == pid) {
      if (status) *status = st;
      return true;
    }
    if (r < 0 && errno != EINTR) return true;  // not our child, or already reaped
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool process_alive(std::int64_t pid) {
  if (pid <= 0) return false;
  siginfo_t info{};
  // WNOWAIT: look without reaping, so the status stays for wait_for_exit.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;  // not our child any more
  }
  return info.si_pid == 0;
}

void terminate_process(std::int64_t pid, double grace) {
  if (!process_alive(pid)) {
    wait_for_exit(pid, 0.0);
    return;
  }
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  if (wait_for_exit(pid, grace)) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  wait_for_exit(pid, grace);
}

// ---- Frames ----------------------------------------------------------------

namespace {

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes; false on end of file before the first byte
// when `eof_ok`, throws on end of file in the middle or an error.
bool read_all(int fd, void* data, std::size_t size, bool eof_ok) {
  auto* p = static_cast<std::uint8_t*>(data);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, p + got, size - got, 0);
    if (n == 0) {
      if (got == 0 && eof_ok) return false;
      throw QueueClosedError("connection closed in the middle of a frame");
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET && got == 0 && eof_ok) return false;
      throw QueueClosedError(fmt::format("connection broken: {}", errno_text(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool write_frame(int fd, const void* data, std::size_t size) {
  if (size > 0xFFFFFFFFu) return false;
  std::uint8_t head[4] = {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                          static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  // One buffer, one send: frames from several threads of one process never
  // interleave as long as each connection has one writer at a time.
  std::vector<std::uint8_t> buf(4 + size);
  std::memcpy(buf.data(), head, 4);
  if (size) std::memcpy(buf.data() + 4, data, size);
  return write_all(fd, buf.data(), buf.size());
}

std::optional<std::vector<std::uint8_t>> read_frame(int fd, std::size_t max_bytes) {
  std::uint8_t head[4];
  if (!read_all(fd, head, 4, true)) return std::nullopt;
  std::size_t size = (std::size_t(head[0]) << 24) | (std::size_t(head[1]) << 16) | (std::size_t(head[2]) << 8) |
                     std::size_t(head[3]);
  if (size > max_bytes)
    throw QueueClosedError(fmt::format("frame of {} bytes exceeds the limit of {} bytes", size, max_bytes));
  std::vector<std::uint8_t> out(size);
  if (size) read_all(fd, out.data(), size, false);
  return out;
}

std::optional<std::vector<std::uint8_t>> read_frame_timed(int fd, std::size_t max_bytes, int timeout_ms,
                                                          bool& timed_out) {
  timed_out = false;
  if (timeout_ms >= 0) {
    pollfd p{fd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      if (r > 0) break;
      if (r == 0) {
        timed_out = true;
        return std::nullopt;
      }
      if (errno != EINTR) throw QueueClosedError(fmt::format("connection broken: {}", errno_text(errno)));
    }
  }
  return read_frame(fd, max_bytes);
}

// ---- Role entry --------------------------------------------------------------

bool run_worker_role_if_requested(int argc, char** argv, int& exit_code) {
  if (argc < 3 || std::string_view(argv[1]) != ROLE_ARGUMENT) return false;
  std::string_view role = argv[2];
  // An interrupt from the terminal reaches the whole process group; the
  // coordinator alone decides how the analysis ends, and it stops its
  // children itself.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  if (role == ROLE_BROKER) {
    exit_code = run_broker_role(ROLE_CHANNEL_FD);
  } else if (role == ROLE_POOL_WORKER) {
    exit_code = run_pool_worker_role(ROLE_CHANNEL_FD);
  } else {
    std::fprintf(stderr, "karvost: unknown process role '%.*s'\n", static_cast<int>(role.size()), role.data());
    exit_code = 2;
  }
  return true;
}

}  // namespace karvost::workflow

extern "C" bool karvost_run_worker_role_if_requested(int argc, char** argv, int* exit_code) {
  int code = 0;
  bool ran = karvost::workflow::run_worker_role_if_requested(argc, argv, code);
  if (ran && exit_code) *exit_code = code;
  return ran;
}
