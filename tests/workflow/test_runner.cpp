// The process pool, its futures, the queues between processes and the
// worker log channel, exercised with small tasks that this test binary
// registers (the pool re-executes the binary, so its workers know them too).
#include <cstdlib>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include "foundation/logging.h"
#include "workflow/broker.h"
#include "workflow/process.h"
#include "workflow/task_runner.h"
#include "workflow/worker_log.h"

namespace kw = karvost::workflow;
namespace klog = karvost::log;
using kw::Json;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

Json echo_task(const Json& a) { return a.value("value", Json(nullptr)); }

Json sleep_task(const Json& a) {
  std::this_thread::sleep_for(std::chrono::duration<double>(a.value("seconds", 0.0)));
  return a.value("value", Json(nullptr));
}

Json throwing_task(const Json& a) { throw karvost::ValueError(a.value("message", std::string("bad value"))); }

// Ignores the request to end and keeps running.
Json stubborn_task(const Json& a) {
  ::signal(SIGTERM, SIG_IGN);
  kw::MainInbox(kw::QueueHandle::from_json(a.at("queue"))).put(kw::make_message(kw::MessageType::VYX_WORKER_STARTED));
  while (true) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Puts `count` numbered messages, tagged with its producer number.
Json producer_task(const Json& a) {
  kw::MainInbox inbox(kw::QueueHandle::from_json(a.at("queue")));
  const int producer = a.at("producer").get<int>();
  for (int i = 0; i < a.at("count").get<int>(); ++i)
    inbox.put(kw::make_message(kw::MessageType::ANALYSIS_COMPLETED,
                               {{kw::MainInboxData::RUN_INDEX, producer}, {kw::MainInboxData::BATCH_INDEX, i}}));
  return true;
}

// Logs through the worker log channel as a task does.
Json logging_task(const Json& a) {
  kw::setup_worker_logger(kw::LogQueue::from_json(a.at("queue")), "Test Worker", klog::Level::INFO);
  klog::debug("not sent");
  klog::info("{}", a.at("text").get<std::string>());
  klog::success("done");
  return true;
}

// The values of some environment variables inside the worker.
Json environment_task(const Json& a) {
  Json out = Json::object();
  for (const auto& name : a.at("names")) {
    const char* v = std::getenv(name.get<std::string>().c_str());
    out[name.get<std::string>()] = v ? Json(v) : Json(nullptr);
  }
  return out;
}

const kw::TaskRegistration reg_echo{"test_echo", &echo_task};
const kw::TaskRegistration reg_environment{"test_environment", &environment_task};
const kw::TaskRegistration reg_sleep{"test_sleep", &sleep_task};
const kw::TaskRegistration reg_throw{"test_throw", &throwing_task};
const kw::TaskRegistration reg_stubborn{"test_stubborn", &stubborn_task};
const kw::TaskRegistration reg_producer{"test_producer", &producer_task};
const kw::TaskRegistration reg_logging{"test_logging", &logging_task};

}  // namespace

TEST(TaskRunner, SubmitNeedsTheScopeAndARegisteredTask) {
  kw::ProcessPoolTaskRunner runner(1);
  try {
    runner.submit("test_echo", Json::object());
    FAIL() << "submit outside the scope";
  } catch (const karvost::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "ProcessPoolTaskRunner must be used as a context manager");
  }
  kw::ScopedRunner scope(runner);
  EXPECT_THROW(runner.submit("no_such_task", Json::object()), karvost::ValueError);
  EXPECT_THROW(runner.submit("test_echo", Json::array()), karvost::TypeError);
}

