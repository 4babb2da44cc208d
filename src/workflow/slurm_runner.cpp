/*
 * Runs registered tasks as Slurm batch jobs and hands their outcomes back through futures. A
 * submitted task waits in a queue until one poller thread writes its request into a job folder on
 * shared storage and calls sbatch; the job starts this same program as a worker, which writes a
 * start marker and then a result file there. The poller reads those files, and asks squeue only to
 * notice jobs that ended without a result. One mutex guards the job lists and is released around
 * commands and file work. enter() must come before submit(), and exit() joins the poller before it
 * cancels what is left.
 */
#include "workflow/slurm_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "foundation/atomic_file.h"
#include "foundation/env.h"
#include "foundation/logging.h"
#include "foundation/settings/system_info.h"
#include "workflow/messages.h"
#include "workflow/output_folder.h"
#include "workflow/process.h"
#include "workflow/task_wire.h"

extern char** environ;

namespace karvost::workflow {

namespace fs = std::filesystem;

namespace {

// Task requests and results may be larger than a queue item, not without
// bound (the same limit as the built-in pool's channel).
constexpr std::size_t MAX_TASK_BYTES = 64u << 20;
// Kept of a command's output per stream.
constexpr std::size_t MAX_COMMAND_OUTPUT = 1u << 20;

std::string errno_text(int err) { return std::strerror(err); }

// Walks PATH by hand, so no process is started just to look. Empty entries are skipped: with
// "/usr/bin::/bin" only the two named folders are tried.
bool executable_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    // With no further colon, find gives npos and substr takes the whole rest, so the last folder
    // is still tried before the loop returns false.
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(std::string(dir)) / std::string(name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// The link is resolved here because the path is handed to a job on another node, where
// "/proc/self/exe" would name the shell that runs the job script.
fs::path this_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw OSError(fmt::format("Cannot find this program's path: {}", ec.message()));
  return p;
}

// Writes `bytes` to `path` through a temporary file and a rename, so that a
// reader on another node sees the whole file or none of it. Mode 0600.
void write_file_atomically(const fs::path& path, const void* data, std::size_t size) {
  foundation::replace_file_with_bytes(path, data, size, 0600);
}

// The bytes of a regular file of at most `max_bytes`; nullopt when it does
// not exist. Throws OSError for a file that is too large or unreadable.
std::optional<Bytes> read_small_file(const fs::path& path, std::size_t max_bytes) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, which ends
  // in an OSError. Only ENOENT means "not there yet", the answer the poller sees while a job is
  // still at work.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw OSError(fmt::format("Cannot read {}: {}", path.string(), errno_text(errno)));
  }
  struct stat st {};
  // The checks use the open descriptor, so they concern the very file that is read, and the size
  // is bounded before memory is taken for it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    throw OSError(fmt::format("{} is not a regular file of at most {} bytes", path.string(), max_bytes));
  }
  Bytes out(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file that shrank after fstat gives fewer bytes than planned; the tail of zero bytes is cut
  // off.
  out.resize(got);
  return out;
}

// A job name Slurm shows: the task's name, reduced to plain characters.
std::string job_name_for(std::string_view task_name) {
  std::string out = "karvost-";
  for (char c : task_name.substr(0, 64)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    out += plain ? c : '_';
  }
  return out;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// "exit status 1", or how the command ended when it did not exit.
std::string status_text(const CommandResult& r) {
  return r.status >= 0 ? fmt::format("exit status {}", r.status) : std::string("ended by a signal");
}

// What a failed command said: its standard error, else its standard output.
std::string output_text(const CommandResult& r) {
  std::string err = trimmed(r.err);
  if (!err.empty()) return err;
  std::string out = trimmed(r.out);
  return out.empty() ? std::string("(no output)") : out;
}

// The last `max_bytes` of a file (a crashed worker's output), empty when
// there is none.
std::string file_tail(const fs::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::size_t>(st.st_size);
    // For a file of 5000 bytes and a limit of 2000, reading starts at offset 3000; a shorter file
    // is read from 0.
    const std::size_t from = size > max_bytes ? size - max_bytes : 0;
    out.resize(size - from);
    ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(from));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);
  return trimmed(out);
}

}  // namespace

// ---- Commands --------------------------------------------------------------------

