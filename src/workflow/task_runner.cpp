/*
 * Runs registered tasks in separate worker processes and hands their outcomes back through
 * futures. submit() queues a shared state and wakes one dispatcher thread, which picks or starts a
 * process, sends it the request as a CBOR frame over a socket pair and polls for the reply; the
 * worker role at the other end runs the function and answers on the same channel. Settling a state
 * wakes its own waiters, then those of wait() and wait_any(). Locks nest in the order pool, global
 * done mutex, task state, and new code must keep to it. The last part turns SIGINT and SIGTERM
 * into a stop event that can be polled.
 */
#include "workflow/task_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "foundation/logging.h"
#include "foundation/settings/system_info.h"
#include "workflow/process.h"
#include "workflow/slurm_runner.h"
#include "workflow/task_wire.h"

namespace karvost::workflow {

namespace {

// Task arguments and results may be larger than a queue item (a task grid,
// a settings tree), but not without bound.
constexpr std::size_t MAX_TASK_FRAME = 64u << 20;

// Function-local statics are built on first use, so a registration that runs during static
// initialisation still finds the mutex and the map ready.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
// The transparent comparator std::less<> lets find() take a string_view without building a
// std::string first.
std::map<std::string, TaskFunction, std::less<>>& registry() {
  static std::map<std::string, TaskFunction, std::less<>> r;
  return r;
}

// Every finished future notifies here, so that wait() over many futures
// needs no thread per future.
std::mutex g_done_mutex;
std::condition_variable g_done_cv;

// Call it after the future's phase is final and its own mutex is released: wait_until() holds
// g_done_mutex while it locks each state, so the opposite nesting could deadlock. The empty
// critical section makes a waiter either see the new phase in its check or be already asleep when
// the notification comes.
void notify_done() {
  { std::lock_guard lock(g_done_mutex); }
  g_done_cv.notify_all();
}

}  // namespace

TaskFailedError::TaskFailedError(std::string kind, const std::string& message, std::string traceback)
    : Error(message), kind_(std::move(kind)), traceback_(std::move(traceback)) {}

// ---- Registry ----------------------------------------------------------------

void register_task(std::string_view name, TaskFunction function) {
  std::lock_guard lock(registry_mutex());
  auto& r = registry();
  auto it = r.find(name);
  // Registering the same function again under its name is harmless; a different function under a
  // taken name is refused, since a request carries just the name to the worker.
  if (it != r.end()) {
    if (it->second != function) throw ValueError(fmt::format("Task '{}' is already registered", name));
    return;
  }
  r.emplace(std::string(name), function);
}

// Gives nullptr for an unknown name; submit() relies on that to refuse a task before it is queued.
TaskFunction find_task(std::string_view name) {
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : it->second;
}

// The names come out sorted, as the map keeps its keys in order.
std::vector<std::string> registered_task_names() {
  std::lock_guard lock(registry_mutex());
  std::vector<std::string> out;
  for (const auto& [k, v] : registry()) out.push_back(k);
  return out;
}

// ---- Futures -------------------------------------------------------------------

struct FutureState::Shared {
  // Finished and Cancelled are final: the finishing methods return early on them, so the first
  // outcome wins and a late one is dropped. Pending may go straight to Finished, for example when
  // no process could be started. Cancelled is reachable from Pending alone.
  enum class Phase { Pending, Running, Finished, Cancelled };
  // Guards the phase, pid, parameters and outcome. The two names are set before the state is
  // shared and not changed afterwards, so task_name() reads them without the lock, even from
  // result(), which already holds it.
  mutable std::mutex m;
  std::condition_variable cv;
  Phase phase = Phase::Pending;
  std::string task_name;
  std::string registry_name;
  Json parameters;
  std::int64_t pid = -1;
  // Outcome once Finished.
  Json value;
  bool failed = false;
  // Separates a lost worker process from an exception inside the task; result() throws a different
  // error type for each.
  bool broken = false;
  std::string error_kind;
  std::string error_message;
  std::string traceback;

