#pragma once
// The built-in task runner: a pool of worker processes (this executable
// started again in its worker role), futures for the submitted tasks, and
// `wait` over several futures; also the stop event and the signal routing
// of the coordinator.
//
// A task is a function registered under a fixed name before main() runs
// (TaskRegistration at namespace scope). Its arguments and its return value
// are JSON trees: a task receives its own copy of every argument, queue
// handles included (their to_json form). The worker process looks the name
// up in the same registry of its own image and runs only registered names.
//
// A task that throws ends its future with that exception (its kind name and
// message travel back; result() raises TaskFailedError). A worker process
// that dies without a result (killed, out of memory) breaks the pool: every
// unfinished future fails with BrokenProcessPoolError, later submissions
// throw it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "workflow/messages.h"

namespace karvost::workflow {

// result() waited longer than its time-out.
KARVOST_ERROR_KIND(TimeoutError, OSError)
// A worker process of the pool ended without finishing its task.
KARVOST_ERROR_KIND(BrokenProcessPoolError, RuntimeError)
// The future was cancelled before its task started.
KARVOST_ERROR_KIND(CancelledError, Error)

// The exception with which a task ended in its worker: kind() is the kind
// name the worker reported ("ValueError", ...), what() its message.
class TaskFailedError : public Error {
 public:
  TaskFailedError(std::string kind, const std::string& message, std::string traceback = {});
  const char* kind() const noexcept override { return kind_.c_str(); }
  const std::string& traceback() const noexcept { return traceback_; }

 private:
  std::string kind_;
  std::string traceback_;
};

// ---- Task registry -------------------------------------------------------

using TaskArgs = Json;
using TaskFunction = Json (*)(const TaskArgs& args);

// Registers a task under `name` (once; a second registration of the same
// name with another function is a logic error and throws ValueError).
void register_task(std::string_view name, TaskFunction function);
// The registered function, or nullptr.
TaskFunction find_task(std::string_view name);
std::vector<std::string> registered_task_names();

// At namespace scope: `const TaskRegistration reg{"convert_to_vyx", &convert_to_vyx_task};`
struct TaskRegistration {
  TaskRegistration(std::string_view name, TaskFunction function) { register_task(name, function); }
};

// ---- Futures -------------------------------------------------------------

class TaskFuture;
class FutureControl;

// The state of one future, as the coordinator asks it.
class FutureState {
 public:
  bool is_final() const;      // finished or cancelled
  bool is_crashed() const;    // finished with an exception (not cancelled)
  bool is_completed() const;  // finished without an exception
  bool is_pending() const;    // not finished
  bool is_running() const;    // running now
  bool is_cancelled() const;

  struct Shared;  // the state behind a future (task_runner.cpp)