TEST(TaskRunner, ResultsExceptionsAndNames) {
  kw::ProcessPoolTaskRunner runner(2);
  kw::ScopedRunner scope(runner);
  auto named = runner.submit("test_echo", Json{{"value", {{"a", 1}, {"b", "x"}}}}, "My Task");
  auto unnamed = runner.submit("test_echo", Json{{"value", 5}});
  auto failing = runner.submit("test_throw", Json{{"message", "run file unreadable"}});

  EXPECT_EQ(named.task_name(), "My Task");
  EXPECT_EQ(unnamed.task_name(), "test_echo");
  EXPECT_EQ(named.result(30), (Json{{"a", 1}, {"b", "x"}}));
  EXPECT_EQ(unnamed.result(30), 5);
  try {
    failing.result(30);
    FAIL() << "the task's exception must pass on";
  } catch (const kw::TaskFailedError& e) {
    EXPECT_STREQ(e.kind(), "ValueError");
    EXPECT_STREQ(e.what(), "run file unreadable");
  }
  EXPECT_TRUE(failing.state().is_crashed());
  EXPECT_FALSE(failing.state().is_completed());
  EXPECT_TRUE(named.state().is_completed());
  EXPECT_FALSE(named.state().is_crashed());
  // A task's exception does not break the pool.
  EXPECT_EQ(runner.submit("test_echo", Json{{"value", 1}}).result(30), 1);
  EXPECT_EQ(kw::TaskFuture().task_name(), "Unknown Task");
}

// Workers start with sleeping OpenMP threads and single-threaded BLAS
// unless the user chose otherwise.
TEST(TaskRunner, WorkersStartWithQuietNumericLibraries) {
  const char* old_blas = std::getenv("OPENBLAS_NUM_THREADS");
  const char* old_wait = std::getenv("OMP_WAIT_POLICY");
  const std::string saved_blas = old_blas ? old_blas : "", saved_wait = old_wait ? old_wait : "";
  ::unsetenv("OPENBLAS_NUM_THREADS");
  ::setenv("OMP_WAIT_POLICY", "ACTIVE", 1);
  Json seen;
  {
    kw::ProcessPoolTaskRunner runner(1);
    kw::ScopedRunner scope(runner);
    seen = runner.submit("test_environment", Json{{"names", {"OPENBLAS_NUM_THREADS", "OMP_WAIT_POLICY"}}}).result(60);
  }
  if (old_blas) ::setenv("OPENBLAS_NUM_THREADS", saved_blas.c_str(), 1);
  if (old_wait) ::setenv("OMP_WAIT_POLICY", saved_wait.c_str(), 1); else ::unsetenv("OMP_WAIT_POLICY");
  EXPECT_EQ(seen, (Json{{"OPENBLAS_NUM_THREADS", "1"}, {"OMP_WAIT_POLICY", "ACTIVE"}}));
}

TEST(TaskRunner, WaitKeepsInputOrderAndResultTimesOut) {
  kw::ProcessPoolTaskRunner runner(4);
  kw::ScopedRunner scope(runner);
  std::vector<kw::TaskFuture> futures = {
      runner.submit("test_sleep", Json{{"seconds", 30.0}}, "slow-a"),
      runner.submit("test_sleep", Json{{"seconds", 0.0}}, "fast-b"),
      runner.submit("test_sleep", Json{{"seconds", 30.0}}, "slow-c"),
      runner.submit("test_sleep", Json{{"seconds", 0.0}}, "fast-d"),
  };
  // The fast ones finish; then a short wait returns with the slow ones
  // still running, each list in input order.
  futures[1].result(30);
  futures[3].result(30);
  auto [done, not_done] = kw::wait(futures, 0.2);
  ASSERT_EQ(done.size(), 2u);
  ASSERT_EQ(not_done.size(), 2u);
  EXPECT_EQ(done[0].task_name(), "fast-b");
  EXPECT_EQ(done[1].task_name(), "fast-d");
  EXPECT_EQ(not_done[0].task_name(), "slow-a");
  EXPECT_EQ(not_done[1].task_name(), "slow-c");
  EXPECT_TRUE(not_done[0].state().is_running());
  EXPECT_THROW(futures[0].result(0.05), kw::TimeoutError);
}