  // The value is stored before the phase changes, under one lock, so whoever sees Finished also
  // sees the value. Both notifications come after the lock is released.
  void finish_ok(Json v) {
    {
      std::lock_guard lock(m);
      if (phase == Phase::Finished || phase == Phase::Cancelled) return;
      value = std::move(v);
      phase = Phase::Finished;
    }
    cv.notify_all();
    notify_done();
  }
  void finish_error(std::string kind, std::string message, std::string tb, bool pool_broken) {
    {
      std::lock_guard lock(m);
      if (phase == Phase::Finished || phase == Phase::Cancelled) return;
      failed = true;
      broken = pool_broken;
      error_kind = std::move(kind);
      error_message = std::move(message);
      traceback = std::move(tb);
      phase = Phase::Finished;
    }
    cv.notify_all();
    notify_done();
  }
  bool cancel() {
    {
      std::lock_guard lock(m);
      // A task that was handed to a process cannot be withdrawn; the caller learns this from the
      // false return.
      if (phase != Phase::Pending) return false;
      phase = Phase::Cancelled;
    }
    cv.notify_all();
    notify_done();
    return true;
  }
  Phase get_phase() const {
    std::lock_guard lock(m);
    return phase;
  }
};

using Phase = FutureState::Shared::Phase;

bool FutureState::is_final() const {
  auto p = s_->get_phase();
  return p == Phase::Finished || p == Phase::Cancelled;
}
// Phase and failure flag are read under one lock so that they belong together. A cancelled future
// is neither crashed nor completed.
bool FutureState::is_crashed() const {
  std::lock_guard lock(s_->m);
  return s_->phase == Phase::Finished && s_->failed;
}
bool FutureState::is_completed() const {
  std::lock_guard lock(s_->m);
  return s_->phase == Phase::Finished && !s_->failed;
}
// Pending here means not final, so it also holds while the task is running; use is_running() to
// tell the two apart.
bool FutureState::is_pending() const { return !is_final(); }
bool FutureState::is_running() const { return s_->get_phase() == Phase::Running; }
bool FutureState::is_cancelled() const { return s_->get_phase() == Phase::Cancelled; }

const std::string& TaskFuture::task_name() const {
  static const std::string unknown = "Unknown Task";
  return s_ && !s_->task_name.empty() ? s_->task_name : unknown;
}

FutureState TaskFuture::state() const {
  if (!s_) throw ValueError("empty task future");
  return FutureState(s_);
}

std::int64_t TaskFuture::pid() const {
  if (!s_) return -1;
  std::lock_guard lock(s_->m);
  return s_->pid;
}

// Blocks on this state's own condition, not the global one. A timeout leaves the task untouched,
// so the call can be repeated, and a negative timeout counts as zero. The value is returned as a
// copy, which lets several callers ask for the same result.
Json TaskFuture::result(std::optional<double> timeout) const {
  if (!s_) throw ValueError("empty task future");
  std::unique_lock lock(s_->m);
  auto done = [&] { return s_->phase == Phase::Finished || s_->phase == Phase::Cancelled; };
  if (timeout) {
    if (!s_->cv.wait_for(lock, std::chrono::duration<double>(std::max(0.0, *timeout)), done))
      throw TimeoutError(fmt::format("Task '{}' did not finish within {} s", task_name(), *timeout));
  } else {
    s_->cv.wait(lock, done);
  }
  if (s_->phase == Phase::Cancelled) throw CancelledError(fmt::format("Task '{}' was cancelled", task_name()));
  if (!s_->failed) return s_->value;
  if (s_->broken) throw BrokenProcessPoolError(s_->error_message);
  throw TaskFailedError(s_->error_kind, s_->error_message, s_->traceback);
}

namespace {

// Blocks until `done` holds or `timeout` seconds have passed (none: no
// limit); (finished, unfinished), each in input order.
std::pair<std::vector<TaskFuture>, std::vector<TaskFuture>> wait_until(const std::vector<TaskFuture>& futures,
                                                                       std::optional<double> timeout,
                                                                       const std::function<bool()>& done) {
  // The deadline is fixed once, so the repeated short waits do not add up beyond it. With a
  // timeout of 0 the condition is checked once and the loop ends.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout ? std::max(0.0, *timeout) : 0.0));
  // Held across each check of done() and released just while waiting, which pairs with the empty
  // lock in notify_done().
  std::unique_lock lock(g_done_mutex);
  while (!done()) {
    if (timeout) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      // A bounded slice: a future finished between the check and the
      // wait is seen at the next slice at the latest.
      g_done_cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    } else {
      g_done_cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  lock.unlock();
  std::pair<std::vector<TaskFuture>, std::vector<TaskFuture>> out;
  // Phases are read afresh here, so a future that finishes just after the deadline still lands in
  // the finished list. An empty future makes state() throw ValueError.
  for (const auto& f : futures) (f.state().is_final() ? out.first : out.second).push_back(f);
  return out;
}

bool is_final(const TaskFuture& f) { return f.state().is_final(); }

}  // namespace

std::pair<std::vector<TaskFuture>, std::vector<TaskFuture>> wait(const std::vector<TaskFuture>& futures,
                                                                 std::optional<double> timeout) {
  // For an empty list all_of is true, so the call returns at once.
  return wait_until(futures, timeout, [&] { return std::all_of(futures.begin(), futures.end(), is_final); });
}

std::pair<std::vector<TaskFuture>, std::vector<TaskFuture>> wait_any(const std::vector<TaskFuture>& futures,
                                                                     std::optional<double> timeout) {
  // any_of is false for an empty list; without the explicit test a call with no futures and no
  // timeout would never return.
  return wait_until(futures, timeout,
                    [&] { return futures.empty() || std::any_of(futures.begin(), futures.end(), is_final); });
}

// ---- Futures settled by an outside engine's runner ------------------------------

const char* const BROKEN_POOL_MESSAGE =
    "A process in the process pool was terminated abruptly while the future was running or pending.";

// Builds a state that no pool knows: an outside runner keeps the control to settle it and gives
// callers the future, both sharing one state.
FutureControl FutureControl::create(std::string registry_name, std::string task_name) {
  FutureControl c;
  c.s_ = std::make_shared<FutureState::Shared>();
  c.s_->registry_name = std::move(registry_name);
  c.s_->task_name = std::move(task_name);
  return c;
}

TaskFuture FutureControl::future() const {
  TaskFuture f;
  f.s_ = s_;
  return f;
}

// False means the task was cancelled or already settled, so the runner should not treat it as
// running. The global condition is not notified, since wait() and wait_any() look for final
// phases.
bool FutureControl::start(std::int64_t pid) {
  {
    std::lock_guard lock(s_->m);
    if (s_->phase != Phase::Pending) return false;
    s_->phase = Phase::Running;
    s_->pid = pid;
  }
  s_->cv.notify_all();
  return true;
}

void FutureControl::set_pid(std::int64_t pid) {
  std::lock_guard lock(s_->m);
  s_->pid = pid;
}

void FutureControl::finish_ok(Json value) { s_->finish_ok(std::move(value)); }

void FutureControl::finish_error(std::string kind, std::string message, std::string traceback) {
  s_->finish_error(std::move(kind), std::move(message), std::move(traceback), false);
}

// Sets the broken flag, so result() throws BrokenProcessPoolError instead of TaskFailedError.
void FutureControl::finish_broken(std::string message) {
  s_->finish_error("BrokenProcessPool", std::move(message), {}, true);
}

bool FutureControl::cancel() { return s_->cancel(); }

bool FutureControl::is_final() const {
  auto p = s_->get_phase();
  return p == Phase::Finished || p == Phase::Cancelled;
}

bool FutureControl::is_running() const { return s_->get_phase() == Phase::Running; }

// ---- The pool ----------------------------------------------------------------------

namespace {

const char* const kBrokenMessage = BROKEN_POOL_MESSAGE;

// A plain record that owns nothing by itself: copies share the same descriptor and process, so
// just one of them may close and reap. fd is -1 once closed, pid is -1 once reaped, and current is
// set while a task is out at this process.
struct WorkerProcess {
  std::int64_t pid = -1;
  int fd = -1;
  std::shared_ptr<FutureState::Shared> current;
};

// Worker processes started ahead of any pool (prestart_pool_workers), for
// the next pool of this process to take as its first processes. Workers
// nobody takes end when this process ends: their channels close.
struct PrestartedWorkers {
  std::mutex m;
  std::deque<WorkerProcess> waiting;