CommandResult run_command(const std::vector<std::string>& argv, double timeout,
                          const std::vector<std::string>& extra_environment) {
  // argv[0] is used below for the program and for the error messages, so an empty list is refused
  // before anything is opened.
  if (argv.empty()) throw ValueError("run_command needs a program");
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of other programs that another thread may start at the same
  // moment. The copies made by dup2 in the child do not carry the flag and so survive its exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw SlurmCommandError(fmt::format("Cannot run {}: {}", argv[0], errno_text(errno)));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw SlurmCommandError(fmt::format("Cannot run {}: {}", argv[0], errno_text(errno)));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // The actions run in the order they were added, so the pipes are already on 1 and 2 when
  // everything from 3 upwards is closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  // Ignored signals stay ignored across exec. Resetting them all, with an empty mask, gives the
  // command the usual signal behaviour whatever this process has set.
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The command leads a process group of its own, so that a command that
  // does not finish in time is ended with every process it started.
  posix_spawnattr_setpgroup(&attr, 0);
  // The mask, the default signals and the group set above take effect only when their flags are
  // given here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  // posix_spawnp takes pointers to writable characters, so the strings are copied. Neither this
  // vector nor the environment may change once pointers into it are taken.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // Our environment, with the extra entries in place of same-named ones.
  std::vector<std::string> env;
  std::set<std::string> overridden;
  // Names are compared up to the "=": an extra "A=1" replaces an inherited "A=0" but leaves "AB=2"
  // alone.
  for (const auto& e : extra_environment) overridden.insert(e.substr(0, e.find('=')));
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!overridden.count(std::string(entry.substr(0, entry.find('='))))) env.emplace_back(entry);
  }
  env.insert(env.end(), extra_environment.begin(), extra_environment.end());
  std::vector<char*> cenv;
  // The pointers are taken only after the last insertion, since a growing vector would move its
  // strings and leave earlier pointers dangling.
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = -1;
  // Searches PATH for a plain name. The error comes back as the return value, not in errno, which
  // is why the message below is made from rc.
  int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw SlurmCommandError(fmt::format("Cannot run {}: {}", argv[0], errno_text(rc)));
  }

  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  bool timed_out = false;
  // Both streams are read together, because a command blocked on a full error pipe would never
  // finish its output. The loop ends when both have reached end of file, which is possible only
  // because our own write ends were closed above.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // When the time runs out poll returns 0 with no events; the next round then finds nothing left
    // and sets timed_out.
    int r = ::poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A stream that has ended has descriptor -1, which poll passes over. The test is for any
      // event, not just POLLIN, because a closed pipe may report only a hang-up.
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      // Beyond the limit the bytes are still read but dropped, so a talkative command does not
      // block on a full pipe. With 100 bytes of room and 4096 read, the first 100 are kept.
      if (sinks[i]->size() < MAX_COMMAND_OUTPUT)
        sinks[i]->append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), MAX_COMMAND_OUTPUT - sinks[i]->size()));
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  // A negative id addresses the process group, whose id equals the child's pid because the child
  // leads it. This comes before waitpid: until the child is reaped its pid cannot be given to
  // another process.
  if (timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Thrown only after the child was reaped, so a timeout leaves no zombie behind.
  if (timed_out) throw SlurmCommandError(fmt::format("{} did not finish within {} s", argv[0], timeout));
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Reads lines of the form "123|RUNNING" into a map from id to state. Lines that do not fit are
// passed over, and when an id appears twice the later line wins.
std::map<std::int64_t, std::string> parse_job_states(std::string_view output) {
  std::map<std::int64_t, std::string> out;
  std::istringstream lines{std::string(output)};
  std::string line;
  while (std::getline(lines, line)) {
    auto bar = line.find('|');
    if (bar == std::string::npos) continue;
    const std::string id = trimmed(std::string_view(line).substr(0, bar));
    const std::string state = trimmed(std::string_view(line).substr(bar + 1));
    // Array and heterogeneous jobs ("12_3", "12+1") are not ours.
    if (id.empty() || state.empty() || !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        id.size() > 18)
      continue;
    // The check above allows at most 18 digits, and 999999999999999999 still fits in 64 bits, so
    // stoll cannot overflow.
    out[std::stoll(id)] = state;
  }
  return out;
}

std::int64_t parse_sbatch_job_id(std::string_view output) {
  std::string text = trimmed(output);
  // The last line holds the id; warnings may come before it.
  if (auto nl = text.rfind('\n'); nl != std::string::npos) text = trimmed(std::string_view(text).substr(nl + 1));
  // On a named cluster the answer has the form "12345;cluster"; the part before the semicolon is
  // the id. Without one, find gives npos and the whole line is taken.
  std::string id = text.substr(0, text.find(';'));
  if (id.empty() || id.size() > 18 || !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isdigit(c); }))
    throw SlurmCommandError(fmt::format("sbatch gave no job id: '{}'", trimmed(output)));
  return std::stoll(id);
}

