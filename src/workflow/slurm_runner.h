#pragma once
// The outside workflow engine on a Slurm cluster: a runner with the same
// surface as the built-in process pool that submits every task as a Slurm
// job, and the choice between the two.
//
// A job runs this executable in its pool-worker role against a job folder
// inside the analysis's shared output folder (reachable from every node):
// the runner writes the task request there (mode 0600, in a folder of mode
// 0700), the worker writes a start marker and, at its end, the task's
// result. Queue handles in the task's arguments reach the manager over TCP
// (Broker::start with a TCP address). Nothing of the request reaches a
// command line or a shell: sbatch, squeue and scancel are started directly
// with argument arrays, and the job script only runs its own arguments.
//
// States follow the built-in pool: a task waits in the runner until fewer
// than max_workers jobs are out; it is running once Slurm starts its job;
// its future ends with the result, or with the task's exception, or, when
// the job ends without a result (killed, cancelled from outside, out of
// memory, node failure), with BrokenProcessPoolError, which breaks the
// runner as a dead worker process breaks the pool. exit() cancels (scancel)
// every job still out.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors.h"
#include "workflow/task_runner.h"

namespace karvost::workflow {

// A Slurm command could not be run or refused its request.
KARVOST_ERROR_KIND(SlurmCommandError, OSError)
// sbatch did not accept a task's job (it refused it, or did not answer):
// the task never ran.
KARVOST_ERROR_KIND(JobSubmissionError, SlurmCommandError)

// The environment setting through which a pool worker started by Slurm
// finds its job folder (it has no channel from the process that started
// it).
inline constexpr const char* SLURM_JOB_FOLDER_VARIABLE = "KARVOST_SLURM_JOB_DIR";

// The file names inside one job folder.
inline constexpr const char* SLURM_REQUEST_FILE = "request.cbor";
inline constexpr const char* SLURM_STARTED_FILE = "started.json";
inline constexpr const char* SLURM_RESULT_FILE = "result.cbor";
inline constexpr const char* SLURM_OUTPUT_FILE = "worker.out";

// True when sbatch, squeue and scancel are all found on PATH.
bool slurm_available();

// ENABLE_WORKFLOW_ENGINE is "true" (any letter case) in the environment
// now, after the ".env" file was loaded.
bool workflow_engine_switch_on();

// The outside engine is used: ENABLE_WORKFLOW_ENGINE is on and Slurm is
// present.
bool workflow_engine_available();

// Timing and placement of the Slurm runner.
struct SlurmRunnerOptions {
  // Seconds between two looks into the job folders (start markers and
  // results), and between two asks of squeue for the job states (which
  // load the cluster's controller, hence less often).
  double poll_interval = 0.5;
  double state_interval = 5.0;
  // Seconds a job may be gone from the queue before its result must be
  // visible (the shared folder may show files late on other nodes).
  double result_grace = 5.0;
  // Extra sbatch arguments (for example "--partition=short"), each one
  // argument, never read by a shell.
  std::vector<std::string> sbatch_arguments;
  // The program a job runs; empty: this executable.
  std::filesystem::path program;
  // Environment entries ("NAME=value") added to the jobs' environment.
  std::vector<std::string> environment;
};

class SlurmTaskRunner : public ProcessPoolTaskRunner {
 public:
  // `shared_folder`: a folder every node of the cluster can reach (the
  // analysis's output folder); the runner's job folders go into a new
  // private folder inside it, removed by exit().
  SlurmTaskRunner(std::optional<int> max_workers, std::filesystem::path shared_folder,
                  SlurmRunnerOptions options = {});
  ~SlurmTaskRunner() override;

  SlurmTaskRunner& enter() override;
  void exit() override;
  bool in_scope() const override;
  TaskFuture submit(std::string_view task, Json parameters,
                    std::optional<std::string> task_name = std::nullopt) override;
  // Process ids of the workers running now (on their own nodes).
  std::vector<std::int64_t> worker_pids() const override;
  bool broken() const override;
  std::string_view engine_name() const override { return "slurm"; }

  // Slurm job ids of the jobs still out (submitted and not yet ended).
  std::vector<std::int64_t> job_ids() const;
  // The job folder of a future's task (empty before its job is submitted).
  std::filesystem::path job_folder(const TaskFuture& future) const;

 private:
  struct State;
  std::filesystem::path shared_folder_;
  SlurmRunnerOptions options_;
  std::unique_ptr<State> state_;
};

// The runner an analysis uses: a SlurmTaskRunner over `shared_folder` when
// `use_engine` (none: when the outside engine is available), else the
// built-in pool.
std::unique_ptr<ProcessPoolTaskRunner> make_task_runner(std::optional<int> max_workers,
                                                        const std::filesystem::path& shared_folder,
                                                        std::optional<bool> use_engine = std::nullopt);

// The body of a pool worker that Slurm started: runs the one task of
// `job_folder` and writes its result there. Returns the exit status.
int run_slurm_worker(const std::filesystem::path& job_folder);

// The engine's flow and task markers: named scopes that log their start
// and end (with the time taken) at DEBUG, and a failure at WARNING.
class EngineScope {
 public:
  EngineScope(std::string_view kind, std::string name);
  ~EngineScope();
  EngineScope(const EngineScope&) = delete;
  EngineScope& operator=(const EngineScope&) = delete;

 private:
  std::string kind_;
  std::string name_;
  std::chrono::steady_clock::time_point start_;
  int exceptions_;
};

// ---- Slurm commands (exposed for tests) -------------------------------------------

// The output and exit status of one command.
struct CommandResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] looked up on PATH) with `extra_environment` added to
// ours, without a shell; waits at most `timeout` seconds (then kills it
// and throws SlurmCommandError). Output is kept up to 1 MiB per stream.
CommandResult run_command(const std::vector<std::string>& argv, double timeout = 60.0,
                          const std::vector<std::string>& extra_environment = {});

// Job states from squeue's "%i|%T" lines (job id -> state text); lines
// that do not parse are skipped.
std::map<std::int64_t, std::string> parse_job_states(std::string_view squeue_output);

// The job id from "sbatch --parsable" output ("1234" or "1234;cluster");
// SlurmCommandError otherwise.
std::int64_t parse_sbatch_job_id(std::string_view output);

// True for a Slurm state in which the job will run no more.
bool is_finished_job_state(std::string_view state);

}  // namespace karvost::workflow