  ~PrestartedWorkers() {
    for (auto& w : waiting) end(w);
  }

  // Closes the channel first, which a worker takes as its signal to end, then sends SIGTERM and,
  // after a second without an exit, SIGKILL. The last wait collects the process. A worker that
  // ignores everything but SIGKILL can thus hold the caller for over a second.
  static void end(WorkerProcess& w) {
    if (w.fd >= 0) ::close(w.fd);
    w.fd = -1;
    if (w.pid > 0 && process_alive(w.pid)) {
      ::kill(static_cast<pid_t>(w.pid), SIGTERM);
      if (!wait_for_exit(w.pid, 1.0)) ::kill(static_cast<pid_t>(w.pid), SIGKILL);
    }
    if (w.pid > 0) wait_for_exit(w.pid, 1.0);
    w.pid = -1;
  }
};

PrestartedWorkers& prestarted_workers() {
  static PrestartedWorkers w;
  return w;
}

// A prestarted process that is still alive, if there is one; dead ones are
// reaped on the way.
std::optional<WorkerProcess> take_prestarted_worker() {
  auto& all = prestarted_workers();
  std::lock_guard lock(all.m);
  // A returned worker leaves the queue, so its channel and process now belong to the caller. The
  // dispatcher calls this with its pool's mutex held; code that holds all.m must therefore not
  // lock a pool.
  while (!all.waiting.empty()) {
    WorkerProcess w = all.waiting.front();
    all.waiting.pop_front();
    if (process_alive(w.pid)) return w;
    PrestartedWorkers::end(w);
  }
  return std::nullopt;
}

}  // namespace

void discard_prestarted_pool_workers() {
  auto& all = prestarted_workers();
  std::lock_guard lock(all.m);
  for (auto& w : all.waiting) PrestartedWorkers::end(w);
  all.waiting.clear();
}

std::vector<std::int64_t> prestart_pool_workers(int n) {
  auto& all = prestarted_workers();
  std::lock_guard lock(all.m);
  // n is the number that should be waiting in total, not the number to add: with 2 waiting, n = 5
  // starts 3 more and n = 2 starts none. A failed start ends the loop early, so fewer may be
  // returned.
  while (static_cast<int>(all.waiting.size()) < n) {
    int pair[2];
    // Close-on-exec keeps these ends out of other child processes. An inherited copy would hold
    // the channel open, and neither side would see end of file when the other is gone. For the
    // same reason the parent closes pair[1] after the start.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) break;  // the pool starts its own
    try {
      const std::int64_t pid = spawn_role_process(ROLE_POOL_WORKER, pair[1]);
      all.waiting.push_back(WorkerProcess{pid, pair[0], nullptr});
    } catch (const std::exception& e) {
      log::debug("No worker process started ahead: {}", e.what());
      ::close(pair[0]);
      ::close(pair[1]);
      break;
    }
    ::close(pair[1]);
  }
  std::vector<std::int64_t> pids;
  for (const auto& w : all.waiting) pids.push_back(w.pid);
  return pids;
}

struct ProcessPoolTaskRunner::Pool {
  int max_workers = 1;
  // Guards pending, workers, broken and stopping. Only the dispatcher thread changes the workers
  // list; other threads read it under this lock.
  std::mutex m;
  std::deque<std::shared_ptr<FutureState::Shared>> pending;
  std::vector<WorkerProcess> workers;
  bool broken = false;
  bool stopping = false;
  // A pipe that interrupts the dispatcher's poll() when a task is queued or the pool stops.
  int wake[2] = {-1, -1};
  std::thread dispatcher;