// wait_any returns with the first finished future, not at the time-out
// that a long task would reach; with none finished it waits out the
// time-out, and over no futures it returns at once.
TEST(TaskRunner, WaitAnyReturnsWithTheFirstFinishedFuture) {
  kw::ProcessPoolTaskRunner runner(2);
  kw::ScopedRunner scope(runner);
  auto slow = runner.submit("test_sleep", Json{{"seconds", 60.0}}, "slow");
  auto quick = runner.submit("test_sleep", Json{{"seconds", 0.2}, {"value", 1}}, "quick");
  auto t0 = Clock::now();
  auto [done, not_done] = kw::wait_any({slow, quick}, 40.0);
  EXPECT_LT(seconds_since(t0), 30.0);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].task_name(), "quick");
  EXPECT_EQ(done[0].result(0), 1);
  ASSERT_EQ(not_done.size(), 1u);
  EXPECT_EQ(not_done[0].task_name(), "slow");

  t0 = Clock::now();
  EXPECT_TRUE(kw::wait_any({slow}, 0.3).first.empty());
  EXPECT_GE(seconds_since(t0), 0.3);
  t0 = Clock::now();
  EXPECT_TRUE(kw::wait_any({}, 40.0).first.empty());
  EXPECT_LT(seconds_since(t0), 30.0);
}

TEST(TaskRunner, LeavingTheScopeCancelsQueuedTasksAndEndsRunningOnes) {
  kw::ProcessPoolTaskRunner runner(1);
  auto broker = kw::Broker::start();
  auto inbox = broker->main_inbox();
  kw::TaskFuture running, queued;
  std::int64_t pid = -1;
  {
    kw::ScopedRunner scope(runner);
    running = runner.submit("test_stubborn", Json{{"queue", inbox.to_json()}});
    queued = runner.submit("test_echo", Json{{"value", 1}});
    ASSERT_TRUE(inbox.get(30.0).has_value());  // it runs and ignores SIGTERM from now on
    pid = running.pid();
    ASSERT_GT(pid, 0);
    // Terminate, then kill the worker that ignores it: exit returns once
    // the worker is gone (the limit only keeps a hang from stalling ctest).
    auto exited = std::async(std::launch::async, [&] { runner.exit(); });
    ASSERT_EQ(exited.wait_for(std::chrono::seconds(120)), std::future_status::ready)
        << "exit did not end the worker that ignores SIGTERM";
  }
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "worker process still exists";
  EXPECT_TRUE(queued.state().is_cancelled());
  EXPECT_TRUE(queued.state().is_final());
  EXPECT_FALSE(queued.state().is_crashed());
  EXPECT_FALSE(queued.state().is_completed());
  EXPECT_THROW(queued.result(1), kw::CancelledError);
  EXPECT_TRUE(running.state().is_final());
  EXPECT_FALSE(runner.in_scope());
}

TEST(TaskRunner, AKilledWorkerFailsItsFutureAndBreaksThePool) {
  kw::ProcessPoolTaskRunner runner(1);
  kw::ScopedRunner scope(runner);
  auto victim = runner.submit("test_sleep", Json{{"seconds", 60.0}}, "victim");
  auto waiting = runner.submit("test_echo", Json{{"value", 2}}, "waiting");
  auto t0 = Clock::now();
  while (victim.pid() <= 0 && seconds_since(t0) < 30) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(victim.pid(), 0);
  ::kill(static_cast<pid_t>(victim.pid()), SIGKILL);

  EXPECT_THROW(victim.result(30), kw::BrokenProcessPoolError);
  EXPECT_THROW(waiting.result(30), kw::BrokenProcessPoolError);
  EXPECT_TRUE(victim.state().is_crashed());
  EXPECT_TRUE(waiting.state().is_crashed());
  EXPECT_TRUE(runner.broken());
  EXPECT_THROW(runner.submit("test_echo", Json{{"value", 3}}), kw::BrokenProcessPoolError);
}

