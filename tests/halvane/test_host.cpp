// The hosting layer over the embedded runtime, and the bridge's start-up.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <latch>
#include <thread>
#include <vector>

#include "foundation/logging.h"
#include "foundation/paths.h"
#include "halvane/net_wrapper.h"
#include "halvane/startup.h"
#include "host_fixture.h"
#include "run_writers/mzml_writer.h"
#include "support/temp_dir.h"
#include "vyx/parsers/mzml_reader.h"

// Tests the hosting layer, the wrapper classes on top of it and the start-up rules of the bridge.
// Tests that can share one runtime use host_with_test_types in this process. Those that need an
// unstarted runtime, another environment or a crash go through run_child, which starts this same
// binary again with a filter for one DISABLED_HostChild test and collects its exit code, signal
// and output. The parent test then judges that result, so each child test works as the second half
// of a test above it.
extern char** environ;

namespace karvost::halvane::testing {

namespace fs = std::filesystem;

// Starts the runtime and loads the test assembly on the first call; later calls only return the
// host. Threads that arrive during the first call wait for it. If start or load throws, call_once
// leaves the flag unset and the next caller tries again.
DotNetHost& host_with_test_types() {
  static std::once_flag once;
  DotNetHost& host = DotNetHost::instance();
  std::call_once(once, [&] {
    host.start();
#ifdef KARVOST_TEST_TYPES_DLL
    fs::path dll = KARVOST_TEST_TYPES_DLL;
#else
    fs::path dll = foundation::executable_dir() / ".." / "tests" / "halvane" / "dotnet" / "KarvostTestTypes.dll";
#endif
    host.load_assembly(dll.string());
  });
  return host;
}

// Runs one DISABLED_HostChild test in a new process, with env laid over the current environment.
// The result carries either an exit code or a signal, plus the combined output, which callers
// print when a check fails.
ChildResult run_child(const std::string& name, const std::map<std::string, std::string>& env) {
  ::karvost::testing::TempDir dir;
  // The log lives in the temporary directory, so it has to be read before dir goes out of scope at
  // return.
  const fs::path out = dir / "child.log";
  // The link names the running binary itself, whatever argv[0] or the working directory say.
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=DISABLED_HostChild." + name;
  // The DISABLED_ prefix keeps the child tests out of a normal run; this flag lets the filter
  // reach them.
  std::string also = "--gtest_also_run_disabled_tests";
  // The array holds bare pointers into the three strings, which must stay alive and unchanged
  // until the spawn.
  std::vector<char*> argv{exe.data(), filter.data(), also.data(), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    // An overridden variable is left out here and added below, so the child never sees two entries
    // for one key.
    if (!env.count(key)) env_text.push_back(entry);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete: a later push_back could move the strings
  // and leave them dangling.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the child in the order they were added. Standard output is opened first
  // and then duplicated onto standard error, so both write to one file through a shared offset and
  // neither overwrites the other.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ChildResult result;
  // posix_spawn returns its error number directly. There is no child to wait for in this case.
  if (rc != 0) {
    result.output = "posix_spawn failed";
    return result;
  }
  // The steady clock keeps the 60 second limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  for (;;) {
    // With WNOHANG the call returns 0 while the child still runs, and the loop sleeps 20 ms before
    // it asks again.
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The killed child still has to be reaped, and this wait also fills status. A timeout
      // therefore shows up below as SIGKILL, and only the text in output tells it apart from a
      // crash of the child's own.
      waitpid(pid, &status, 0);
      result.output = "child timed out\n";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  // Appends, so that the timeout line stays in front of what the child wrote.
  result.output += ss.str();
  return result;
}

namespace {

// Collects the records logged while it lives.
struct LogCapture {
  std::vector<log::Record> records;
  std::mutex mutex;
  int id;
  // The callback keeps a pointer to this object, so a capture must stay where it was built; its
  // mutex member already rules out copying and moving.
  LogCapture() {
    id = log::add_sink(std::make_shared<log::CallbackSink>([this](const log::Record& r) {
      std::lock_guard lock(mutex);
      records.push_back(r);
    }));
  }
  // The sink is removed before the members are destroyed, so it is unregistered while records and
  // mutex still exist.
  ~LogCapture() { log::remove_sink(id); }
  // Copies the messages of warning level in the order they were logged, holding the lock the
  // callback uses.
  std::vector<std::string> warnings() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& r : records) {
      if (r.level == log::Level::WARNING) out.push_back(r.message);
    }
    return out;
  }
};

constexpr const char* kSample = "Karvost.HostTest.Sample";

// Same kind and, for everything but objects, the same value.
bool same_value(const NetValue& a, const NetValue& b) {
  // The kinds are compared first because std::get below throws when b holds another alternative.
  // It also makes the comparison strict: an int 5 and a 64-bit 5 differ.
  if (a.kind() != b.kind()) return false;
  return std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, NetObject>) {
          // Objects count as the same only if both refer to one managed object.
          return x.same_as(std::get<NetObject>(b.variant()));
        } else {
          return x == std::get<X>(b.variant());
        }
      },
      a.variant());
}