  // The byte's value means nothing. The pipe does not block, and a write refused because it is
  // full loses nothing: the unread bytes already wake the dispatcher.
  void wake_up() {
    const char c = 'w';
    [[maybe_unused]] auto n = ::write(wake[1], &c, 1);
  }

  // Hands queued tasks to idle processes, starting processes while the
  // limit allows. Called with `m` held.
  void dispatch_locked() {
    while (!pending.empty() && !broken && !stopping) {
      WorkerProcess* idle = nullptr;
      for (auto& w : workers)
        if (!w.current) {
          idle = &w;
          break;
        }
      if (!idle) {
        // The task stays at the front of the queue until a reply frees a process. With max_workers
        // = 2 and three tasks, two go out; when one is answered, handle_reply() clears that
        // worker's current and the next pass of run() sends the third.
        if (static_cast<int>(workers.size()) >= max_workers) return;
        // Takes a process started ahead if one is alive, which saves the start-up time; it counts
        // toward max_workers like any other.
        if (auto warm = take_prestarted_worker()) {
          workers.push_back(*warm);
          idle = &workers.back();
        }
      }
      if (!idle) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
          // No process can be started, so the whole queue fails with this error. Tasks already
          // running keep their workers, and the pool is not marked broken.
          fail_pending_locked("OSError", fmt::format("Cannot create a worker channel: {}", std::strerror(errno)));
          return;
        }
        std::int64_t pid = -1;
        try {
          pid = spawn_role_process(ROLE_POOL_WORKER, pair[1]);
        } catch (const std::exception& e) {
          ::close(pair[0]);
          ::close(pair[1]);
          fail_pending_locked("OSError", e.what());
          return;
        }
        ::close(pair[1]);
        workers.push_back(WorkerProcess{pid, pair[0], nullptr});
        // The pointer is valid until the next push_back, which may move the vector's elements; it
        // is used just for the rest of this pass.
        idle = &workers.back();
      }
      auto task = pending.front();
      pending.pop_front();
      Json frame = Json::object();
      {
        // Checking for Pending and moving to Running happen under one lock, so cancel() either
        // comes first and the task is skipped, or comes later and returns false. After a skip, a
        // process started for the task stays idle for the next one.
        std::lock_guard lock(task->m);
        if (task->phase != Phase::Pending) continue;  // cancelled meanwhile
        frame["task"] = task->registry_name;
        frame["name"] = task->task_name;
        // The arguments are moved out, not copied, as a task is sent once and they may be large.
        frame["args"] = std::move(task->parameters);
        task->parameters = nullptr;
        task->phase = Phase::Running;
        task->pid = idle->pid;
      }
      idle->current = task;
      Bytes bytes;
      try {
        bytes = Json::to_cbor(frame);
      } catch (const std::exception& e) {
        // Nothing was sent, so the worker is still free: clearing current makes it available
        // again, and just this task fails.
        idle->current.reset();
        task->finish_error("ValueError", fmt::format("Task arguments cannot be encoded: {}", e.what()), {}, false);
        continue;
      }
      if (bytes.size() > MAX_TASK_FRAME) {
        idle->current.reset();
        task->finish_error("ValueError", "Task arguments exceed the size limit", {}, false);
        continue;
      }
      // A failed write means the process is gone; the poll loop sees its
      // end of file and breaks the pool.
      write_frame(idle->fd, bytes.data(), bytes.size());
    }
  }