 private:
  friend class TaskFuture;
  explicit FutureState(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

class TaskFuture {
 public:
  TaskFuture() = default;

  // The task name given to submit, else the registered name; "Unknown Task"
  // when neither is known.
  const std::string& task_name() const;
  FutureState state() const;
  // Waits up to `timeout` seconds (none: without limit); the task's return
  // value, or the exception it ended with (TaskFailedError,
  // BrokenProcessPoolError, CancelledError), or TimeoutError.
  Json result(std::optional<double> timeout = std::nullopt) const;
  // The worker process running the task (-1 when not started).
  std::int64_t pid() const;
  bool valid() const { return static_cast<bool>(s_); }
  bool operator==(const TaskFuture& o) const { return s_ == o.s_; }

 private:
  friend class ProcessPoolTaskRunner;
  friend class FutureControl;
  friend std::pair<std::vector<TaskFuture>, std::vector<TaskFuture>> wait(
      const std::vector<TaskFuture>&, std::optional<double>);
  std::shared_ptr<FutureState::Shared> s_;
};

// Blocks until every future is finished or `timeout` seconds have passed
// (none: no limit); (finished, unfinished), each in input order.
std::pair<std::vector<TaskFuture>, std::vector<TaskFuture>> wait(
    const std::vector<TaskFuture>& futures, std::optional<double> timeout = std::nullopt);
// The same, but returns as soon as one future is finished (at once when
// one already is, or when there is none), or when `timeout` seconds have
// passed.
std::pair<std::vector<TaskFuture>, std::vector<TaskFuture>> wait_any(
    const std::vector<TaskFuture>& futures, std::optional<double> timeout = std::nullopt);

// The settling side of one future, for the runners of outside engines
// (the Slurm runner): creates a pending future and moves it through its
// states. Every transition after the first final one is ignored, as in the
// built-in pool.
class FutureControl {
 public:
  FutureControl() = default;
  // A pending future for the registered task `registry_name`, shown as
  // `task_name`.
  static FutureControl create(std::string registry_name, std::string task_name);

  TaskFuture future() const;
  bool valid() const { return static_cast<bool>(s_); }
  // Pending -> running, with the process (or job) running it; false when
  // the future is no longer pending.
  bool start(std::int64_t pid);
  // Records the process running the task (once it is known).
  void set_pid(std::int64_t pid);
  void finish_ok(Json value);
  // Ends with the task's own exception (TaskFailedError on result()).
  void finish_error(std::string kind, std::string message, std::string traceback = {});
  // Ends with BrokenProcessPoolError `message`.
  void finish_broken(std::string message);
  // Pending -> cancelled; false when it has started or ended.
  bool cancel();
  bool is_final() const;
  bool is_running() const;

 private:
  std::shared_ptr<FutureState::Shared> s_;
};

// The message of a future that failed because a worker process (or job)
// of its runner ended without a result.
extern const char* const BROKEN_POOL_MESSAGE;

// Starts pool worker processes now, up to `n` waiting at once, for the next
// pool of this process to take as its first processes, so that their
// start-up (this executable loading its libraries) overlaps what the caller
// does meanwhile. Processes no pool takes end when this process ends.
// Returns the process ids of the waiting ones; fewer than `n` (even none)
// is not an error: the pool then starts its own.
std::vector<std::int64_t> prestart_pool_workers(int n);
// Ends the prestarted processes that no pool took.
void discard_prestarted_pool_workers();

// ---- Runner ----------------------------------------------------------------

// Enter/exit bracket the pool; ScopedRunner does both. Without a pool,
// submit throws RuntimeError "ProcessPoolTaskRunner must be used as a
// context manager".
//
// The runner of an outside workflow engine (SlurmTaskRunner) takes this
// one's place by overriding the operations below, so that every caller
// holds a ProcessPoolTaskRunner& whichever engine runs the tasks.
class ProcessPoolTaskRunner {
 public:
  // `max_workers` none: the number of logical CPUs.
  explicit ProcessPoolTaskRunner(std::optional<int> max_workers = std::nullopt);
  virtual ~ProcessPoolTaskRunner();
  ProcessPoolTaskRunner(const ProcessPoolTaskRunner&) = delete;
  ProcessPoolTaskRunner& operator=(const ProcessPoolTaskRunner&) = delete;

  // Creates the pool (processes start as tasks need them, at most
  // max_workers). Returns *this.
  virtual ProcessPoolTaskRunner& enter();
  // Shuts the pool down without waiting: tasks not yet started are
  // cancelled; every process still alive is terminated, given 1 s, then
  // killed and given 1 s more. Idempotent.
  virtual void exit();
  virtual bool in_scope() const;

  // Queues the registered task `task` with `parameters` (a mapping of its
  // argument names to values); tasks start in submission order.
  virtual TaskFuture submit(std::string_view task, Json parameters,
                            std::optional<std::string> task_name = std::nullopt);

  std::optional<int> max_workers() const { return max_workers_; }
  // Process ids of the pool's live worker processes.
  virtual std::vector<std::int64_t> worker_pids() const;
  virtual bool broken() const;
  // "process pool", or the outside engine's name ("slurm").
  virtual std::string_view engine_name() const { return "process pool"; }

 private:
  struct Pool;
  std::optional<int> max_workers_;
  std::unique_ptr<Pool> pool_;
};

// RAII scope over a runner: enter() now, exit() at the end (also when an
// exception passes).
class ScopedRunner {
 public:
  explicit ScopedRunner(ProcessPoolTaskRunner& runner) : runner_(runner) { runner_.enter(); }
  ~ScopedRunner() { runner_.exit(); }
  ScopedRunner(const ScopedRunner&) = delete;
  ScopedRunner& operator=(const ScopedRunner&) = delete;
  ProcessPoolTaskRunner& runner() { return runner_; }

 private:
  ProcessPoolTaskRunner& runner_;
};

// ---- Stop event and signals ---------------------------------------------

// A flag that ends the coordinator's loop. Setting it is async-signal-safe;
// wait() wakes within a few milliseconds of a set() from a signal handler.
class StopEvent {
 public:
  void set() noexcept;
  void clear() noexcept;
  bool is_set() const noexcept;
  // True when set within `timeout` seconds.
  bool wait(double timeout) const;

 private:
  std::atomic<bool> flag_{false};
};

// Routes SIGINT and SIGTERM to `event` until the returned guard goes: the
// handler sets the event, and the guard's owner logs WARNING "Received
// signal {}, initiating graceful shutdown..." from a watcher thread (a
// signal handler must not log). The previous handlers come back with the
// guard.
class SignalRoute {
 public:
  explicit SignalRoute(std::shared_ptr<StopEvent> event);
  ~SignalRoute();
  SignalRoute(const SignalRoute&) = delete;
  SignalRoute& operator=(const SignalRoute&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The pool worker role's body: runs tasks received on `fd` one after the
// other until the connection closes. Returns the exit status.
int run_pool_worker_role(int fd);

}  // namespace karvost::workflow