// ---------------------------------------------------------------------------
// Calls, arguments and results

TEST(DotNetHost, ScalarArgumentsAndResultsKeepTheirValues) {
  DotNetHost& host = host_with_test_types();
  NetObject s = host.construct(kSample);
  struct Case {
    const char* method;
    NetArgs args;
    NetValue expected;
  };
  // The numbers are picked to expose narrowing. 1 << 40 does not fit 32 bits, and 4000000000 does
  // not fit a signed 32-bit integer, so the UInt result is expected as a 64-bit value. A character
  // goes in and comes out as its code, 97 to 98. A null value stands for an empty nullable in both
  // directions.
  const std::vector<Case> cases = {
      {"Add", {NetValue(2), NetValue(3)}, NetValue(5)},
      {"AddLong", {NetValue(std::int64_t{1} << 40), NetValue(1)}, NetValue((std::int64_t{1} << 40) + 1)},
      {"Half", {NetValue(3.0)}, NetValue(1.5)},
      {"Not", {NetValue(true)}, NetValue(false)},
      {"NextChar", {NetValue(97)}, NetValue(98)},
      {"Byte", {NetValue(7)}, NetValue(8)},
      {"Short", {NetValue(-3)}, NetValue(-4)},
      {"UInt", {NetValue(std::int64_t{4000000000})}, NetValue(std::int64_t{4000000001})},
      {"ULong", {NetValue(std::int64_t{1} << 62)}, NetValue((std::int64_t{1} << 62) + 1)},
      // Enumerations arrive as their integers and integers go in as them.
      {"Widen", {NetValue(std::int64_t{5000000000})}, NetValue(std::int64_t{5000000000})},
      {"NullableIncrement", {NetValue(4)}, NetValue(5)},
      {"NullableIncrement", {NetValue()}, NetValue()},
      {"NullableDouble", {NetValue(true)}, NetValue(2.5)},
      {"NullableDouble", {NetValue(false)}, NetValue()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    NetValue got = host.call(s, c.method, c.args);
    EXPECT_TRUE(same_value(got, c.expected)) << got.kind_name();
  }
}

TEST(DotNetHost, OverloadIsChosenByCountAndKindOfArguments) {
  DotNetHost& host = host_with_test_types();
  NetObject s = host.construct(kSample);
  NetObject other = host.construct(kSample);
  // The value 1 appears as a 32-bit and as a 64-bit integer and must reach different overloads, so
  // the C++ type of an argument matters and not just its value.
  const std::vector<std::pair<NetArgs, std::string>> cases = {
      {{NetValue(1)}, "int"},
      {{NetValue(std::int64_t{1})}, "long"},
      {{NetValue(2.5)}, "double"},
      {{NetValue("x")}, "string"},
      {{NetValue(other)}, "sample"},
      {{NetValue(1), NetValue(2)}, "int,int"},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(host.call(s, "Kind", args).as_string(), expected);
  }
  // Constructors likewise.
  EXPECT_EQ(host.get_property(host.construct(kSample), "Name").as_string(), "unnamed");
  EXPECT_EQ(host.get_property(host.construct(kSample, {NetValue("x")}), "Count").as_int32(), 1);
  // A double selects a constructor of its own, recognisable by the name it sets.
  EXPECT_EQ(host.get_property(host.construct(kSample, {NetValue(2.5)}), "Name").as_string(), "weighed");
  EXPECT_EQ(host.get_property(host.construct(kSample, {NetValue("y"), NetValue(9)}), "Count").as_int32(), 9);
}

TEST(DotNetHost, ArgumentsThatFitNoOverloadAreRefusedBeforeTheCall) {
  DotNetHost& host = host_with_test_types();
  NetObject s = host.construct(kSample);
  // Each case must end in TypeError, the binding error, and not in the DotNetError that a running
  // method would raise. 300 is above the byte maximum of 255 and must not wrap to 44.
  const std::vector<std::pair<const char*, NetArgs>> cases = {
      {"Add", {NetValue("a"), NetValue(1)}},  // text for an integer
      {"Add", {NetValue(1)}},                 // too few
      {"Add", {NetValue(1.5), NetValue(1)}},  // a fraction for an integer
      {"Byte", {NetValue(300)}},              // out of the byte's range
      {"Not", {NetValue(1)}},                 // integer for a boolean
      {"Missing", {}},
  };
  for (const auto& [method, args] : cases) {
    SCOPED_TRACE(method);
    EXPECT_THROW(host.call(s, method, args), TypeError);
  }
  EXPECT_THROW(host.set_property(s, "Count", NetValue("many")), TypeError);
  EXPECT_THROW(host.get_property(s, "Nope"), TypeError);
  EXPECT_THROW(host.construct(kSample, {NetValue(true)}), TypeError);
  EXPECT_THROW(host.get_class("Karvost.HostTest.Nothing"), TypeError);
  // find_class reports an unknown name with an empty handle, where get_class throws.
  EXPECT_FALSE(host.find_class("Karvost.HostTest.Nothing"));
}

TEST(DotNetHost, PropertiesFieldsAndStaticsReadAndWrite) {
  DotNetHost& host = host_with_test_types();
  NetObject s = host.construct(kSample, {NetValue("abc"), NetValue(3)});
  EXPECT_EQ(host.get_property(s, "Name").as_string(), "abc");
  host.set_property(s, "Count", NetValue(7));
  EXPECT_EQ(host.get_property(s, "Count").as_int32(), 7);
  host.set_property(s, "Weight", NetValue(2));  // an integer where a double is expected
  EXPECT_EQ(host.get_property(s, "Weight").as_double(), 2.0);
  host.set_property(s, "Colour", NetValue(4));
  EXPECT_EQ(host.get_property(s, "Colour").as_int32(), 4);
  // The enumeration value was read back as a plain integer, so passing it on selects the int
  // overload.
  EXPECT_EQ(host.call(s, "Kind", {host.get_property(s, "Colour")}).as_string(), "int");

  EXPECT_TRUE(host.get_property(s, "Next").is_null());
  NetObject next = host.construct(kSample);
  host.set_property(s, "Next", NetValue(next));
  // The property gives back the very object that was stored, not a copy.
  EXPECT_TRUE(host.get_property(s, "Next").as_object().same_as(next));
  host.set_property(s, "Optional", NetValue(11));
  EXPECT_EQ(host.get_property(s, "Optional").as_int32(), 11);
  // Writing null clears the nullable property again, and reading it then gives null instead of 0.
  host.set_property(s, "Optional", NetValue());
  EXPECT_TRUE(host.get_property(s, "Optional").is_null());

  EXPECT_EQ(host.get_field(s, "Field").as_int32(), 42);
  NetClass klass = host.get_class(kSample);
  EXPECT_EQ(host.get_static_field(klass, "Greeting").as_string(), "hello");
  // The counter is static and shared by the whole process, so it is reset to make the 1 after Make
  // independent of earlier tests.
  host.set_static_property(klass, "Created", NetValue(0));
  NetObject made = host.call_static(klass, "Make", {NetValue("m"), NetValue(2)}).as_object();
  EXPECT_EQ(host.get_static_property(klass, "Created").as_int32(), 1);
  EXPECT_EQ(made.type_name(), kSample);
  EXPECT_EQ(host.call(made, "ToString").as_string(), "Sample(m)");

  // The one query covers properties, fields and methods, static ones included.
  for (const char* name : {"Name", "Field", "Make", "Kind", "ToString"}) EXPECT_TRUE(host.has_member(s, name)) << name;
  EXPECT_FALSE(host.has_member(s, "Missing"));
}

TEST(DotNetHost, ExceptionsArriveAsOurErrorsWithTheirMessage) {
  DotNetHost& host = host_with_test_types();
  NetObject s = host.construct(kSample);
  try {
    host.call(s, "Fail", {NetValue("boom at scan 7")});
    FAIL() << "no error";
  } catch (const DotNetError& e) {
    EXPECT_STREQ(e.what(), "boom at scan 7");
    EXPECT_EQ(e.type_name(), "System.InvalidOperationException");
    // is_a also matches base classes: InvalidOperationException derives from SystemException but
    // not from ArgumentException.
    EXPECT_TRUE(e.is_a("System.SystemException"));
    EXPECT_FALSE(e.is_a("System.ArgumentException"));
  }
  try {
    host.call(s, "FailArgument", {NetValue("scan")});
    FAIL() << "no error";
  } catch (const DotNetError& e) {
    EXPECT_TRUE(e.is_a("System.ArgumentException"));
    // Looks for a part of the message only, because the framework can add the parameter name to
    // the text of an argument exception.
    EXPECT_NE(std::string(e.what()).find("value missing"), std::string::npos) << e.what();
  }
  EXPECT_THROW(host.call(s, "FailNull"), NullReferenceError);
  // A member used on a null reference is a null reference too.
  EXPECT_THROW(host.get_property(NetObject(), "Name"), NullReferenceError);
}

TEST(DotNetHost, MissingOrBrokenAssembliesFailWithTheirKind) {
  DotNetHost& host = host_with_test_types();
  ::karvost::testing::TempDir dir;
  // An absent file and an unreadable one give different error types, which lets a caller tell a
  // missing installation from a damaged one.
  EXPECT_THROW(host.load_assembly((dir / "Absent.dll").string()), FileNotFoundError);
  std::ofstream(dir / "Broken.dll") << "not an assembly";
  EXPECT_THROW(host.load_assembly((dir / "Broken.dll").string()), ImportError);
  EXPECT_THROW(host.reference_assembly("Karvost.No.Such.Assembly"), FileNotFoundError);
  // Loading the same assembly again is harmless.
  const std::vector<std::string> before = host.referenced_assemblies();
  host.reference_assembly("System.Core");
  host.reference_assembly("System.Core");
  // The list may grow by one if System.Core was not referenced before, but the second call must
  // not add it again.
  EXPECT_LE(host.referenced_assemblies().size(), before.size() + 1);
}

TEST(DotNetHost, CallsFromSeveralThreads) {
  DotNetHost& host = host_with_test_types();
  std::atomic<int> wrong{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference.
    threads.emplace_back([&, t] {
      try {
        NetObject s = host.construct(kSample, {NetValue("t" + std::to_string(t)), NetValue(t)});
        for (int i = 0; i < 200; ++i) {
          if (host.call(s, "Add", {NetValue(i), NetValue(t)}).as_int32() != i + t) ++wrong;
          std::vector<double> ramp = host.call_static("Karvost.HostTest.Arrays", "Ramp", {NetValue(50)}).as_double_vector();
          // The size test comes first, so a short array is never indexed. The last element is 49 *
          // 0.5 = 24.5.
          if (ramp.size() != 50 || ramp[49] != 24.5) ++wrong;
        }
        if (host.get_property(s, "Name").as_string() != "t" + std::to_string(t)) ++wrong;
      } catch (...) {
        ++errors;
      }
    });
  }
  // The joins come before the counters are read and before the locals that the threads refer to go
  // away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

// Threads that called into the runtime and then wait in native code must not
// stall a collection another thread starts, and threads that end after
// calling in must not take the process with them; rounds of fresh threads.
TEST(DotNetHost, CollectionWhileOtherCallersWaitAndCallersThatEnd) {
  DotNetHost& host = host_with_test_types();
  std::atomic<int> errors{0};
  for (int round = 0; round < 3; ++round) {
    // No thread passes this latch until all eight have called into the runtime, so they are all
    // known to it when the collection starts.
    std::latch called(8);
    std::latch collected(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        try {
          NetObject s = host.construct(kSample, {NetValue("w" + std::to_string(t)), NetValue(t)});
          if (host.call(s, "Add", {NetValue(1), NetValue(t)}).as_int32() != 1 + t) ++errors;
          called.arrive_and_wait();
          if (t == 0) {
            // Twenty arrays of 10000 doubles put pressure on the heap before the explicit
            // collection.
            for (int i = 0; i < 20; ++i) host.call_static("Karvost.HostTest.Arrays", "Ramp", {NetValue(10000)});
            host.call_static("System.GC", "Collect", {});
            // Releases the seven waiting threads, and only after the collection has returned.
            collected.count_down();
          } else {
            collected.wait();  // parked in native code during the collection
          }
          // Each object was made before the collection and must still be reachable through its
          // handle afterwards.
          if (host.get_property(s, "Name").as_string() != "w" + std::to_string(t)) ++errors;
        } catch (...) {
          ++errors;
        }
      });
    }
    // Ends this round's threads before the next round creates new ones and before the latches are
    // destroyed.
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(errors.load(), 0);
}

// ---------------------------------------------------------------------------
// The wrapper base

// An owning wrapper: its constructor makes a fresh vendor object.
class OwningSettings : public CommonCoreDataObject {
 public:
  // Gives every default-built instance an object of its own, which is what get_wrapper has to set
  // aside when it is handed an existing one.
  OwningSettings() { create_wrapped("Karvost.HostTest.Settings"); }
  int level() const { return get("Level").as_int32(); }
  void set_level(int v) const { set("Level", NetValue(v)); }
  // get_optional gives null both for a member the object lacks and for one that is present but
  // unset, where get is for members that must exist.
  NetValue label() const { return get_optional("Label"); }
  NetValue colour() const { return get_optional("Colour"); }
};

// A view wrapper: gets its vendor object only through get_wrapper.
class ViewSample : public NetWrapperBase {
 public:
  std::string name() const { return get("Name").as_string(); }
};

TEST(NetWrapper, EmptyWrapperFailsOnFirstUse) {
  host_with_test_types();
  // Wrapping a null object succeeds; the error is put off until a member needs the object.
  ViewSample empty = NetWrapperBase::get_wrapper<ViewSample>(NetObject());
  EXPECT_FALSE(empty.holds_object());
  try {
    empty.name();
    FAIL() << "no error";
  } catch (const CoreError& e) {
    EXPECT_STREQ(e.what(), "This object was not initialized properly.");
  }
  // A default-built view behaves like one wrapped around null.
  EXPECT_THROW(ViewSample().get_wrapped_object(), CoreError);
  EXPECT_FALSE(ViewSample().holds_object());
}

TEST(NetWrapper, GetWrapperHoldsTheGivenObjectNotAFreshOne) {
  DotNetHost& host = host_with_test_types();
  NetObject given = host.construct("Karvost.HostTest.Settings");
  host.set_property(given, "Level", NetValue(9));
  // The default constructor of this class makes a new object, so the identity check and the level
  // of 9 show that the wrapper ended up with the given one.
  OwningSettings w = NetWrapperBase::get_wrapper<OwningSettings>(given);
  EXPECT_TRUE(w.get_wrapped_object().same_as(given));
  EXPECT_EQ(w.level(), 9);
  w.set_level(5);  // writes through to the held object
  EXPECT_EQ(host.get_property(given, "Level").as_int32(), 5);
  auto p = NetWrapperBase::get_wrapper_ptr<ViewSample>(host.construct("Karvost.HostTest.Sample", {NetValue("v")}));
  EXPECT_EQ(p->name(), "v");
  // An optional member that the vendor object lacks reads as null.
  EXPECT_TRUE(w.colour().is_null());
  EXPECT_TRUE(w.label().is_null());  // present but unset
}

TEST(NetWrapper, CommonCoreDataObjectForwardsEqualityAndDefaults) {
  host_with_test_types();
  OwningSettings a;
  OwningSettings b;
  // Two fresh objects have equal content but separate identities, which separates deep_equals from
  // equals.
  EXPECT_TRUE(a.deep_equals(b));
  EXPECT_FALSE(a.equals(b));  // reference equality of two objects
  EXPECT_TRUE(a.equals(a));
  a.perform_default_settings();
  EXPECT_EQ(a.level(), 3);
  EXPECT_EQ(a.label().as_string(), "default");
  // The defaults changed only a, so the two no longer match in content.
  EXPECT_FALSE(a.deep_equals(b));
  EXPECT_EQ(a.get_hash_code(), 93);
  // The argument is an empty wrapper, and it fails as any other use of one does.
  EXPECT_THROW(a.deep_equals(ViewSample()), CoreError);
}

// Works on names alone, so no host is needed. thermo_name puts the vendor's root namespace in
// front of the given rest.
TEST(NetWrapper, FacadeNamesVendorTypes) {
  EXPECT_EQ(thermo_name("CommonCore.Data.Business.RunHeader"), "ThermoFisher.CommonCore.Data.Business.RunHeader");
  EXPECT_EQ(ThermoFisher::CommonCore::RawFileReader::name, "ThermoFisher.CommonCore.RawFileReader");
  EXPECT_EQ(ThermoFisher::CommonCore::Data::FilterEnums::name, "ThermoFisher.CommonCore.Data.FilterEnums");
  EXPECT_EQ(ThermoFisher::bound_namespaces().size(), 6u);
}

// ---------------------------------------------------------------------------
// Start-up rules

TEST(Startup, NetVersionFollowsTheRuntimeMajorVersion) {
  // The steps lie at 5 and 8: anything below 5 gives net4, 5 to 7 give net5, and 8 and later give
  // net8.
  const std::vector<std::pair<int, std::string>> cases = {
      {3, "net4"}, {4, "net4"}, {5, "net5"}, {6, "net5"}, {7, "net5"}, {8, "net8"}, {9, "net8"}};
  for (const auto& [version, expected] : cases) EXPECT_EQ(net_version_for(version), expected) << version;
}

TEST(Startup, DllPathIsAbsoluteWithForwardSlashes) {
  // The ".." is resolved in the path text, so some/where/../dll becomes some/dll without these
  // directories having to exist.
  const std::string p = dll_path_for(fs::path("some") / "where" / ".." / "dll", "net4");
  EXPECT_TRUE(fs::path(p).is_absolute()) << p;
  EXPECT_EQ(p.find('\\'), std::string::npos);
  EXPECT_EQ(p, (fs::current_path() / "some" / "dll").generic_string() + "/net4");
}

TEST(Startup, VendorAssembliesDependOnTheRuntimeVersion) {
  const std::vector<std::string> below5 = {
      "ThermoFisher.CommonCore.Data.dll", "ThermoFisher.CommonCore.RawFileReader.dll",
      "ThermoFisher.CommonCore.MassPrecisionEstimator.dll", "ThermoFisher.CommonCore.BackgroundSubtraction.dll",
      "OpenMcdf.dll"};
  // Vectors are compared, so the order counts too. From version 5 on one more file follows at the
  // end.
  EXPECT_EQ(thermo_assembly_files(4), below5);
  std::vector<std::string> from5 = below5;
  from5.push_back("OpenMcdf.Extensions.dll");
  EXPECT_EQ(thermo_assembly_files(5), from5);
  EXPECT_EQ(thermo_assembly_files(8), from5);
  EXPECT_EQ(framework_assemblies(), (std::vector<std::string>{"System", "System.Core", "System.Data",
                                                              "System.Configuration", "System.Xml", "mscorlib"}));
}

TEST(Startup, RuntimeStartsOnceWithOneCoreclrWarning) {
  // A runtime that an earlier test has started cannot show its first start again, so the check
  // needs a new process. Failed expectations in the child come back as a nonzero exit code.
  ChildResult r = run_child("StartTwice");
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST(Startup, MissingAssembliesDisableThermoAndMzmlStillReads) {
  ::karvost::testing::TempDir empty;
  // The variable points the child at an existing but empty directory, so no vendor assembly can be
  // found there.
  ChildResult r = run_child("MissingAssemblies", {{"KARVOST_DLL_DIR", empty.path().string()}});
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST(Startup, BuiltStandInAssembliesLoad) {
  // Skips instead of failing, since the assemblies come from a separate build step.
  if (!fs::exists(dll_base_path() / "net4" / "ThermoFisher.CommonCore.Data.dll")) {
    GTEST_SKIP() << "the stand-in assemblies are not built in " << dll_base_path();
  }
  ChildResult r = run_child("StandIns");
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST(Startup, ProcessWithRuntimeKeepsSignalsChildrenAndExit) {
  ChildResult r = run_child("SignalsAndExit");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.signal, 0) << r.output;
  // An exit code of 0 alone would not show that a test ran, so the summary line is required as
  // well.
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

// A process with the runtime that fails in native code ends (with its
// signal) instead of hanging in the runtime's crash handling, and leaves no
// dump files behind.
TEST(Startup, NativeCrashWithRuntimeEndsTheProcess) {
  ::karvost::testing::TempDir cwd;
  for (const char* name : {"Abort", "NativeSegfault"}) {
    SCOPED_TRACE(name);
    ChildResult r = run_child(name, {{"KARVOST_CHILD_CWD", cwd.path().string()}});
    // A child killed at the time limit also reports a signal, so the next check is needed to tell
    // a real crash from a hang.
    EXPECT_NE(r.signal, 0) << r.output;
    EXPECT_EQ(r.output.find("child timed out"), std::string::npos) << r.output;
  }
  // Both children worked in this directory. Their logs go to a directory of run_child, so anything
  // found here was left by the crash.
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

// ---------------------------------------------------------------------------
// Children: each runs in a fresh process started by a test above.

TEST(DISABLED_HostChild, StartTwice) {
  // The capture has to exist before the start, or the warning would be missed.
  LogCapture capture;
  DotNetHost& host = DotNetHost::instance();
  // Holds only because the process is new and nothing has started the host yet.
  EXPECT_FALSE(host.started());
  host.start();
  host.start();  // no-op
  EXPECT_TRUE(host.started());
  EXPECT_EQ(host.runtime_kind(), "mono");
  EXPECT_EQ(host.runtime_version_major(), 4);
  // The comparison is with a list of exactly one entry, so a second warning from the repeated
  // start would fail.
  EXPECT_EQ(capture.warnings(), std::vector<std::string>{std::string(kCoreclrFallbackWarning)});
}

TEST(DISABLED_HostChild, MissingAssemblies) {
  LogCapture capture;
  EXPECT_FALSE(thermo_available());
  // Asking again must give the same answer without logging again, which the counts below confirm.
  EXPECT_FALSE(thermo_available());
  // The runtime's own fallback warning only (the Thermo reader adds its
  // one warning), and once a line naming the missing file.
  EXPECT_EQ(capture.warnings(), std::vector<std::string>{std::string(kCoreclrFallbackWarning)});
  int naming = 0;
  for (const auto& r : capture.records)
    naming += r.level == log::Level::INFO && r.message.find("ThermoFisher.CommonCore.Data.dll") != std::string::npos;
  // Counts INFO records naming the missing file; two would mean that the failed start was reported
  // twice.
  EXPECT_EQ(naming, 1);
  // thermo_available turns the failure into false, while thermo_startup passes it on as an
  // exception.
  EXPECT_THROW(thermo_startup(), FileNotFoundError);

  ::karvost::testing::TempDir dir;
  const fs::path path = dir / "run.mzML";
  {
    ::karvost::testing::MzmlWriter writer(path);
    ::karvost::testing::MzmlFixtureSpectrum s;
    s.rt_seconds = 60.0;
    s.mzs = {400.0, 500.5};
    s.ints = {10.0, 20.0};
    writer.add(s);
  }
  vyx::mzml::IndexedMzMLReader reader(path);
  // Reading mzML must work in a process where the vendor side is unavailable. The size is asserted
  // before spectrum 0 is read.
  ASSERT_EQ(reader.size(), 1u);
  vyx::mzml::SpectrumRecord rec = reader.read(0, true);
  ASSERT_EQ(rec.mzs.size(), 2u);
  EXPECT_EQ(rec.mzs[1], 500.5);
  EXPECT_EQ(rec.intensities[1], 20.0);
}

TEST(DISABLED_HostChild, StandIns) {
  ASSERT_TRUE(thermo_available());
  const BridgeState& st = thermo_startup();
  EXPECT_EQ(st.dotnet_version, 4);
  EXPECT_EQ(st.net_version, "net4");
  EXPECT_EQ(st.dll_path, dll_path_for(dll_base_path(), "net4"));
  DotNetHost& host = DotNetHost::instance();
  for (std::string_view ns : ThermoFisher::bound_namespaces()) EXPECT_TRUE(host.has_namespace(ns)) << ns;
  std::vector<std::string> refs = host.referenced_assemblies();
  // Version 4 does not include the extensions assembly, and OpenMcdf itself must be referenced
  // exactly once.
  EXPECT_EQ(std::count(refs.begin(), refs.end(), "OpenMcdf.Extensions"), 0);
  EXPECT_EQ(std::count(refs.begin(), refs.end(), "OpenMcdf"), 1);
}

// Does nothing without the variable. The crash tests call it first, so that dump files would land
// in the directory the parent inspects.
void enter_child_cwd() {
  if (const char* dir = std::getenv("KARVOST_CHILD_CWD")) fs::current_path(dir);
}

TEST(DISABLED_HostChild, Abort) {
  enter_child_cwd();
  // The runtime has to be running before the abort, since its crash handling is what is being
  // tested.
  host_with_test_types();
  std::abort();
}

TEST(DISABLED_HostChild, NativeSegfault) {
  enter_child_cwd();
  host_with_test_types();
  // volatile keeps the compiler from removing the write that causes the fault.
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

std::atomic<int> g_signals_seen{0};
// Each signal sets its own bit: SIGINT 1, SIGTERM 2, any other 4. Having seen both gives 3, and a
// stray signal would make the total differ.
extern "C" void on_signal(int signo) { g_signals_seen |= signo == SIGINT ? 1 : signo == SIGTERM ? 2 : 4; }

TEST(DISABLED_HostChild, SignalsAndExit) {
  // SIGINT and SIGTERM handling as the task runner installs it, before the
  // runtime starts (the runtime starts lazily, inside a running task) and
  // after it: both still reach our handler.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &sa, nullptr), 0);
  DotNetHost& host = host_with_test_types();
  // raise returns only after the handler has run in this thread, so the value can be checked at
  // once.
  raise(SIGINT);
  EXPECT_EQ(g_signals_seen.load(), 1);
  ASSERT_EQ(sigaction(SIGTERM, &sa, nullptr), 0);
  raise(SIGTERM);
  EXPECT_EQ(g_signals_seen.load(), 3);
  // A child process's exit status still reaches our waitpid.
  pid_t pid = 0;
  // posix_spawn takes pointers to non-const characters, so the arguments are arrays and not string
  // literals.
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  char cmd[] = "exit 3";
  char* argv[] = {sh, dash_c, cmd, nullptr};
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  // If the runtime had collected the child's status first, this call would fail instead of
  // returning the pid.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // A null reference inside the runtime is an error, not a crash.
  EXPECT_THROW(host.call(host.construct(kSample), "FailNull"), NullReferenceError);
  // Worker threads that used the runtime and ended leave the exit clean.
  std::thread([&] { host.construct(kSample); }).join();
}

}  // namespace
}  // namespace karvost::halvane::testing