// A state that is not in the list counts as unfinished, so a job that is "COMPLETING" or in a
// state unknown here is waited for and not taken for a crash.
bool is_finished_job_state(std::string_view state) {
  static const std::set<std::string_view> finished{
      "BOOT_FAIL", "CANCELLED", "COMPLETED", "DEADLINE", "FAILED", "NODE_FAIL",
      "OUT_OF_MEMORY", "PREEMPTED", "REVOKED", "SPECIAL_EXIT", "TIMEOUT"};
  // "CANCELLED by 0" is how some versions show a cancel.
  return finished.count(state.substr(0, state.find(' '))) > 0;
}

// All three are needed: sbatch to submit, squeue to follow the jobs and scancel to end them.
bool slurm_available() {
  return executable_on_path("sbatch") && executable_on_path("squeue") && executable_on_path("scancel");
}

bool workflow_engine_switch_on() {
  // The ".env" file is loaded into the environment first; the switch is
  // then read as the environment holds it at this call.
  foundation::load_environment();
  const char* v = std::getenv("ENABLE_WORKFLOW_ENGINE");
  return v && foundation::is_true_text(v);
}

bool workflow_engine_available() { return workflow_engine_switch_on() && slurm_available(); }

// ---- Markers ---------------------------------------------------------------------

EngineScope::EngineScope(std::string_view kind, std::string name)
    : kind_(kind), name_(std::move(name)), start_(std::chrono::steady_clock::now()),
      exceptions_(std::uncaught_exceptions()) {
  log::debug("{} '{}' started", kind_, name_);
}

EngineScope::~EngineScope() {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // Logging may throw, and an exception leaving a destructor would end the program.
  try {
    if (std::uncaught_exceptions() > exceptions_)
      log::warning("{} '{}' failed after {:.1f} s", kind_, name_, seconds);
    else
      log::debug("{} '{}' finished in {:.1f} s", kind_, name_, seconds);
  } catch (...) {
  }
}

// ---- The runner ------------------------------------------------------------------

namespace {

// One submitted task, shared by the lists of State. It goes from `waiting` to `out` and leaves
// `out` when its future ends; `all` holds it until exit().
struct SlurmJob {
  FutureControl control;
  std::string registry_name;
  std::string task_name;
  Json parameters;
  // Set by the poller, read by the runner's callers.
  std::atomic<std::int64_t> job_id{-1};
  fs::path folder;  // set before the job is out, then fixed
  std::atomic<bool> started{false};
  // When the poller first found the job finished or unknown to Slurm, with no result file; empty
  // while Slurm lists it as alive. Only the poller uses it, so it needs no lock.
  std::optional<std::chrono::steady_clock::time_point> gone_since;
};

const char* kShutDownWhileRunning = "The task runner was shut down while the task was running";

}  // namespace

// What the poller thread and the callers share. `m` guards the three lists, `broken` and
// `stopping`. `squeue_warned` and `last_states` belong to the poller alone, and exit() calls
// job_states only after joining it. The options and paths are set before the thread starts and do
// not change afterwards.
struct SlurmTaskRunner::State {
  int max_workers = 1;
  SlurmRunnerOptions options;
  fs::path root;
  fs::path script;
  fs::path program;

  mutable std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<SlurmJob>> waiting;
  std::vector<std::shared_ptr<SlurmJob>> out;
  std::vector<std::shared_ptr<SlurmJob>> all;
  bool broken = false;
  bool stopping = false;
  bool squeue_warned = false;
  std::optional<std::chrono::steady_clock::time_point> last_states;
  int next_index = 0;
  std::thread poller;