// Workers started ahead are the pool's first processes; one that died
// while waiting is replaced, and the tasks still run.
TEST(TaskRunner, APoolTakesTheWorkersStartedAheadUnlessTheyDied) {
  for (bool kill_one : {false, true}) {
    SCOPED_TRACE(kill_one ? "one died" : "alive");
    const auto ahead = kw::prestart_pool_workers(2);
    ASSERT_EQ(ahead.size(), 2u);
    EXPECT_EQ(kw::prestart_pool_workers(2), ahead);  // two at most are waiting
    if (kill_one) {
      ::kill(static_cast<pid_t>(ahead[0]), SIGKILL);
      auto t0 = Clock::now();
      while (kw::process_alive(ahead[0]) && seconds_since(t0) < 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kw::ProcessPoolTaskRunner runner(2);
    kw::ScopedRunner scope(runner);
    auto a = runner.submit("test_sleep", Json{{"seconds", 0.5}, {"value", 1}});
    auto b = runner.submit("test_sleep", Json{{"seconds", 0.5}, {"value", 2}});
    EXPECT_EQ(a.result(30), 1);
    EXPECT_EQ(b.result(30), 2);
    std::set<std::int64_t> used{a.pid(), b.pid()};
    EXPECT_EQ(used.size(), 2u);
    EXPECT_EQ(used.count(ahead[1]), 1u);
    EXPECT_EQ(used.count(ahead[0]), kill_one ? 0u : 1u);
  }
  // Those no pool took end when they are discarded.
  const auto left = kw::prestart_pool_workers(1);
  ASSERT_EQ(left.size(), 1u);
  kw::discard_prestarted_pool_workers();
  EXPECT_FALSE(kw::process_alive(left[0]));
  EXPECT_TRUE(kw::prestart_pool_workers(0).empty());
}

TEST(Broker, EightProducersKeepTheirOwnOrder) {
  auto broker = kw::Broker::start();
  auto inbox = broker->main_inbox();
  constexpr int kProducers = 8, kCount = 150;
  kw::ProcessPoolTaskRunner runner(kProducers);
  kw::ScopedRunner scope(runner);
  std::vector<kw::TaskFuture> futures;
  for (int p = 0; p < kProducers; ++p)
    futures.push_back(runner.submit("test_producer", Json{{"queue", inbox.to_json()}, {"producer", p}, {"count", kCount}}));

  std::vector<int> next(kProducers, 0);
  for (int n = 0; n < kProducers * kCount; ++n) {
    auto m = inbox.get(30.0);
    ASSERT_TRUE(m.has_value()) << "after " << n << " messages";
    const auto p = m->get_int(kw::MainInboxData::RUN_INDEX);
    ASSERT_GE(p, 0);
    ASSERT_LT(p, kProducers);
    EXPECT_EQ(m->get_int(kw::MainInboxData::BATCH_INDEX), next[p]) << "producer " << p;
    ++next[p];
  }
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kCount);
  for (auto& f : futures) EXPECT_EQ(f.result(30), true);
  EXPECT_EQ(inbox.handle().size(), 0u);
}

// A thread of this process about to take from a queue on its own handle:
// it connects first, so that once it says it is taking, the only thing it
// can sleep on is the manager's reply.
class Taker {
 public:
  Taker(const kw::LibraryInbox& inbox, std::optional<double> timeout) {
    thread_ = std::thread([this, h = inbox, timeout]() mutable {
      h.handle().size();
      tid_ = ::gettid();
      try {
        result_ = h.get(timeout);
      } catch (const kw::QueueClosedError&) {
        closed_ = true;
      }
      done_ = true;
    });
  }
  ~Taker() {
    if (thread_.joinable()) thread_.join();
  }

  // Whether it is blocked in its take (the kernel has it asleep), waiting
  // for that at most 30 s.
  bool blocked() const {
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < limit) {
      if (done_) return false;
      if (const pid_t tid = tid_; tid > 0) {
        std::ifstream in(fmt::format("/proc/self/task/{}/stat", tid));
        const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto end_of_name = stat.rfind(')');
        if (end_of_name != std::string::npos && stat.substr(end_of_name + 2, 1) == "S") return !done_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  void join() { thread_.join(); }
  bool closed() const { return closed_; }
  const std::optional<kw::LibraryInboxMessage>& result() const { return result_; }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false}, closed_{false};
  std::optional<kw::LibraryInboxMessage> result_;
  std::thread thread_;
};

TEST(Broker, GetTimesOutAndEndsWithEndOfFileWhenTheManagerGoes) {
  auto broker = kw::Broker::start();
  auto inbox = broker->library_generation_inbox();
  EXPECT_FALSE(inbox.get(0.2).has_value());

  // A taker waiting with a limit takes what is put while it waits.
  {
    Taker taker(inbox, 30.0);
    ASSERT_TRUE(taker.blocked());
    inbox.put(kw::LibraryInboxMessage{kw::MessageType::BASE_LIBRARY_CREATED, 0});
    taker.join();
    ASSERT_TRUE(taker.result().has_value());
    EXPECT_EQ(taker.result()->batch_index, 0);
  }

  // A taker blocked without limit learns of the manager's end.
  Taker taker(inbox, std::nullopt);
  ASSERT_TRUE(taker.blocked());
  broker->shutdown();
  taker.join();
  EXPECT_TRUE(taker.closed());
  EXPECT_THROW(inbox.put(kw::LibraryInboxMessage{kw::MessageType::BASE_LIBRARY_CREATED, 1}), kw::QueueClosedError);
}

// A manager that is shutting down closes a new connection without
// answering its hello: the handle's caller learns that the manager is gone
// (as a taker blocked on it does), not that it was refused.
TEST(Broker, AConnectionClosedBeforeTheAnswerIsAManagerThatHasGone) {
  const auto dir = std::filesystem::temp_directory_path() / ("karvost-broker-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "q.sock";
  int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  std::thread going([server] {
    const int fd = ::accept(server, nullptr, nullptr);
    std::uint8_t buf[256];
    (void)::recv(fd, buf, sizeof(buf), 0);  // the hello, left unanswered
    ::close(fd);
  });
  kw::BrokerAddress address;
  address.socket_path = path;
  address.token = std::string(64, 'a');
  kw::QueueHandle handle(address, std::string(kw::MAIN_INBOX));
  EXPECT_THROW(handle.get(0.1), kw::QueueClosedError);
  going.join();
  ::close(server);
  std::filesystem::remove_all(dir);
}

TEST(Broker, OnlyTheTokenHolderIsServed) {
  auto broker = kw::Broker::start();
  auto good = broker->main_inbox();
  good.put(kw::make_message(kw::MessageType::LIBRARY_COMPLETED));

  auto address = broker->address();
  address.token = std::string(address.token.size(), '0');
  kw::MainInbox forged(kw::QueueHandle(address, std::string(kw::MAIN_INBOX)));
  EXPECT_THROW(forged.put(kw::make_message(kw::MessageType::VYX_ERROR)), kw::QueueAccessError);
  EXPECT_THROW(forged.get(0.1), kw::QueueAccessError);
  // An unknown queue name is refused as well.
  EXPECT_THROW(kw::QueueHandle(broker->address(), "other").put({1, 2}), kw::QueueAccessError);

  // A raw client that skips the hello gets nothing and is dropped.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, broker->address().socket_path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const std::uint8_t get_request[] = {0, 0, 0, 9, 'G', 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(::send(fd, get_request, sizeof(get_request), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(get_request)));
  std::uint8_t buf[64];
  ssize_t n = 0, total = 0;
  while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) total += n;
  ::close(fd);
  EXPECT_EQ(n, 0);  // closed by the manager
  EXPECT_LT(total, 60);  // a refusal at most, never the queued item

  // The folder is private to this user.
  struct stat st {};
  ASSERT_EQ(::stat(broker->address().socket_path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The queued item is still there for the rightful consumer.
  auto m = good.get(5.0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, kw::MessageType::LIBRARY_COMPLETED);
}

TEST(WorkerLog, LevelFilteringAtTheSource) {
  auto broker = kw::Broker::start();
  auto queue = broker->log_inbox();
  struct Case {
    klog::Level min_level;
    const char* level;
    bool sent;
  };
  const Case cases[] = {
      {klog::Level::INFO, "DEBUG", false},   {klog::Level::INFO, "INFO", true},
      {klog::Level::INFO, "SUCCESS", true},  {klog::Level::SUCCESS, "SUCCESS", true},
      {klog::Level::SUCCESS, "INFO", false}, {klog::Level::WARNING, "CRITICAL", true},
      {klog::Level::DEBUG, "DEBUG", true},   {klog::Level::INFO, "TRACE", false},
  };
  for (const auto& c : cases) {
    kw::LoggerQueueHandler handler(queue, "w", c.min_level);
    handler.write(c.level, "m");
    auto got = queue.get(0.05);
    EXPECT_EQ(got.has_value(), c.sent) << c.level << " at minimum " << klog::level_name(c.min_level);
    if (got) {
      EXPECT_EQ(got->level, c.level);
    }
  }
}

TEST(WorkerLog, WorkerRecordsArriveVerbatimAndTheConsumerEndsOnEndOfFile) {
  auto broker = kw::Broker::start();
  auto queue = broker->log_inbox();
  const std::string text = "ratio {} of {0:>5} <b>&</b> {{literal}}";
  {
    kw::ProcessPoolTaskRunner runner(1);
    kw::ScopedRunner scope(runner);
    EXPECT_EQ(runner.submit("test_logging", Json{{"queue", queue.to_json()}, {"text", text}}).result(30), true);
  }
  klog::CaptureScope capture(klog::Level::DEBUG);
  std::thread consumer(kw::log_consumer, queue);
  // Both records are queued already; the consumer ends once the manager goes.
  auto t0 = Clock::now();
  while (capture.count(klog::Level::SUCCESS) == 0 && seconds_since(t0) < 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  broker->shutdown();
  consumer.join();

  auto records = capture.records();
  std::vector<klog::Record> from_worker;
  for (const auto& r : records)
    if (r.extra.contains("worker")) from_worker.push_back(r);
  ASSERT_EQ(from_worker.size(), 2u);  // the DEBUG record never left the worker
  EXPECT_EQ(from_worker[0].message, text);
  EXPECT_EQ(from_worker[0].level, klog::Level::INFO);
  EXPECT_EQ(from_worker[0].extra["worker"], "Test Worker");
  EXPECT_EQ(from_worker[1].level, klog::Level::SUCCESS);
  EXPECT_TRUE(capture.contains(klog::Level::DEBUG, "Log queue is empty, break"));
}

TEST(WorkerLog, UnknownLevelNamesAreLoggedAtInfoAndNoneEndsTheConsumer) {
  auto broker = kw::Broker::start();
  auto queue = broker->log_inbox();
  queue.put(kw::WorkerLogRecord{"NOTICE", "odd level", "w"});
  queue.put_none();
  klog::CaptureScope capture(klog::Level::DEBUG);
  kw::log_consumer(queue);  // returns at the none item
  EXPECT_TRUE(capture.contains(klog::Level::INFO, "odd level"));
}

TEST(StopEvent, SignalsSetTheEventAndAreLogged) {
  auto event = std::make_shared<kw::StopEvent>();
  klog::CaptureScope capture(klog::Level::DEBUG);
  {
    kw::SignalRoute route(event);
    EXPECT_FALSE(event->wait(0.01));
    ::raise(SIGTERM);
    EXPECT_TRUE(event->wait(5.0));
    auto t0 = Clock::now();
    while (!capture.contains(klog::Level::WARNING, "Received signal 15, initiating graceful shutdown...") &&
           seconds_since(t0) < 5)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(capture.contains(klog::Level::WARNING, "Received signal 15, initiating graceful shutdown..."));
}
