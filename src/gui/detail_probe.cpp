/*
 * Reads the details of a run or library file, either in this process or in one child process per
 * file. A child is started with the probe argument, a kind and a path; it reads the file and
 * prints its answer as one line of JSON, which the window side parses and hands to the callback.
 * Trouble with the file itself travels inside the answer, with exit code 0, while trouble with the
 * child or its answer goes into the callback's second argument. The JSON writers and readers here
 * must therefore agree on their keys.
 */
#include "foundation/logging.h"
#include "gui/detail_probe.h"

#include <cstdio>
#include <deque>
#include <fstream>
#include <string>

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/settings/settings.h"
#include "readers/load_dia_run.h"
#include "spectral_library/store.h"

namespace karvost::gui {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// ---- The child side --------------------------------------------------------

MsFileEntry load_input_file_info(const fs::path& ms_file) {
  MsFileEntry entry;
  entry.path = ms_file;
  // Keeps the path but empties the details, so an entry with an error never carries half-read
  // values.
  auto fail = [&](std::string message) {
    log::error("{}", message);
    entry.condition.clear();
    entry.replicate.clear();
    entry.instrument.clear();
    entry.error = std::move(message);
    return entry;
  };
  try {
    std::error_code ec;
    // With an error code passed, a failing check does not throw but counts as a missing file.
    if (!fs::exists(ms_file, ec)) throw FileNotFoundError(fmt::format("No such file or directory: '{}'", ms_file.string()));
    auto run = readers::load_dia_run(ms_file, true);
    const vyx::Run& r = run->as_run();
    const auto& attrs = run->attrs();
    auto model = attrs.find("instrument_model");
    // A missing, non-text or empty model is treated alike and ends as an error entry through the
    // KeyError handler below.
    if (model == attrs.end() || !model->is_string() || model->get<std::string>().empty())
      throw KeyError("'instrument_model'");
    entry.condition = r.condition().value_or(std::string());
    // A replicate of 0 counts as none, as an empty one does.
    entry.replicate = r.replicate() && *r.replicate() != 0 ? std::to_string(*r.replicate()) : std::string();
    entry.instrument = foundation::instrument_model_word(model->get<std::string>());
    return entry;
  } catch (const FileNotFoundError&) {
    return fail(fmt::format("Error: The file could not be found: {}", ms_file.string()));
  } catch (const PermissionError&) {
    return fail(fmt::format("Error: Permission denied to access the file: {}", ms_file.string()));
  } catch (const ValueError& e) {
    return fail(fmt::format("Error processing file content or data: {}, Details: {}", ms_file.string(), e.what()));
  } catch (const KeyError& e) {
    return fail(fmt::format("Error processing file content or data: {}, Details: {}", ms_file.string(), e.what()));
  } catch (const std::exception& e) {
    // Handlers are tried in order, so this general one has to stay last or it would take the
    // specific messages' place.
    return fail(fmt::format("An unexpected error occurred: {}, Details: {}", ms_file.string(), e.what()));
  }
}

namespace {

// Data rows of a tab-separated table with a header line; blank lines do not
// count. A file without even a header is an error.
std::int64_t count_table_rows(const fs::path& path) {
  // Binary mode keeps line ends as they are in the file; the carriage return of a Windows line end
  // is removed by hand below.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError(fmt::format("Cannot open {}", path.string()));
  std::string line;
  bool header = false;
  std::int64_t rows = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    // The first line that is not blank is the header, so a header, a blank line and two filled
    // lines count as 2 rows.
    if (!header) header = true;
    else ++rows;
  }
  if (!header) throw ValueError("No columns to parse from file");
  return rows;
}

}  // namespace

LibraryFileInfo load_library_file_info(const fs::path& library_file) {
  LibraryFileInfo info;
  try {
    // Bytes to units of 1024 * 1024, so 3145728 bytes give 3.0. This throws for a missing file,
    // whatever its suffix, and so leads to the "error" answer rather than to "unknown".
    const double size_mb = static_cast<double>(fs::file_size(library_file)) / 1048576.0;
    const std::string suffix = library_file.extension().string();
    // The suffix is compared as written: ".TSV" in capitals ends as "unknown".
    if (suffix == ".ddb") {
      // Counting never changes the file: the store is opened read-only.
      spectral_library::LibraryStore store(fs::canonical(library_file), /*read_only=*/true);
      info.type = ".ddb";
      // A store without the candidate table counts as 0 candidates, not as an error.
      info.candidates = store.check_table_exists("candidate") ? store.get_count("candidate") : 0;
      info.file_size_mb = size_mb;
      return info;
    }
    if (suffix == ".txt" || suffix == ".tsv") {
      info.type = suffix;
      info.candidates = count_table_rows(library_file);
      info.file_size_mb = size_mb;
      return info;
    }
  } catch (const std::exception& e) {
    log::error("Error loading library file info: {}", std::string(e.what()));
    // A new object, so that a type set before the exception does not remain in the answer.
    LibraryFileInfo failed;
    failed.type = "error";
    failed.error = e.what();
    return failed;
  }
  info.type = "unknown";
  return info;
}