  // These tasks never reached a process, so they end with an ordinary task error and not as a
  // broken pool.
  void fail_pending_locked(const std::string& kind, const std::string& message) {
    for (auto& t : pending) t->finish_error(kind, message, {}, false);
    pending.clear();
  }

  // A process ended without a result: every unfinished future fails and
  // the pool takes no more work; the other processes are stopped.
  void break_pool_locked() {
    broken = true;
    for (auto& t : pending) t->finish_error("BrokenProcessPool", kBrokenMessage, {}, true);
    pending.clear();
    for (auto& w : workers)
      if (w.current) {
        w.current->finish_error("BrokenProcessPool", kBrokenMessage, {}, true);
        w.current.reset();
      }
    for (auto& w : workers)
      if (w.pid > 0 && process_alive(w.pid)) ::kill(static_cast<pid_t>(w.pid), SIGTERM);
  }

  // Frees the worker before the future is settled. A reply holds either "ok" with the value or an
  // error description; anything else fails this one task with ValueError and leaves the pool
  // usable, since the frame itself was read whole.
  void handle_reply(WorkerProcess& w, const std::vector<std::uint8_t>& bytes) {
    auto task = std::move(w.current);
    w.current.reset();
    if (!task) return;
    try {
      Json reply = decode_json(bytes, MAX_TASK_FRAME);
      if (reply.is_object() && reply.contains("ok")) {
        task->finish_ok(std::move(reply["ok"]));
        return;
      }
      if (auto error = reply_error(reply)) {
        task->finish_error(error->type, error->message, error->traceback, false);
        return;
      }
      task->finish_error("ValueError", "Malformed reply from a worker process", {}, false);
    } catch (const std::exception& e) {
      task->finish_error("ValueError", fmt::format("Malformed reply from a worker process: {}", e.what()), {}, false);
    }
  }

  // The dispatcher's loop: hand out work, sleep in poll() without the lock, then handle what
  // arrived. stopping is checked after each locking, so once exit() has set it this thread changes
  // no worker again.
  void run() {
    while (true) {
      std::vector<pollfd> fds;
      {
        std::lock_guard lock(m);
        if (stopping) return;
        dispatch_locked();
        fds.push_back(pollfd{wake[0], POLLIN, 0});
        for (auto& w : workers)
          if (w.fd >= 0) fds.push_back(pollfd{w.fd, POLLIN, 0});
      }
      // The one-second limit brings the loop round even without events, so that ended processes
      // are still collected. After EINTR the revents fields are still zero from their setup, and
      // the pass does nothing with the workers.
      int r = ::poll(fds.data(), fds.size(), 1000);
      if (r < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN) {
        char buf[64];
        // Takes up to 64 wake-ups in one go; if more are left, the next poll() returns at once.
        [[maybe_unused]] auto n = ::read(wake[0], buf, sizeof(buf));
      }
      std::lock_guard lock(m);
      if (stopping) return;
      // Entry 0 is the wake-up pipe. Workers with a closed channel were left out of fds, so
      // positions do not match the workers list and each worker is found by its descriptor.
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        auto it = std::find_if(workers.begin(), workers.end(), [&](const WorkerProcess& w) { return w.fd == fds[i].fd; });
        if (it == workers.end()) continue;
        std::optional<std::vector<std::uint8_t>> frame;
        bool gone = false;
        try {
          frame = read_frame(it->fd, MAX_TASK_FRAME);
          // End of file and a damaged frame are treated alike: the channel can no longer be used,
          // so the process counts as lost.
          gone = !frame;
        } catch (const std::exception&) {
          gone = true;
        }
        if (gone) {
          ::close(it->fd);
          it->fd = -1;
          // Breaking the pool ends the other workers too, whose channels then close one after
          // another; those later closings need just the cleanup.
          if (!broken) break_pool_locked();
          continue;
        }
        handle_reply(*it, *frame);
      }
      // Reap processes that ended after the pool broke.
      for (auto& w : workers)
        if (w.fd < 0 && w.pid > 0 && wait_for_exit(w.pid, 0.0)) w.pid = -1;
    }
  }
};

