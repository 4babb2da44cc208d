// The Slurm runner: its command handling and worker side without a
// cluster, then futures, errors, cancellation and crash detection against a
// one-node cluster (slurmctld + slurmd on localhost) that the tests start
// themselves. The jobs run this test binary in its worker role, so they
// know the tasks registered here.
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.h"
#include "workflow/broker.h"
#include "workflow/coordinator.h"
#include "workflow/messages.h"
#include "workflow/slurm_runner.h"
#include "workflow/task_runner.h"

namespace kw = karvost::workflow;
namespace fs = std::filesystem;
using kw::Json;
using Clock = std::chrono::steady_clock;

// posix_spawnp takes the environment as an argument. Passing this one hands the daemons
// SLURM_CONF, which the suite's set-up exports just before it starts them.
extern char** environ;

namespace {

// Returns "value" unchanged, or null when it is absent. The queue message goes out before the
// return, so a caller holding the result can expect the message to be on its way already.
Json slurm_echo_task(const Json& a) {
  // With a queue given, the task reports on it too, as analysis tasks do.
  if (a.contains("queue"))
    kw::MainInbox::from_json(a.at("queue")).put(kw::make_message(kw::MessageType::VYX_WORKER_STARTED));
  return a.value("value", Json(nullptr));
}
// The message travels in the arguments, so a test can check that exactly its own text comes back
// from the worker.
Json slurm_raise_task(const Json& a) { throw karvost::ValueError(a.value("message", std::string("bad value"))); }
Json slurm_sleep_task(const Json& a) {
  std::this_thread::sleep_for(std::chrono::duration<double>(a.value("seconds", 0.0)));
  return true;
}

// These objects are constructed during static initialisation, before main runs. The test process
// and a job that starts the same binary in its worker role therefore know the same three names.
const kw::TaskRegistration reg_echo{"slurm_test_echo", &slurm_echo_task};
const kw::TaskRegistration reg_raise{"slurm_test_raise", &slurm_raise_task};
const kw::TaskRegistration reg_sleep{"slurm_test_sleep", &slurm_sleep_task};

// mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated buffer
// and not the string's const text. The new folder has mode 0700, and removing it is up to the
// caller.
fs::path make_temp_dir(const char* stem) {
  std::string templ = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  return buf.data();
}

void write_cbor(const fs::path& path, const Json& j) {
  auto bytes = Json::to_cbor(j);
  // The stream is a temporary that closes at the end of this statement, so the whole file is on
  // disk before a worker is pointed at the folder.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Json read_cbor(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Json::from_cbor(bytes);
}

// Polls every 50 ms on the steady clock, so changes to the wall clock do not matter. The condition
// is tested once more after the deadline, which counts a change made during the last sleep and
// gives one test even for zero seconds.
template <typename F>
bool wait_until(F condition, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

}  // namespace

// ---- Without a cluster -------------------------------------------------------------

TEST(SlurmText, ReadsSqueueAndSbatchOutput) {
  // Spaces around a line are dropped, but text after the state is kept, as in "CANCELLED by 0".
  // The array task "14_2", the line without a bar and the line without an id are left out and
  // raise no error.
  auto states = kw::parse_job_states(" 12|RUNNING\n13|PENDING \n14_2|RUNNING\ngarbage\n15|CANCELLED by 0\n|X\n");
  EXPECT_EQ(states, (std::map<std::int64_t, std::string>{{12, "RUNNING"}, {13, "PENDING"}, {15, "CANCELLED by 0"}}));

  struct IdCase {
    const char* text;
    std::int64_t id;  // -1: refused
  };
  // An id may be followed by ";cluster" or come after warning lines. "12a" must be refused as a
  // whole, since reading it as 12 would make the runner follow somebody else's job.
  const IdCase ids[] = {{"1234\n", 1234}, {"77;cluster\n", 77}, {"sbatch: warning: x\n42\n", 42},
                        {"", -1},         {"Submitted batch job 5", -1}, {"12a", -1}};
  for (const auto& c : ids) {
    SCOPED_TRACE(c.text);
    if (c.id < 0) {
      EXPECT_THROW(kw::parse_sbatch_job_id(c.text), kw::SlurmCommandError);
    } else {
      EXPECT_EQ(kw::parse_sbatch_job_id(c.text), c.id);
    }
  }

  for (const char* s : {"COMPLETED", "FAILED", "CANCELLED", "CANCELLED by 0", "TIMEOUT", "OUT_OF_MEMORY", "NODE_FAIL"})
    EXPECT_TRUE(kw::is_finished_job_state(s)) << s;
  // COMPLETING belongs here: the job is still being wound up, so it must not be treated as over
  // yet.
  for (const char* s : {"PENDING", "RUNNING", "COMPLETING", "CONFIGURING", "SUSPENDED"})
    EXPECT_FALSE(kw::is_finished_job_state(s)) << s;
}

TEST(SlurmCommand, PassesArgumentsVerbatimWithoutAShell) {
  // Texts a shell would act on arrive as they are.
  auto r = kw::run_command({"printf", "%s|", "a b", "x; touch /tmp/never", "$HOME", "`id`"}, 10.0);
  EXPECT_EQ(r.status, 0);
  // printf repeats its format for each argument, so the bars show where each one ended. "a b"
  // followed by a single bar proves that the space did not split it.
  EXPECT_EQ(r.out, "a b|x; touch /tmp/never|$HOME|`id`|");

  // The third parameter adds NAME=value entries to the command's environment. The shell here is
  // the command under test, and its inner double quotes keep "v w" together.
  auto env = kw::run_command({"sh", "-c", "printf %s \"$KARVOST_TEST_VALUE\""}, 10.0, {"KARVOST_TEST_VALUE=v w"});
  EXPECT_EQ(env.out, "v w");

  // A non-zero exit is an ordinary result that the caller inspects, whereas a program that cannot
  // be started, or one that overruns its time, throws.
  EXPECT_EQ(kw::run_command({"sh", "-c", "echo oops >&2; exit 3"}, 10.0).status, 3);
  EXPECT_THROW(kw::run_command({"karvost-no-such-program"}, 10.0), kw::SlurmCommandError);
  // A command past its time-out is ended, not waited for: far less than the
  // command's own length passes, however busy the machine.
  const auto t0 = Clock::now();
  EXPECT_THROW(kw::run_command({"sleep", "120"}, 0.3), kw::SlurmCommandError);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 60.0);