Json ms_file_entry_to_json(const MsFileEntry& e) {
  return Json{{"path", e.path.string()},
              {"condition", e.condition},
              {"replicate", e.replicate},
              {"instrument", e.instrument},
              {"error", e.error}};
}

MsFileEntry ms_file_entry_from_json(const Json& j) {
  // Absent and null values read as empty, and an integer becomes its text, so a replicate of 3
  // gives "3". Other types throw, which the window side reports as a failed read.
  auto text = [&j](const char* key) -> std::string {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    if (!it->is_string()) throw TypeError(fmt::format("the run detail '{}' is not a text", key));
    return it->get<std::string>();
  };
  // Without this check an array or a number would pass as an entry with all fields empty, since
  // find matches nothing there.
  if (!j.is_object()) throw TypeError("the run details are not a mapping");
  MsFileEntry e;
  e.path = text("path");
  e.condition = text("condition");
  e.replicate = text("replicate");
  e.instrument = text("instrument");
  e.error = text("error");
  return e;
}

// The figures are written only for the types that have them; "unknown" goes out with its type
// alone.
Json library_info_to_json(const LibraryFileInfo& info) {
  Json j{{"type", info.type}};
  if (info.type == "error") {
    j["error"] = info.error;
  } else if (info.type == ".ddb" || info.type == ".txt" || info.type == ".tsv") {
    j["candidates"] = info.candidates;
    j["file_size_mb"] = info.file_size_mb;
  }
  return j;
}

// Only the type is required. Other keys that are absent or of the wrong kind leave the field at
// its default.
LibraryFileInfo library_info_from_json(const Json& j) {
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string())
    throw TypeError("the library details have no type");
  LibraryFileInfo info;
  info.type = j["type"].get<std::string>();
  if (auto it = j.find("candidates"); it != j.end() && it->is_number()) info.candidates = it->get<std::int64_t>();
  if (auto it = j.find("file_size_mb"); it != j.end() && it->is_number()) info.file_size_mb = it->get<double>();
  if (auto it = j.find("error"); it != j.end() && it->is_string()) info.error = it->get<std::string>();
  return info;
}

// Returns true when the program was started as a probe and has done its work, with exit_code set
// for the caller to end with. False leaves exit_code untouched and means a normal start.
bool run_detail_probe_if_requested(int argc, char** argv, int& exit_code) {
  if (argc < 2 || std::string_view(argv[1]) != DETAIL_PROBE_ARGUMENT) return false;
  if (argc != 4 || (std::string_view(argv[2]) != "run" && std::string_view(argv[2]) != "library")) {
    std::fprintf(stderr, "usage: %s %s run|library PATH\n", argv[0], DETAIL_PROBE_ARGUMENT);
    exit_code = 2;
    return true;
  }
  const fs::path path(argv[3]);
  const Json answer = std::string_view(argv[2]) == "run" ? ms_file_entry_to_json(load_input_file_info(path))
                                                         : library_info_to_json(load_library_file_info(path));
  log::flush();
  // One line; the window reads the last line of standard output.
  const std::string line = "\n" + answer.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  exit_code = 0;
  return true;
}

// ---- The window side -------------------------------------------------------

namespace {

// Queues the work for the application's event loop, so a callback runs after the caller has
// returned. Without an application there is no loop, and the work runs at once.
void post_to_gui(std::function<void()> work) {
  QObject* context = QCoreApplication::instance();
  if (!context) {
    work();
    return;
  }
  QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
}

}  // namespace

void InProcessDetailReader::read_run(const fs::path& ms_file, RunCallback done) {
  // The file is read here and blocks the caller; only the callback is deferred.
  MsFileEntry entry = load_input_file_info(ms_file);
  post_to_gui([entry = std::move(entry), done = std::move(done)] { done(entry, {}); });
}

void InProcessDetailReader::read_library(const fs::path& library_file, LibraryCallback done) {
  LibraryFileInfo info = load_library_file_info(library_file);
  post_to_gui([info = std::move(info), done = std::move(done)] { done(info, {}); });
}

// The queue and the children that work it off. At most max_parallel children run at once; each one
// that ends makes room for the next job.
struct ProcessDetailReader::Impl {
  struct Job {
    QStringList arguments;
    std::function<void(const Json& answer, const std::string& error)> done;
  };
  // Parent of the child processes and context of their connections: both
  // end with the reader.
  std::unique_ptr<QObject> context;
  QString program;
  QStringList leading;
  int max_parallel = 1;
  // Children started whose result has not been handled yet.
  int running = 0;
  std::deque<Job> queue;

  void enqueue(Job job) {
    queue.push_back(std::move(job));
    start_next();
  }
  void start_next();
};