ProcessPoolTaskRunner::ProcessPoolTaskRunner(std::optional<int> max_workers) : max_workers_(max_workers) {}

// Inside a destructor this call resolves to this class's exit(), not to an override, so a derived
// runner must clean up its own part in its own destructor.
ProcessPoolTaskRunner::~ProcessPoolTaskRunner() { exit(); }

ProcessPoolTaskRunner& ProcessPoolTaskRunner::enter() {
  // Entering twice keeps the existing pool.
  if (pool_) return *this;
  auto pool = std::make_unique<Pool>();
  // Without a configured limit there is one process per logical CPU, or a single one when the
  // count is unknown. Processes are not started here but as tasks need them.
  int n = max_workers_.value_or(foundation::logical_cpu_count().value_or(1));
  if (n < 1) throw ValueError("max_workers must be greater than 0");
  pool->max_workers = n;
  if (::pipe2(pool->wake, O_CLOEXEC | O_NONBLOCK) != 0)
    throw OSError(fmt::format("Cannot create the pool's wake-up pipe: {}", std::strerror(errno)));
  // The thread keeps a raw pointer: moving the unique_ptr into pool_ leaves the Pool at the same
  // address, and exit() joins the thread before destroying it.
  Pool* raw = pool.get();
  pool->dispatcher = std::thread([raw] { raw->run(); });
  pool_ = std::move(pool);
  return *this;
}

bool ProcessPoolTaskRunner::in_scope() const { return static_cast<bool>(pool_); }

bool ProcessPoolTaskRunner::broken() const {
  if (!pool_) return false;
  std::lock_guard lock(pool_->m);
  return pool_->broken;
}

std::vector<std::int64_t> ProcessPoolTaskRunner::worker_pids() const {
  std::vector<std::int64_t> out;
  if (!pool_) return out;
  std::lock_guard lock(pool_->m);
  for (const auto& w : pool_->workers)
    if (w.pid > 0 && process_alive(w.pid)) out.push_back(w.pid);
  return out;
}

TaskFuture ProcessPoolTaskRunner::submit(std::string_view task, Json parameters, std::optional<std::string> task_name) {
  if (!pool_) throw RuntimeError("ProcessPoolTaskRunner must be used as a context manager");
  // Checks name and argument shape in the caller's process, so such mistakes throw here instead of
  // coming back through the future.
  if (!find_task(task)) throw ValueError(fmt::format("Unknown task '{}': only registered tasks can run", task));
  if (!parameters.is_object()) throw TypeError("Task parameters must be a mapping of argument names to values");
  auto s = std::make_shared<FutureState::Shared>();
  s->registry_name = std::string(task);
  s->task_name = task_name ? *task_name : std::string(task);
  s->parameters = std::move(parameters);
  {
    std::lock_guard lock(pool_->m);
    if (pool_->stopping) throw RuntimeError("cannot schedule new futures after shutdown");
    if (pool_->broken)
      throw BrokenProcessPoolError("A child process terminated abruptly, the process pool is not usable anymore");
    // stopping and broken are checked under the same lock as this push, so no task can slip into a
    // queue that was already cleared and wait forever.
    pool_->pending.push_back(s);
  }
  pool_->wake_up();
  TaskFuture f;
  f.s_ = std::move(s);
  return f;
}