  // ... and so is every process it started.
  karvost::testing::TempDir dir;
  const fs::path pid_file = dir / "child.pid";
  // With sh -c, the argument after the script becomes $0, which carries the file path without
  // quoting trouble. $! is the background sleep's pid, and the wait keeps the shell alive until
  // the time-out of one second strikes.
  EXPECT_THROW(kw::run_command({"sh", "-c", "sleep 300 & echo $! > \"$0\"; wait", pid_file.string()}, 1.0),
               kw::SlurmCommandError);
  std::ifstream in(pid_file);
  long child = -1;
  in >> child;
  // This must stop the test, because kill reads 0 and -1 as groups of processes and the last line
  // below would then signal far more than one child.
  ASSERT_GT(child, 0);
  // The program name in /proc/<pid>/stat stands in brackets and may itself contain spaces or
  // brackets, so the search starts from the last ")". In "4711 (sleep) S 1" that is index 11, and
  // the state letter is at index 13. A zombie (Z) counts as ended, since it only waits to be
  // reaped, and a missing file gives empty text and so false.
  auto running = [](long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  };
  // A killed process does not vanish at once, so it gets up to ten seconds to go.
  const auto t1 = Clock::now();
  while (running(child) && Clock::now() - t1 < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(running(child)) << "the command's child " << child << " still runs";
  // On failure, the child would otherwise sleep on for up to five minutes after the test.
  if (running(child)) ::kill(static_cast<pid_t>(child), SIGKILL);
}

// No cluster is needed, because submit refuses before any job is made when the runner has not been
// entered. The expected text names ProcessPoolTaskRunner for the Slurm engine too.
TEST(SlurmRunner, TheFactoryPicksTheEngineAndTheRunnerNeedsItsScope) {
  const fs::path shared = make_temp_dir("karvost-slurm-choice");
  EXPECT_EQ(kw::make_task_runner(1, shared, false)->engine_name(), "process pool");
  auto slurm = kw::make_task_runner(1, shared, true);
  EXPECT_EQ(slurm->engine_name(), "slurm");
  try {
    slurm->submit("slurm_test_echo", Json::object());
    FAIL() << "submit outside the scope";
  } catch (const karvost::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "ProcessPoolTaskRunner must be used as a context manager");
  }
  fs::remove_all(shared);
}