ProcessDetailReader::ProcessDetailReader(QObject* parent, std::string program, std::vector<std::string> leading,
                                         int max_parallel)
    : impl_(std::make_unique<Impl>()) {
  impl_->context = std::make_unique<QObject>();
  (void)parent;  // the reader owns its children; a parent would only shorten their life
  // By default the child is this same program, which recognises the probe argument in
  // run_detail_probe_if_requested.
  impl_->program = program.empty() ? QCoreApplication::applicationFilePath() : QString::fromStdString(program);
  for (const auto& a : leading) impl_->leading << QString::fromStdString(a);
  // The limit must be at least 1, or start_next would never start a job.
  impl_->max_parallel = max_parallel > 0 ? max_parallel : std::max(1, machine_logical_cpus());
}

ProcessDetailReader::~ProcessDetailReader() {
  // Queued reads are dropped; deleting the context ends running children
  // (and disconnects their handlers) before the rest goes.
  impl_->queue.clear();
  impl_->context.reset();
}

std::size_t ProcessDetailReader::pending() const {
  // With a limit of 4 and ten new jobs this is 4 + 6 = 10.
  return static_cast<std::size_t>(impl_->running) + impl_->queue.size();
}

void ProcessDetailReader::read_run(const fs::path& ms_file, RunCallback done) {
  Impl::Job job;
  job.arguments = {QStringLiteral("run"), QString::fromStdString(ms_file.string())};
  // The path is captured by value because the job outlives this call.
  job.done = [ms_file, done = std::move(done)](const Json& answer, const std::string& error) {
    MsFileEntry failed;
    failed.path = ms_file;
    if (!error.empty()) {
      done(failed, error);
      return;
    }
    try {
      MsFileEntry entry = ms_file_entry_from_json(answer);
      // The path asked for replaces the one in the answer, which may have had bytes replaced on
      // its way through JSON; the caller can match the entry to its row.
      entry.path = ms_file;
      done(entry, {});
    } catch (const std::exception& e) {
      done(failed, e.what());
    }
  };
  impl_->enqueue(std::move(job));
}

void ProcessDetailReader::read_library(const fs::path& library_file, LibraryCallback done) {
  Impl::Job job;
  job.arguments = {QStringLiteral("library"), QString::fromStdString(library_file.string())};
  job.done = [done = std::move(done)](const Json& answer, const std::string& error) {
    if (!error.empty()) {
      done(LibraryFileInfo{}, error);
      return;
    }
    try {
      // An answer without a usable type throws and is reported like a failed child, with empty
      // details.
      done(library_info_from_json(answer), {});
    } catch (const std::exception& e) {
      done(LibraryFileInfo{}, e.what());
    }
  };
  impl_->enqueue(std::move(job));
}

void ProcessDetailReader::Impl::start_next() {
  // Both conditions are tested again after each start, as a child that fails to start may already
  // have called finish from within start and changed them.
  while (running < max_parallel && !queue.empty()) {
    Job job = std::move(queue.front());
    queue.pop_front();
    ++running;
    auto* process = new QProcess(context.get());
    // The child's log lines go to our console; its answer comes on stdout.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Both connections below hold their own copy of finish; the shared flag lets only the first
    // call through, so running is lowered and the callback made once per job.
    auto finished = std::make_shared<bool>(false);
    auto finish = [this, process, finished, done = std::move(job.done)](const Json& answer,
                                                                        const std::string& error) {
      if (*finished) return;
      *finished = true;
      // Lowered before the callback, so pending() no longer counts this job when asked from there.
      --running;
      // Deleted later because this runs inside one of the process's own signals.
      process->deleteLater();
      done(answer, error);
      start_next();
    };
    QObject::connect(process, &QProcess::errorOccurred, context.get(), [process, finish](QProcess::ProcessError err) {
      // No finished signal follows a failed start, so it is handled here. After a crash finished
      // does come, and the handler below reports it.
      if (err == QProcess::FailedToStart)
        finish(Json(), "the detail reader could not be started: " + process->errorString().toStdString());
    });
    QObject::connect(process, &QProcess::finished, context.get(),
                     [process, finish](int code, QProcess::ExitStatus status) {
                       const QByteArray out = process->readAllStandardOutput();
                       // Checked before the exit code, which means nothing after a crash.
                       if (status != QProcess::NormalExit) {
                         finish(Json(), "the detail reader crashed");
                         return;
                       }
                       if (code != 0) {
                         finish(Json(), fmt::format("the detail reader ended with exit code {}", code));
                         return;
                       }
                       // The answer is the last non-empty line.
                       const QList<QByteArray> lines = out.split('\n');
                       // Searched from the end, so anything the child printed before its answer is
                       // ignored.
                       for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
                         const QByteArray line = it->trimmed();
                         if (line.isEmpty()) continue;
                         try {
                           finish(Json::parse(line.toStdString()), {});
                         } catch (const std::exception& e) {
                           finish(Json(), std::string("the detail reader's answer is not JSON: ") + e.what());
                         }
                         return;
                       }
                       finish(Json(), "the detail reader gave no answer");
                     });
    QStringList args = leading;
    // With no leading arguments the child sees the probe argument, the kind and the path as
    // argv[1] to argv[3], the four-element argv that the probe checks for.
    args << QString::fromLatin1(DETAIL_PROBE_ARGUMENT) << job.arguments;
    process->start(program, args);
  }
}

}  // namespace karvost::gui