  // Writes the job folder and submits the job. Called without `m`.
  void submit_job(SlurmJob& job) {
    // An existing folder is an error too, so a job cannot pick up files that were already there.
    if (::mkdir(job.folder.c_str(), 0700) != 0)
      throw OSError(fmt::format("Cannot create the job folder {}: {}", job.folder.string(), errno_text(errno)));
    Json request = Json::object();
    request["task"] = job.registry_name;
    request["name"] = job.task_name;
    // The parameters are moved out to avoid holding large arguments twice, so this can run only
    // once for a job.
    request["args"] = std::move(job.parameters);
    job.parameters = nullptr;
    Bytes bytes;
    try {
      bytes = Json::to_cbor(request);
    } catch (const std::exception& e) {
      throw ValueError(fmt::format("Task arguments cannot be encoded: {}", e.what()));
    }
    if (bytes.size() > MAX_TASK_BYTES) throw ValueError("Task arguments exceed the size limit");
    // The request must be in place before sbatch is called, since the job may start at once.
    write_file_atomically(job.folder / SLURM_REQUEST_FILE, bytes.data(), bytes.size());

    std::vector<std::string> argv{"sbatch", "--parsable", "--export=ALL", "--job-name=" + job_name_for(job.task_name)};
    // sbatch expands "%" patterns in the output path; a folder whose name
    // holds one keeps no worker output rather than writing elsewhere.
    const std::string output = (job.folder / SLURM_OUTPUT_FILE).string();
    argv.push_back(output.find_first_of("%\\") == std::string::npos ? "--output=" + output : "--output=/dev/null");
    // The caller's options must stand before the script: what follows the script's name is passed
    // to the script as its arguments.
    argv.insert(argv.end(), options.sbatch_arguments.begin(), options.sbatch_arguments.end());
    argv.push_back(script.string());
    // These become the script's "$@", so the job ends up running this program with the role of a
    // pool worker. The job folder travels in the environment, which --export=ALL passes on.
    argv.push_back(program.string());
    argv.push_back(ROLE_ARGUMENT);
    argv.push_back(ROLE_POOL_WORKER);
    std::vector<std::string> env = options.environment;
    env.push_back(std::string(SLURM_JOB_FOLDER_VARIABLE) + "=" + job.folder.string());
    CommandResult r;
    try {
      r = run_command(argv, 60.0, env);
    } catch (const SlurmCommandError& e) {
      throw JobSubmissionError(fmt::format("sbatch did not submit the task '{}': {}", job.task_name, e.what()));
    }
    if (r.status != 0)
      throw JobSubmissionError(fmt::format("sbatch refused the task '{}' ({}): {}", job.task_name, status_text(r),
                                           output_text(r)));
    // From here on the id is positive, which is how the other methods recognise a job that Slurm
    // has accepted. The folder was set earlier, so whoever sees the id can also use the path.
    job.job_id = parse_sbatch_job_id(r.out);
    log::debug("Task '{}' submitted as Slurm job {}", job.task_name, job.job_id.load());
  }

  // The job's result when its file is there: true when the future ended.
  static bool collect_result(SlurmJob& job) {
    std::optional<Bytes> bytes;
    try {
      bytes = read_small_file(job.folder / SLURM_RESULT_FILE, MAX_TASK_BYTES);
    } catch (const std::exception& e) {
      job.control.finish_error("ValueError", fmt::format("Unreadable result of a Slurm job: {}", e.what()));
      return true;
    }
    if (!bytes) return false;
    try {
      Json reply = decode_json(*bytes, MAX_TASK_BYTES);
      if (reply.is_object() && reply.contains("ok")) {
        job.control.finish_ok(std::move(reply["ok"]));
        return true;
      }
      if (auto error = reply_error(reply)) {
        job.control.finish_error(error->type, error->message, error->traceback);
        return true;
      }
      job.control.finish_error("ValueError", "Malformed result of a Slurm job");
    } catch (const std::exception& e) {
      job.control.finish_error("ValueError", fmt::format("Malformed result of a Slurm job: {}", e.what()));
    }
    return true;
  }