// Calls the worker's entry point directly in this process, which is why the pid in the started
// file has to equal getpid() here. Each case gets its own folder, so no result can be left over
// from the case before.
TEST(SlurmWorker, RunsTheRequestOfItsFolderAndWritesTheOutcome) {
  struct Case {
    const char* label;
    Json request;
    const char* expect_error;  // nullptr: "ok"
    Json value;
  };
  const std::vector<Case> cases = {
      {"result", Json{{"task", "slurm_test_echo"}, {"name", "Echo"}, {"args", {{"value", {1, "two"}}}}}, nullptr,
       Json{1, "two"}},
      {"task exception", Json{{"task", "slurm_test_raise"}, {"args", {{"message", "no {braces} lost"}}}}, "ValueError",
       nullptr},
      {"unregistered task", Json{{"task", "system"}, {"args", Json::object()}}, "KeyError", nullptr},
      {"arguments not a mapping", Json{{"task", "slurm_test_echo"}, {"args", Json::array()}}, "MessageDecodeError",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path folder = make_temp_dir("karvost-slurm-job");
    write_cbor(folder / kw::SLURM_REQUEST_FILE, c.request);
    // The status is 0 even when the task threw: the failure is carried by the result file, not by
    // the exit status.
    EXPECT_EQ(kw::run_slurm_worker(folder), 0);
    Json started = Json::parse(std::ifstream(folder / kw::SLURM_STARTED_FILE));
    EXPECT_EQ(started.value("pid", -1), static_cast<int>(::getpid()));
    Json result = read_cbor(folder / kw::SLURM_RESULT_FILE);
    if (c.expect_error) {
      // Asserted before the lookup, so a result of the wrong kind ends the test here and is not
      // indexed for a key it lacks.
      ASSERT_TRUE(result.contains("error"));
      EXPECT_EQ(result["error"].value("type", ""), c.expect_error);
    } else {
      ASSERT_TRUE(result.contains("ok"));
      EXPECT_EQ(result["ok"], c.value);
    }
    // Braces are format syntax to fmt, so this text survives only if the message is handled as
    // data and not as a format string.
    if (std::string(c.label) == "task exception") {
      EXPECT_EQ(result["error"].value("message", ""), "no {braces} lost");
    }
    struct stat st {};
    ASSERT_EQ(::stat((folder / kw::SLURM_RESULT_FILE).c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds. The
    // result must be readable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    fs::remove_all(folder);
  }
  // A folder without a request still gets an outcome, never a silent end.
  const fs::path empty = make_temp_dir("karvost-slurm-job");
  EXPECT_EQ(kw::run_slurm_worker(empty), 0);
  EXPECT_EQ(read_cbor(empty / kw::SLURM_RESULT_FILE)["error"].value("type", ""), "FileNotFoundError");
  fs::remove_all(empty);
}

// ---- Against a one-node cluster -------------------------------------------------

namespace {

// The address is zeroed, so the port asked for is 0 and the kernel picks an unused one.
// getsockname then reads that choice back, in network byte order.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Starts the program with its output and errors in one log file. Returns its pid, or -1 when the
// spawn fails, a value that stop_daemon ignores.
pid_t spawn_daemon(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so this has to follow the opening of the log:
  // it copies whatever standard output is at that moment.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // posix_spawnp wants mutable char pointers, hence the copy. The pointers collected below stay
  // valid because args is not changed afterwards.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Asks with SIGTERM and polls 100 times at 50 ms, about five seconds, before SIGKILL. Both ways
// reap the child, so no zombie remains. The guard matters because kill with 0 or -1 would address
// many processes.
void stop_daemon(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

bool on_path(const char* name) {
  // "command -v" is built into the shell, so this has to go through sh. The name enters the script
  // unquoted, which suits the fixed program names passed below.
  return kw::run_command({"sh", "-c", fmt::format("command -v {} >/dev/null", name)}, 10.0).status == 0;
}

const char* kPluginDir = "/usr/lib/x86_64-linux-gnu/slurm-wlm";

bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

// The daemons' own logs and their standard output, each under its name.
std::string daemon_logs(const fs::path& dir) {
  std::string out;
  for (const char* name : {"slurmctld.log", "slurmctld.out", "slurmd.log", "slurmd.out"}) {
    std::string text = "(missing)";
    // A file that opens but is empty gives an empty section, which tells it apart from one that
    // was not created.
    if (std::ifstream in(dir / name); in)
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    out += fmt::format("---- {} ----\n{}\n", name, text);
  }
  return out;
}

// The cluster of this test binary, started once for every test below.
class SlurmCluster : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. It reports an unmet requirement through
  // skip_reason_, because the tests themselves are skipped or failed one by one in SetUp.
  static void SetUpTestSuite() {
    for (const char* program : {"slurmctld", "slurmd", "sbatch", "squeue", "scancel", "sinfo"})
      if (!on_path(program)) {
        skip_reason_ = fmt::format("{} is not installed (Debian package slurm-wlm)", program);
        return;
      }
    if (::geteuid() != 0) {
      skip_reason_ = "a one-node cluster needs root here: slurmd starts jobs as their user";
      return;
    }
    if (!fs::exists(fs::path(kPluginDir) / "auth_none.so")) {
      skip_reason_ = fmt::format("the Slurm plugin auth_none is missing from {}", kPluginDir);
      return;
    }
    dir_ = make_temp_dir("karvost-slurm-cluster");
    fs::create_directories(dir_ / "state");
    fs::create_directories(dir_ / "spool");
    const fs::path conf = dir_ / "slurm.conf";
    // {0} is the cluster's folder and {1} and {2} are the two ports. MinJobAge=300 keeps finished
    // jobs listed for five minutes, so job_state can still read their final state.
    // config_overrides makes the four CPUs count even on a smaller machine. The temporary stream
    // closes here, so the file is complete before the daemons read it.
    std::ofstream(conf) << fmt::format(
        "ClusterName=karvosttest\n"
        "SlurmctldHost=localhost\n"
        "SlurmctldPort={1}\nSlurmdPort={2}\n"
        "AuthType=auth/none\nCredType=cred/none\n"
        "SlurmUser=root\nSlurmdUser=root\n"
        "NodeName=localhost CPUs=4 State=UNKNOWN\nSlurmdParameters=config_overrides\n"
        "PartitionName=debug Nodes=localhost Default=YES MaxTime=INFINITE State=UP\n"
        "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
        "SelectType=select/cons_tres\nSchedulerType=sched/builtin\n"
        "JobAcctGatherType=jobacct_gather/none\nAccountingStorageType=accounting_storage/none\n"
        "MpiDefault=none\nReturnToService=2\nMinJobAge=300\nKillWait=2\n"
        "StateSaveLocation={0}/state\nSlurmdSpoolDir={0}/spool\n"
        "SlurmctldPidFile={0}/slurmctld.pid\nSlurmdPidFile={0}/slurmd.pid\n"
        "SlurmctldLogFile={0}/slurmctld.log\nSlurmdLogFile={0}/slurmd.log\n",
        dir_.string(), free_port(), free_port());
    ::setenv("SLURM_CONF", conf.c_str(), 1);
    // SLURM_CONF has to be set before this point: the daemons read it when they start, as do the
    // sinfo, sbatch and squeue commands run later. -D keeps each daemon in the foreground, so the
    // spawned pid is the daemon itself and can be signalled and reaped.
    ctld_ = spawn_daemon({"slurmctld", "-D", "-i"}, dir_ / "slurmctld.out");
    slurmd_ = spawn_daemon({"slurmd", "-D"}, dir_ / "slurmd.out");
    const bool idle = wait_until(
        [] {
          auto r = kw::run_command({"sinfo", "--noheader", "--format=%T"}, 10.0);
          // sinfo fails while the controller does not answer yet. That counts as "not ready", and
          // the polling goes on.
          return r.status == 0 && r.out.find("idle") != std::string::npos;
        },
        30.0);
    if (!idle) {
      TearDownTestSuite();
      // Where the cluster is expected (CI), not coming up is a failure that
      // shows why; elsewhere the tests are skipped with the logs kept.
      if (under_ci()) {
        failure_ = "the one-node cluster did not come up:\n" + daemon_logs(dir_);
      } else {
        skip_reason_ = fmt::format("the one-node cluster did not come up; see the logs in {}", dir_.string());
      }
    }
  }

  static void TearDownTestSuite() {
    stop_daemon(slurmd_);
    stop_daemon(ctld_);
    // Cleared because this can run twice, once after a failed start and again from gtest at the
    // end of the suite. A second run must not signal pids that may belong to other processes by
    // then.
    slurmd_ = ctld_ = -1;
    ::unsetenv("SLURM_CONF");
    if (!dir_.empty() && skip_reason_.empty() && failure_.empty()) fs::remove_all(dir_);
  }

  // A failure or skip here makes gtest pass over the test body. The shortened intervals go into
  // options_ now because each test hands it to its runner's constructor.
  void SetUp() override {
    if (!failure_.empty()) FAIL() << failure_;
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    shared_ = make_temp_dir("karvost-slurm-shared");
    options_.poll_interval = 0.2;
    options_.state_interval = 0.5;
    options_.result_grace = 1.0;
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when no shared folder was made and the
    // path is still empty.
    if (!shared_.empty()) fs::remove_all(shared_);
  }

  // The format yields the id|state lines that parse_job_states reads, and --states=all adds the
  // finished jobs. An empty string means squeue does not list the job.
  std::string job_state(std::int64_t id) {
    auto r = kw::run_command({"squeue", "--noheader", "--states=all", "--format=%i|%T"}, 10.0);
    auto states = kw::parse_job_states(r.out);
    auto it = states.find(id);
    return it == states.end() ? std::string() : it->second;
  }

  // The static members are the one cluster and its verdict, shared by the tests of the suite.
  // shared_ and options_ are new for each test, since gtest builds a fixture object per test.
  static inline std::string skip_reason_;
  static inline std::string failure_;
  static inline fs::path dir_;
  static inline pid_t ctld_ = -1;
  static inline pid_t slurmd_ = -1;
  fs::path shared_;
  kw::SlurmRunnerOptions options_;
};

}  // namespace

TEST_F(SlurmCluster, ResultsAndTaskErrorsComeBackWithQueuesOverTcp) {
  auto broker = kw::Broker::start({}, "127.0.0.1:0");
  auto inbox = broker->main_inbox();
  kw::SlurmTaskRunner runner(2, shared_, options_);
  kw::ScopedRunner scope(runner);
  // The task runs in another process, so it receives the inbox as JSON and rebuilds it there. The
  // broker's TCP port is what lets its message get back here.
  auto echo = runner.submit("slurm_test_echo", Json{{"value", {{"k", "v w"}}}, {"queue", inbox.to_json()}}, "Echo");
  auto raise = runner.submit("slurm_test_raise", Json{{"message", "planted failure"}});
  EXPECT_EQ(echo.task_name(), "Echo");

  EXPECT_EQ(echo.result(45.0), (Json{{"k", "v w"}}));
  // The task posts before it returns and the result is already in, so a short wait is enough.
  auto message = inbox.get(5.0);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->type, kw::MessageType::VYX_WORKER_STARTED);
  try {
    raise.result(45.0);
    FAIL() << "the task's exception was lost";
  } catch (const kw::TaskFailedError& e) {
    // The original exception type does not cross the process boundary. Its name arrives as the
    // kind of a TaskFailedError, with the message unchanged.
    EXPECT_STREQ(e.kind(), "ValueError");
    EXPECT_STREQ(e.what(), "planted failure");
  }
  EXPECT_TRUE(echo.state().is_completed());
  EXPECT_TRUE(raise.state().is_crashed());
  // An exception thrown by a task marks only its own future as crashed and leaves the runner
  // usable. Losing a worker process, tested further below, does break it.
  EXPECT_FALSE(runner.broken());
  // The request holds the queue token: its folder is this user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(runner.job_folder(echo).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Taken before the exit, which removes this folder and everything in it.
  const fs::path root = runner.job_folder(echo).parent_path();
  runner.exit();
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(SlurmCluster, LeavingTheScopeCancelsJobsThatAreOut) {
  // With one slot, the second task has to wait in the runner while the first sleeps, which gives
  // one job that is out and one that was not yet sent.
  kw::SlurmTaskRunner runner(1, shared_, options_);
  runner.enter();
  auto running = runner.submit("slurm_test_sleep", Json{{"seconds", 60}});
  auto queued = runner.submit("slurm_test_echo", Json{{"value", 1}});
  ASSERT_TRUE(wait_until([&] { return running.pid() > 0; }, 45.0)) << "the job never started";
  const auto ids = runner.job_ids();
  // Only the sleeping task has a job id, so the queued one was held back and not submitted to
  // Slurm.
  ASSERT_EQ(ids.size(), 1u);
  runner.exit();
  // The two futures end differently: the job that was already out reports a broken pool, while the
  // task still waiting is plainly cancelled.
  EXPECT_THROW(running.result(5.0), kw::BrokenProcessPoolError);
  EXPECT_TRUE(queued.state().is_cancelled());
  EXPECT_THROW(queued.result(1.0), kw::CancelledError);
  // Cancelling takes Slurm a moment, hence the wait. A job no longer listed is as good as one in a
  // finished state.
  EXPECT_TRUE(wait_until([&] { auto s = job_state(ids[0]); return s.empty() || kw::is_finished_job_state(s); }, 15.0))
      << job_state(ids[0]);
}

TEST_F(SlurmCluster, AKilledWorkerFailsItsFutureAndBreaksTheRunner) {
  kw::SlurmTaskRunner runner(2, shared_, options_);
  kw::ScopedRunner scope(runner);
  auto victim = runner.submit("slurm_test_sleep", Json{{"seconds", 60}});
  ASSERT_TRUE(wait_until([&] { return victim.pid() > 0; }, 45.0)) << "the job never started";
  EXPECT_TRUE(victim.state().is_running());
  // The cluster's only node is this machine, so the pid the worker reported can be signalled
  // directly from here.
  ASSERT_EQ(::kill(static_cast<pid_t>(victim.pid()), SIGKILL), 0);
  try {
    // The killed worker had no chance to write a result, so the error must come from the runner
    // noticing the loss. The 30 seconds are shorter than the task's 60, so the sleep cannot simply
    // run out first.
    victim.result(30.0);
    FAIL() << "a killed job reported success";
  } catch (const kw::BrokenProcessPoolError&) {
  }
  EXPECT_TRUE(victim.state().is_crashed());
  EXPECT_TRUE(runner.broken());
  // Once broken, the runner refuses further work at submit itself, without handing out a future.
  EXPECT_THROW(runner.submit("slurm_test_echo", Json::object()), kw::BrokenProcessPoolError);
}

// A job sbatch refuses fails its future with sbatch's exit status and what
// it said, which the coordinator then shows.
TEST_F(SlurmCluster, ARefusedSubmissionShowsTheStatusAndErrorOfSbatch) {
  // Has to be set before the runner is built from options_. The cluster defines only the partition
  // "debug", so sbatch rejects this one.
  options_.sbatch_arguments = {"--partition=no_such_partition"};
  kw::SlurmTaskRunner runner(1, shared_, options_);
  kw::ScopedRunner scope(runner);
  auto future = runner.submit("slurm_test_echo", Json{{"value", 1}}, "Echo");
  try {
    future.result(45.0);
    FAIL() << "a refused job reported success";
  } catch (const std::exception& e) {
    const std::string text = e.what();
    // The match stops before the number, so the test does not depend on which exit status sbatch
    // uses.
    EXPECT_NE(text.find("sbatch refused the task 'Echo' (exit status "), std::string::npos) << text;
    EXPECT_NE(text.find("no_such_partition"), std::string::npos) << text;
  }
  EXPECT_TRUE(future.state().is_crashed());
}

// A task whose job sbatch refuses ends the analysis with a message that
// says the task could not be submitted (it never ran, nothing crashed).
TEST_F(SlurmCluster, AnAnalysisWhoseJobIsRefusedSaysItWasNotSubmitted) {
  // The destructor clears both variables however the test ends, so a failed check cannot leak them
  // into later tests. SBATCH_PARTITION is read by sbatch itself and reaches it without any runner
  // options.
  struct Environment {
    Environment() {
      ::setenv("ENABLE_WORKFLOW_ENGINE", "true", 1);
      ::setenv("SBATCH_PARTITION", "no_such_partition", 1);
    }
    ~Environment() {
      ::unsetenv("ENABLE_WORKFLOW_ENGINE");
      ::unsetenv("SBATCH_PARTITION");
    }
  } environment;
  karvost::testing::TempDir tmp;
  karvost::foundation::DIAWorkflowSettings settings;
  settings.ms_files = {tmp.path() / "alpha.mzML"};
  settings.output_directory = tmp.path() / "out";
  settings.general.n_workers = 3;
  settings.library.generate = true;
  kw::CoordinatorTasks tasks = kw::CoordinatorTasks::defaults();
  tasks.convert_to_vyx = "stub_convert";
  tasks.build_spectral_library = "stub_library";
  tasks.search_peptides = "stub_search";
  tasks.aggregate_results = "stub_aggregate";
  kw::CoordinatorTiming timing;
  timing.inbox_timeout = 2.0;
  timing.collect_timeout = 0.1;
  timing.cleanup_collect_timeout = 1.0;
  // Declared outside the block so that the orchestrator is gone before the output folder is
  // examined.
  kw::WorkflowResult result;
  {
    kw::DIAOrchestrator orchestrator(settings, nullptr, nullptr, tasks, timing);
    result = orchestrator.run_workflow(settings.output_directory);
    orchestrator.remove_log_sinks();
  }
  EXPECT_FALSE(result.success);
  // A missing message becomes empty text, which fails the checks below with a readable report and
  // does not throw.
  const std::string text = result.error_message.value_or("");
  EXPECT_TRUE(text.starts_with("The task '") && text.find("' could not be submitted as a Slurm job: sbatch refused") !=
                                                    std::string::npos)
      << text;
  EXPECT_EQ(text.find("crashed"), std::string::npos) << text;
  EXPECT_NE(text.find("no_such_partition"), std::string::npos) << text;
  // Nothing of the jobs is left in the output folder.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(settings.output_directory)) left.insert(e.path().filename().string());
  // Comparing the whole set also catches an unexpected leftover, such as a job folder, and not
  // just a missing file.
  EXPECT_EQ(left, (std::set<std::string>{"logs", "analysis_status.json"}));
}

// Holds `n` idle and `n` one-byte connections open on a TCP address,
// opening new ones as the manager drops the old, until stopped.
class Crowd {
 public:
  // The thread starts while the object is still being constructed, so thread_ must stay the last
  // member: stop_ is then initialised before run reads it.
  Crowd(std::uint16_t port, int n) : thread_([this, port, n] { run(port, n); }) {}
  ~Crowd() {
    // The flag has to be raised before the join, which would otherwise wait for a loop that does
    // not end.
    stop_ = true;
    thread_.join();
  }

 private:
  void run(std::uint16_t port, int n) {
    // Local to run and touched by its thread alone, so it needs no lock. stop_ is the only member
    // that both threads use.
    std::vector<int> fds;
    auto open_one = [&](bool one_byte) {
      // SOCK_CLOEXEC keeps these sockets out of the commands started meanwhile, whose copies would
      // hold a connection open after it is closed here.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return;
      }
      const std::uint8_t byte = 0;
      // MSG_NOSIGNAL turns a write to a connection the manager has dropped into a plain error.
      // Otherwise SIGPIPE could end the whole test process.
      if (one_byte) ::send(fd, &byte, 1, MSG_NOSIGNAL);
      fds.push_back(fd);
    };
    while (!stop_) {
      // Renew the whole crowd every few seconds: the manager drops each
      // connection at its hello deadline.
      for (int fd : fds) ::close(fd);
      fds.clear();
      // Each pass opens two connections, one silent and one with a single byte, so n = 300 makes
      // up to 600 per round.
      for (int i = 0; i < n && !stop_; ++i) {
        open_one(false);
        open_one(true);
      }
      // Forty steps of 100 ms make about four seconds per round, cut small so that the destructor
      // does not wait for a whole round.
      for (int i = 0; i < 40 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int fd : fds) ::close(fd);
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One whole analysis through the coordinator on Slurm, with the stub tasks
// of the coordinator's tests ("stub_convert", ..., registered in this
// binary): every task a job, every queue over TCP, the workers' log lines
// in all.log, and nothing of the jobs left in the output folder; all of it
// while 300 idle and 300 one-byte connections crowd the queue port.
TEST_F(SlurmCluster, TheCoordinatorRunsAnAnalysisAsSlurmJobs) {
  struct SwitchOn {
    SwitchOn() { ::setenv("ENABLE_WORKFLOW_ENGINE", "true", 1); }
    ~SwitchOn() { ::unsetenv("ENABLE_WORKFLOW_ENGINE"); }
  } switch_on;
  ASSERT_TRUE(kw::workflow_engine_available());
  karvost::testing::TempDir tmp;
  karvost::foundation::DIAWorkflowSettings settings;
  settings.ms_files = {tmp.path() / "alpha.mzML", tmp.path() / "beta.mzML"};
  settings.output_directory = tmp.path() / "out";
  // The converter and the library worker hold a job each for their whole
  // life; the searches share the third.
  settings.general.n_workers = 3;
  settings.library.generate = true;
  settings.library.ahead_libraries = 10;
  kw::CoordinatorTasks tasks = kw::CoordinatorTasks::defaults();
  tasks.convert_to_vyx = "stub_convert";
  tasks.build_spectral_library = "stub_library";
  tasks.search_peptides = "stub_search";
  tasks.aggregate_results = "stub_aggregate";
  kw::CoordinatorTiming timing;
  timing.inbox_timeout = 2.0;
  timing.collect_timeout = 0.1;
  timing.cleanup_collect_timeout = 1.0;

  kw::WorkflowResult result;
  {
    kw::DIAOrchestrator orchestrator(settings, nullptr, nullptr, tasks, timing);
    EXPECT_TRUE(orchestrator.manager().address().tcp.starts_with("127.0.0.1:"));
    // The address is known before the run starts, so the crowd is already building when the
    // workers connect. Declared after the orchestrator, it is destroyed first and stops while the
    // manager still exists.
    Crowd crowd(kw::split_host_port(orchestrator.manager().address().tcp).second, 300);
    result = orchestrator.run_workflow(settings.output_directory);
    orchestrator.remove_log_sinks();
  }
  ASSERT_TRUE(result.success) << result.error_type.value_or("") << ": " << result.error_message.value_or("");
  const fs::path out = settings.output_directory;
  std::ifstream precursors(out / "precursors.csv");
  // An exact comparison, so a lost, repeated or reordered line fails it.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(precursors)), std::istreambuf_iterator<char>()),
            "0:0\n0:1\n0:2\n1:0\n1:1\n1:2\n");
  std::ifstream all_log(out / "logs" / "all.log");
  const std::string all((std::istreambuf_iterator<char>(all_log)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("tasks run as Slurm jobs"), std::string::npos);
  EXPECT_NE(all.find("[Analysis Worker run-1 / library-2] searching beta against"), std::string::npos);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(out)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"logs", "precursors.csv", "analysis_status.json"}));
}