// Queued tasks end as cancelled, running ones as broken, and pool_ is reset, so a second call does
// nothing and enter() may start afresh.
void ProcessPoolTaskRunner::exit() {
  if (!pool_) return;
  std::vector<WorkerProcess> workers;
  {
    std::lock_guard lock(pool_->m);
    pool_->stopping = true;
    for (auto& t : pool_->pending) t->cancel();
    pool_->pending.clear();
    // This copy stays accurate: with stopping set, the dispatcher returns as soon as it next gets
    // the lock.
    workers = pool_->workers;
  }
  pool_->wake_up();
  // The join comes before the channels are closed, so no descriptor is closed while poll() still
  // watches it.
  if (pool_->dispatcher.joinable()) pool_->dispatcher.join();

  // Idle processes end on the end of file of their channel; all of them
  // are also asked to end, then killed when they ignore it.
  for (auto& w : workers)
    if (w.fd >= 0) ::close(w.fd);
  std::vector<std::int64_t> alive;
  for (auto& w : workers)
    if (w.pid > 0 && process_alive(w.pid)) {
      ::kill(static_cast<pid_t>(w.pid), SIGTERM);
      alive.push_back(w.pid);
    } else if (w.pid > 0) {
      wait_for_exit(w.pid, 0.0);
    }
  // The time is shared by all processes, not given to each: with 1.0 s, if the first takes 0.7 s
  // to end, the second has about 0.3 s. With no time left each is still checked once. Those that
  // remain stay in alive for the next step.
  auto wait_all = [&](double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::int64_t> left;
    for (auto pid : alive) {
      double rest = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
      if (!wait_for_exit(pid, std::max(0.0, rest))) left.push_back(pid);
    }
    alive = std::move(left);
  };
  wait_all(1.0);
  for (auto pid : alive) ::kill(static_cast<pid_t>(pid), SIGKILL);
  wait_all(1.0);

  // Settled last, when the processes have had their time to end. A future that is already final
  // ignores the call.
  for (auto& w : workers)
    if (w.current)
      w.current->finish_error("BrokenProcessPool", "The task runner was shut down while the task was running", {},
                              true);
  ::close(pool_->wake[0]);
  ::close(pool_->wake[1]);
  pool_.reset();
}

// ---- The worker side -----------------------------------------------------------

int run_pool_worker_role(int fd) {
  // A worker that Slurm started has no channel from its starter: its task
  // waits in the job folder the job's environment names. The setting goes
  // at once, so that no process the task starts takes it for its own.
  if (const char* folder = std::getenv(SLURM_JOB_FOLDER_VARIABLE); folder && *folder) {
    // Copied before unsetenv(), since the pointer from getenv() may not outlive the change to the
    // environment.
    const std::string job_folder = folder;
    ::unsetenv(SLURM_JOB_FOLDER_VARIABLE);
    return run_slurm_worker(job_folder);
  }
  struct stat st {};
  // The channel must be a socket: the watcher below depends on POLLRDHUP, which reports that the
  // peer closed a stream socket.
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    std::fprintf(stderr, "karvost: a pool worker needs its channel or a job folder\n");
    return 2;
  }
  // The pool's end of the channel closing means the coordinator is gone or
  // has dropped this process: end at once, even in the middle of a task,
  // as a terminate signal ends it (so that a set of result files being put
  // in place is put in place whole first, see foundation::StagedFiles).
  std::thread([fd] {
    while (true) {
      // POLLIN is left out on purpose: incoming requests are for the main loop, and asking for
      // them here would make this thread spin while one is unread.
      pollfd p{fd, POLLRDHUP, 0};
      int r = ::poll(&p, 1, -1);
      if ((r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) || (r < 0 && errno != EINTR)) {
        ::kill(::getpid(), SIGTERM);
        return;
      }
    }
  }).detach();

  // One request at a time, each answered by exactly one frame, which is what lets the pool treat a
  // reply as belonging to the worker's current task. End of file between frames gives status 0, a
  // read or write failure 1.
  while (true) {
    std::optional<std::vector<std::uint8_t>> frame;
    try {
      frame = read_frame(fd, MAX_TASK_FRAME);
    } catch (const std::exception&) {
      return 1;
    }
    if (!frame) return 0;
    Json reply = Json::object();
    // Whatever the task throws becomes an error reply, and the process stays ready for the next
    // request. Ending here instead would break the whole pool.
    try {
      Json request = decode_json(*frame, MAX_TASK_FRAME);
      TaskFunction fn = requested_task(request);
      reply["ok"] = fn(request["args"]);
    } catch (const std::exception& e) {
      reply = error_reply(e);
    } catch (...) {
      reply = unknown_error_reply();
    }
    Bytes bytes;
    try {
      bytes = Json::to_cbor(reply);
      // The size is checked on this side because the pool reads no frame above the limit and would
      // take a larger one for a lost process. The short error reply sent instead fails just this
      // task.
      if (bytes.size() > MAX_TASK_FRAME) throw ValueError("Task result exceeds the size limit");
    } catch (const std::exception& e) {
      Json err = Json::object();
      err["error"] = {{"type", "ValueError"}, {"message", e.what()}, {"traceback", ""}};
      bytes = Json::to_cbor(err);
    }
    // Log output is flushed before the reply goes out, as the pool may stop this process as soon
    // as it has the result.
    log::flush();
    if (!write_frame(fd, bytes.data(), bytes.size())) return 1;
  }
}