  // Marks the job running once its worker has written its start marker.
  static void look_for_start(SlurmJob& job) {
    if (job.started) return;
    std::optional<Bytes> bytes;
    try {
      bytes = read_small_file(job.folder / SLURM_STARTED_FILE, 4096);
    } catch (const std::exception&) {
      // Not fatal: the job stays unmarked and the next pass looks again.
      return;
    }
    if (!bytes) return;
    std::int64_t pid = -1;
    try {
      Json j = Json::parse(bytes->begin(), bytes->end());
      if (j.is_object() && j.contains("pid") && j["pid"].is_number_integer()) pid = j["pid"].get<std::int64_t>();
    } catch (const std::exception&) {
    }
    // A marker without a usable pid still proves that the worker runs, so the job counts as
    // started with pid -1.
    job.started = true;
    // run() may have started the future already with pid -1, on seeing RUNNING in squeue; then
    // only the pid is filled in here.
    if (!job.control.start(pid)) job.control.set_pid(pid);
  }

  // nullopt and an empty map mean different things. nullopt says that squeue could not be asked,
  // so no job may be judged; an empty map says that Slurm knows none of our jobs, so all of them
  // count as gone.
  std::optional<std::map<std::int64_t, std::string>> job_states() {
    try {
      auto r = run_command({"squeue", "--noheader", "--me", "--states=all", "--format=%i|%T"}, 30.0);
      if (r.status == 0) {
        // The warning is given once per outage: a success re-arms it, and repeated failures stay
        // quiet.
        squeue_warned = false;
        return parse_job_states(r.out);
      }
      if (!squeue_warned)
        log::warning("squeue failed ({}), job states unknown for now: {}", status_text(r), output_text(r));
    } catch (const std::exception& e) {
      if (!squeue_warned) log::warning("squeue failed, job states unknown for now: {}", e.what());
    }
    squeue_warned = true;
    return std::nullopt;
  }

  // Failures are logged and not thrown, since this runs on the poller thread and from the
  // destructor by way of exit(), and an exception leaving either would end the program.
  void cancel_jobs(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return;
    std::vector<std::string> argv{"scancel"};
    for (auto id : ids) argv.push_back(std::to_string(id));
    try {
      auto r = run_command(argv, 30.0);
      if (r.status != 0) log::warning("scancel failed ({}): {}", status_text(r), output_text(r));
    } catch (const std::exception& e) {
      log::warning("scancel failed: {}", e.what());
    }
  }

  // A job ended without a result: every unfinished future fails and the
  // runner takes no more work, as a dead worker process breaks the pool.
  void break_runner_locked(std::vector<std::int64_t>& to_cancel) {
    broken = true;
    for (auto& j : waiting) j->control.finish_broken(BROKEN_POOL_MESSAGE);
    waiting.clear();
    for (auto& j : out) {
      j->control.finish_broken(BROKEN_POOL_MESSAGE);
      if (j->job_id > 0) to_cancel.push_back(j->job_id);
    }
    out.clear();
  }

