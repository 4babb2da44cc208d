#pragma once
// Processes of an analysis: this executable started again with a hidden
// role argument (the manager of the queues, or a pool worker). A process is
// never forked without exec: the numerical libraries linked in keep
// threads and state that a bare fork would copy half-made.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace karvost::workflow {

// The hidden first argument of a re-executed process; the value is the role.
inline constexpr const char* ROLE_ARGUMENT = "--karvost-internal-role";
inline constexpr const char* ROLE_BROKER = "broker";
inline constexpr const char* ROLE_POOL_WORKER = "pool-worker";
// The descriptor on which a re-executed process finds its connection to
// the process that started it.
inline constexpr int ROLE_CHANNEL_FD = 3;

// To be called first in main() (after the start-up steps every process
// takes): when argv names a role, runs it, sets `exit_code` and returns
// true; otherwise returns false and does nothing.
bool run_worker_role_if_requested(int argc, char** argv, int& exit_code);

// Starts this executable (/proc/self/exe) in `role` with `channel_fd`
// placed on ROLE_CHANNEL_FD in the child; every other descriptor of ours
// stays closed there. Returns the child's process id. Throws OSError.
std::int64_t spawn_role_process(const std::string& role, int channel_fd,
                                const std::vector<std::string>& extra_args = {});

// How spawn_with_channel starts this executable again.
struct ChannelSpawn {
  std::vector<std::string> args;  // the child's argv; args[0] is the name it goes by
  // Its environment; nullopt: ours as it is.
  std::optional<std::vector<std::string>> env;
  // Signals the child starts with at their default action (none is blocked).
  std::vector<int> default_signals;
  bool own_group = false;  // the child leads a new process group
  std::string what;        // the child in error messages: "a broker process"
};

// Starts this executable (/proc/self/exe) as `spawn` says, with
// `channel_fd` placed on ROLE_CHANNEL_FD in the child and every other
// descriptor of ours closed there. Returns the child's process id. Throws
// OSError ("Cannot start <what>: <reason>").
std::int64_t spawn_with_channel(int channel_fd, const ChannelSpawn& spawn);

// Waits up to `timeout` seconds for the child to end (reaping it); true
// when it has ended (or was never ours / already reaped).
bool wait_for_exit(std::int64_t pid, double timeout, int* status = nullptr);
// True when the child is still running (not reaped and not a zombie).
bool process_alive(std::int64_t pid);
// SIGTERM, wait `grace` seconds, SIGKILL, wait `grace` more.
void terminate_process(std::int64_t pid, double grace = 1.0);

// Length-prefixed frames over a stream socket: a 4-byte big-endian length
// and the bytes. read_frame returns nullopt on end of file before a frame
// starts; throws OSError on a broken connection or a frame over `max_bytes`.
bool write_frame(int fd, const void* data, std::size_t size);
std::optional<std::vector<std::uint8_t>> read_frame(int fd, std::size_t max_bytes);
// As read_frame, waiting at most `timeout_ms` (negative: without limit)
// for the frame to begin; sets `timed_out` when nothing arrived.
std::optional<std::vector<std::uint8_t>> read_frame_timed(int fd, std::size_t max_bytes, int timeout_ms,
                                                          bool& timed_out);

}  // namespace karvost::workflow

// The same entry with C linkage, for mains that cannot depend on this
// library (the shared test main finds it as a weak symbol).
extern "C" bool karvost_run_worker_role_if_requested(int argc, char** argv, int* exit_code);