// ---- Stop event and signals -------------------------------------------------

void StopEvent::set() noexcept { flag_.store(true); }
void StopEvent::clear() noexcept { flag_.store(false); }
bool StopEvent::is_set() const noexcept { return flag_.load(); }

// Polls the flag every 5 ms instead of sleeping on a condition variable, because set() is called
// from a signal handler, where notifying one is not allowed. A timeout of zero or less checks the
// flag once.
bool StopEvent::wait(double timeout) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (!is_set()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

namespace {
// A signal handler may use an atomic only if it needs no lock; the build stops on a platform where
// atomic<bool> does.
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<StopEvent*> g_signal_event{nullptr};
std::atomic<int> g_signal_pipe{-1};

// Does just what a signal handler may do: atomic loads and stores and write(). Logging is left to
// the watcher thread, which gets the signal number as one byte, for example 2 for SIGINT. errno is
// restored so that the interrupted code does not see the one from write().
extern "C" void route_signal(int signo) {
  int saved = errno;
  if (auto* e = g_signal_event.load()) e->set();
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(signo);
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  errno = saved;
}
}  // namespace

// Keeps what was installed before, so that routes can be nested; they must end in reverse order of
// their creation. Holding the shared_ptr keeps the event alive while the handler has its raw
// pointer.
struct SignalRoute::State {
  std::shared_ptr<StopEvent> event;
  StopEvent* previous_event = nullptr;
  int previous_pipe = -1;
  int pipe_fds[2] = {-1, -1};
  struct sigaction old_int {};
  struct sigaction old_term {};
  std::thread watcher;
};

SignalRoute::SignalRoute(std::shared_ptr<StopEvent> event) : state_(std::make_unique<State>()) {
  state_->event = std::move(event);
  if (::pipe2(state_->pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
    throw OSError(fmt::format("Cannot create the signal pipe: {}", std::strerror(errno)));
  // The read end blocks; the handler's write end must never block.
  ::fcntl(state_->pipe_fds[0], F_SETFL, 0);
  // Event and pipe are in place before the handlers are installed, so the first signal already
  // finds both.
  state_->previous_event = g_signal_event.exchange(state_->event.get());
  state_->previous_pipe = g_signal_pipe.exchange(state_->pipe_fds[1]);
  struct sigaction sa {};
  sa.sa_handler = route_signal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets many interrupted system calls go on by themselves, so code elsewhere sees
  // fewer EINTR failures.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &state_->old_int);
  ::sigaction(SIGTERM, &sa, &state_->old_term);
  int read_fd = state_->pipe_fds[0];
  state_->watcher = std::thread([read_fd] {
    unsigned char b;
    while (true) {
      ssize_t n = ::read(read_fd, &b, 1);
      if (n == 1) {
        if (b == 0) return;  // the guard ends
        log::warning("Received signal {}, initiating graceful shutdown...", static_cast<int>(b));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  });
}

SignalRoute::~SignalRoute() {
  ::sigaction(SIGINT, &state_->old_int, nullptr);
  ::sigaction(SIGTERM, &state_->old_term, nullptr);
  // The old handlers are back by now. If one belongs to an outer route it is the same function,
  // and these two stores point it at that route's pipe and event again. Until then it may still
  // write to this pipe, which is why the pipe is closed last.
  g_signal_pipe.store(state_->previous_pipe);
  g_signal_event.store(state_->previous_event);
  // No signal has the number 0, so this byte cannot be mistaken for one. Bytes already in the pipe
  // are read first, so signals received before the end are still logged.
  const unsigned char stop = 0;
  [[maybe_unused]] auto n = ::write(state_->pipe_fds[1], &stop, 1);
  if (state_->watcher.joinable()) state_->watcher.join();
  ::close(state_->pipe_fds[0]);
  ::close(state_->pipe_fds[1]);
}

}  // namespace karvost::workflow