  // The poller's loop: submit what fits, look at the jobs that are out, then sleep. Only this
  // thread adds to or removes from `out` until exit() has joined it.
  void run() {
    std::unique_lock lock(m);
    while (!stopping) {
      // Submit while fewer than max_workers jobs are out.
      while (!broken && !stopping && !waiting.empty() && static_cast<int>(out.size()) < max_workers) {
        auto job = waiting.front();
        waiting.pop_front();
        if (job->control.is_final()) continue;  // cancelled meanwhile
        job->folder = root / fmt::format("job-{:06d}", next_index++);
        // Listed before it is submitted, so it counts against the limit and exit() can find it.
        out.push_back(job);
        // sbatch may take up to 60 s; without the unlock, submit() and the other callers would be
        // blocked for that time. The loop condition is checked again under the lock afterwards.
        lock.unlock();
        try {
          submit_job(*job);
        } catch (const std::exception& e) {
          // A failed submission ends only this task's future; the runner goes on with the others.
          job->control.finish_error(exception_type_name(e), e.what());
        }
        lock.lock();
        if (job->job_id <= 0) std::erase(out, job);
      }
      if (stopping) break;

      // A copy, because the files are read and squeue is called without the lock.
      std::vector<std::shared_ptr<SlurmJob>> jobs = out;
      if (!jobs.empty() && !broken) {
        lock.unlock();
        // Job states only every state_interval, and at once while a job
        // is gone, so that a crash is told within its grace.
        const bool any_gone = std::any_of(jobs.begin(), jobs.end(), [](const auto& j) { return j->gone_since.has_value(); });
        std::optional<std::map<std::int64_t, std::string>> states;
        const auto t = std::chrono::steady_clock::now();
        if (any_gone || !last_states ||
            std::chrono::duration<double>(t - *last_states).count() >= options.state_interval) {
          states = job_states();
          // Set even when squeue failed, so that a failing squeue is not called again on each pass
          // while no job is gone.
          last_states = t;
        }
        std::vector<std::shared_ptr<SlurmJob>> ended;
        bool crashed = false;
        const auto now = std::chrono::steady_clock::now();
        for (auto& job : jobs) {
          look_for_start(*job);
          // Looked for before the state is judged: a job that Slurm calls finished but whose
          // result is there has simply succeeded or reported its error. The states were fetched
          // earlier, so the file had at least that long to appear.
          if (collect_result(*job)) {
            ended.push_back(job);
            continue;
          }
          if (!states) continue;
          auto it = states->find(job->job_id);
          const bool gone = it == states->end() || is_finished_job_state(it->second);
          if (!gone) {
            // `started` stays false on purpose, so that look_for_start still reads the marker
            // later and supplies the pid.
            if (it->second == "RUNNING" && !job->started) job->control.start(-1);
            // A job that shows up alive again, such as a requeued one, gets a full grace period if
            // it disappears later.
            job->gone_since.reset();
            continue;
          }
          if (!job->gone_since) job->gone_since = now;
          // A shared file system may show the result some time after the job has ended. With a
          // grace of 10 s, a job first found gone at 100 s is given up on the first pass at or
          // after 110 s.
          if (std::chrono::duration<double>(now - *job->gone_since).count() >= options.result_grace) {
            log::error("Slurm job {} of task '{}' ended without a result ({})", job->job_id.load(), job->task_name,
                       it == states->end() ? std::string("no longer known to Slurm") : it->second);
            // The job folder goes with the runner: its last output is kept
            // in the log.
            if (auto tail = file_tail(job->folder / SLURM_OUTPUT_FILE, 2000); !tail.empty())
              log::error("Last output of Slurm job {}:\n{}", job->job_id.load(), tail);
            crashed = true;
          }
        }
        lock.lock();
        // Jobs with a result are taken out before the runner breaks, so a crash elsewhere does not
        // touch them.
        for (auto& job : ended) std::erase(out, job);
        if (crashed && !broken && !stopping) {
          std::vector<std::int64_t> to_cancel;
          break_runner_locked(to_cancel);
          lock.unlock();
          cancel_jobs(to_cancel);
          lock.lock();
        }
        // The lock is still held, so the new pass can submit at once instead of sleeping first.
        if (!ended.empty()) continue;  // room for waiting tasks now
      }
      // submit() and exit() wake this wait early. A notification sent while the poller was busy is
      // not kept, but costs at most one poll_interval.
      cv.wait_for(lock, std::chrono::duration<double>(options.poll_interval));
    }
  }
};

SlurmTaskRunner::SlurmTaskRunner(std::optional<int> max_workers, fs::path shared_folder, SlurmRunnerOptions options)
    : ProcessPoolTaskRunner(max_workers), shared_folder_(std::move(shared_folder)), options_(std::move(options)) {}

SlurmTaskRunner::~SlurmTaskRunner() { SlurmTaskRunner::exit(); }

SlurmTaskRunner& SlurmTaskRunner::enter() {
  // A second call changes nothing while the runner is in use.
  if (state_) return *this;
  auto st = std::make_unique<State>();
  // Without a given number, the count of logical processors is used, and 1 when that is unknown.
  int n = max_workers().value_or(foundation::logical_cpu_count().value_or(1));
  if (n < 1) throw ValueError("max_workers must be greater than 0");
  st->max_workers = n;
  st->options = options_;
  st->program = options_.program.empty() ? this_executable() : options_.program;
  fs::create_directories(shared_folder_);
  std::string templ = (shared_folder_ / "slurm-jobs-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer that
  // ends in a zero byte.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkdtemp: mode 0700, so the requests (holding the queue token) are
  // this user's alone.
  if (!::mkdtemp(buf.data()))
    throw OSError(fmt::format("Cannot create the job folder in {}: {}", shared_folder_.string(), errno_text(errno)));
  st->root = buf.data();
  // The job folder is this analysis's: on its list, so that it goes even
  // when the coordinator is killed (the next analysis removes it).
  CreatedFiles(shared_folder_).record_made_tree(st->root);
  st->script = st->root / "run-worker.sh";
  // The script runs its own arguments and nothing else: no path, name or
  // value of ours is ever shell text.
  static const char script[] = "#!/bin/sh\nexec \"$@\"\n";
  // Until state_ is set exit() does nothing, so a failure here must remove the folder itself.
  try {
    write_file_atomically(st->script, script, sizeof(script) - 1);
    // The file was written with mode 0600; the owner's execute bit is added here.
    fs::permissions(st->script, fs::perms::owner_all, fs::perm_options::replace);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(st->root, ec);
    throw;
  }
  // The thread uses the State by its address, which does not change when the unique_ptr moves.
  // exit() joins the thread before it frees the State.
  State* raw = st.get();
  st->poller = std::thread([raw] { raw->run(); });
  state_ = std::move(st);
  log::debug("Slurm task runner started (jobs in {}, at most {} at once)", state_->root.string(), n);
  return *this;
}

bool SlurmTaskRunner::in_scope() const { return static_cast<bool>(state_); }

bool SlurmTaskRunner::broken() const {
  if (!state_) return false;
  std::lock_guard lock(state_->m);
  return state_->broken;
}

TaskFuture SlurmTaskRunner::submit(std::string_view task, Json parameters, std::optional<std::string> task_name) {
  if (!state_) throw RuntimeError("ProcessPoolTaskRunner must be used as a context manager");
  // An unknown name is refused here, in the caller's hands, and not later on a node after a wait
  // in the queue.
  if (!find_task(task)) throw ValueError(fmt::format("Unknown task '{}': only registered tasks can run", task));
  if (!parameters.is_object()) throw TypeError("Task parameters must be a mapping of argument names to values");
  auto job = std::make_shared<SlurmJob>();
  job->registry_name = std::string(task);
  job->task_name = task_name ? *task_name : std::string(task);
  job->parameters = std::move(parameters);
  job->control = FutureControl::create(job->registry_name, job->task_name);
  {
    // Checking and queueing happen under one lock. Otherwise the runner could break in between,
    // after emptying `waiting`, and the new task's future would never end.
    std::lock_guard lock(state_->m);
    if (state_->stopping) throw RuntimeError("cannot schedule new futures after shutdown");
    if (state_->broken)
      throw BrokenProcessPoolError("A child process terminated abruptly, the process pool is not usable anymore");
    state_->waiting.push_back(job);
    state_->all.push_back(job);
  }
  state_->cv.notify_all();
  return job->control.future();
}

std::vector<std::int64_t> SlurmTaskRunner::worker_pids() const {
  std::vector<std::int64_t> pids;
  if (!state_) return pids;
  std::lock_guard lock(state_->m);
  for (const auto& j : state_->out) {
    auto pid = j->control.future().pid();
    // A job without a known pid is left out. The pids belong to the nodes the workers run on, so
    // they cannot be used for signals from here.
    if (j->started && pid > 0) pids.push_back(pid);
  }
  return pids;
}

std::vector<std::int64_t> SlurmTaskRunner::job_ids() const {
  std::vector<std::int64_t> ids;
  if (!state_) return ids;
  std::lock_guard lock(state_->m);
  for (const auto& j : state_->out)
    if (j->job_id > 0) ids.push_back(j->job_id);
  return ids;
}

// Searches `all`, so a finished task's folder is still found until exit(). The path is empty for a
// task that Slurm has not accepted, and for a future of another runner.
fs::path SlurmTaskRunner::job_folder(const TaskFuture& future) const {
  if (!state_) return {};
  std::lock_guard lock(state_->m);
  for (const auto& j : state_->all)
    if (j->control.future() == future) return j->job_id > 0 ? j->folder : fs::path();
  return {};
}

void SlurmTaskRunner::exit() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->m);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  // After the join no other thread submits or collects, so the jobs taken out below are the final
  // set.
  if (state_->poller.joinable()) state_->poller.join();

  std::vector<std::shared_ptr<SlurmJob>> out;
  {
    std::lock_guard lock(state_->m);
    for (auto& j : state_->waiting) j->control.cancel();
    state_->waiting.clear();
    out = std::move(state_->out);
    state_->out.clear();
  }
  std::vector<std::int64_t> ids;
  for (auto& j : out) {
    // A task that has just finished keeps its result.
    if (State::collect_result(*j)) continue;
    State::look_for_start(*j);
    ids.push_back(j->job_id);
    // cancel() may refuse a future that is already running; it is then ended as broken, so nobody
    // waits on it for ever.
    if (!j->control.cancel()) j->control.finish_broken(kShutDownWhileRunning);
  }
  state_->cancel_jobs(ids);
  // Give the cancelled jobs a moment to end before their folders go.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!ids.empty() && std::chrono::steady_clock::now() < deadline) {
    auto states = state_->job_states();
    // Without states there is no telling when the jobs end, so the wait is given up.
    if (!states) break;
    std::erase_if(ids, [&](std::int64_t id) {
      auto it = states->find(id);
      return it == states->end() || is_finished_job_state(it->second);
    });
    if (!ids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::error_code ec;
  // Removed only after the wait, as a worker that is still ending could otherwise write into a
  // folder that is being deleted.
  fs::remove_all(state_->root, ec);
  if (ec) log::warning("Cannot remove the job folder {}: {}", state_->root.string(), ec.message());
  // With the state gone, enter() can start the runner afresh.
  state_.reset();
}

std::unique_ptr<ProcessPoolTaskRunner> make_task_runner(std::optional<int> max_workers, const fs::path& shared_folder,
                                                        std::optional<bool> use_engine) {
  // An explicit choice wins, even where Slurm is not found; otherwise both the switch and the
  // three commands are needed.
  if (use_engine.value_or(workflow_engine_available()))
    return std::make_unique<SlurmTaskRunner>(max_workers, shared_folder);
  return std::make_unique<ProcessPoolTaskRunner>(max_workers);
}

// ---- The worker side ---------------------------------------------------------------

int run_slurm_worker(const fs::path& job_folder) {
  // A reply that cannot be encoded or is too large becomes an error reply. Without any result file
  // the runner would take the job for crashed and fail its other tasks too.
  auto write_reply = [&](const Json& reply) {
    Bytes bytes;
    try {
      bytes = Json::to_cbor(reply);
      if (bytes.size() > MAX_TASK_BYTES) throw ValueError("Task result exceeds the size limit");
    } catch (const std::exception& e) {
      Json err = Json::object();
      err["error"] = {{"type", "ValueError"}, {"message", e.what()}, {"traceback", ""}};
      bytes = Json::to_cbor(err);
    }
    write_file_atomically(job_folder / SLURM_RESULT_FILE, bytes.data(), bytes.size());
  };
  try {
    struct stat st {};
    // lstat does not follow a link, so the path itself must be a directory and must belong to the
    // user the job runs as.
    if (::lstat(job_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
      throw OSError(fmt::format("{} is not a job folder of this user", job_folder.string()));
    char host[256] = {};
    ::gethostname(host, sizeof(host) - 1);
    const char* slurm_job = std::getenv("SLURM_JOB_ID");
    Json started = {{"pid", static_cast<std::int64_t>(::getpid())}, {"host", std::string(host)},
                    {"job", slurm_job ? std::string(slurm_job) : std::string()}};
    const std::string text = started.dump();
    // Written before the request is read, so the runner sees the task as running while it works.
    write_file_atomically(job_folder / SLURM_STARTED_FILE, text.data(), text.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "karvost worker: %s\n", e.what());
    return 1;
  }

  Json reply = Json::object();
  try {
    auto bytes = read_small_file(job_folder / SLURM_REQUEST_FILE, MAX_TASK_BYTES);
    if (!bytes) throw FileNotFoundError(fmt::format("No task request in {}", job_folder.string()));
    Json request = decode_json(*bytes, MAX_TASK_BYTES);
    TaskFunction fn = requested_task(request);
    const std::string name = request["task"].get<std::string>();
    const std::string shown =
        request.contains("name") && request["name"].is_string() ? request["name"].get<std::string>() : name;
    // Lives inside the try block, so an exception from the task passes through its destructor and
    // is logged as a failure before it becomes a reply.
    EngineScope marker("Task", shown);
    reply["ok"] = fn(request["args"]);
  } catch (const std::exception& e) {
    reply = error_reply(e);
  } catch (...) {
    reply = unknown_error_reply();
  }
  // The log goes out before the result, since the result tells the runner that this task is over.
  log::flush();
  try {
    write_reply(reply);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "karvost worker: cannot write the task result: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace karvost::workflow
