#pragma once
// Reading a run's details (condition, replicate, instrument model word) and
// a library file's statistics without blocking the window: each read runs
// in a child process of our own executable, started with a hidden role
// argument, which answers with one JSON line on standard output.
//
//   <exe> --karvost-detail-probe run <path>
//   <exe> --karvost-detail-probe library <path>
//
// The child side is run_detail_probe_if_requested (called from main before
// the dispatcher); the window side is ProcessDetailReader.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/settings_model.h"

class QObject;

namespace karvost::gui {

inline constexpr const char* DETAIL_PROBE_ARGUMENT = "--karvost-detail-probe";

// When argv[1] is the probe role: runs the probe named by argv[2] ("run" or
// "library") on the path argv[3], prints its JSON answer as one line on
// standard output, sets `exit_code` (0 when an answer was printed, 2 for a
// malformed request) and returns true. Otherwise returns false.
bool run_detail_probe_if_requested(int argc, char** argv, int& exit_code);

// The details of one run: opens it with load_dia_run, takes its condition,
// replicate and the model word of its "instrument_model" (each empty when
// absent, a replicate of 0 included). A failure logs its message at ERROR
// and gives the path with three empty texts and the message as `error`.
MsFileEntry load_input_file_info(const std::filesystem::path& ms_file);

// The statistics of a library file: ".ddb" opened read-only (candidate
// count of the table "candidate", 0 without it), ".txt"/".tsv" as a
// tab-separated table with a header line (its data rows), any other suffix
// "unknown"; a failure gives type "error" with the message.
LibraryFileInfo load_library_file_info(const std::filesystem::path& library_file);

// The JSON forms the child prints and the window reads back.
nlohmann::json ms_file_entry_to_json(const MsFileEntry& entry);
MsFileEntry ms_file_entry_from_json(const nlohmann::json& j);
nlohmann::json library_info_to_json(const LibraryFileInfo& info);
LibraryFileInfo library_info_from_json(const nlohmann::json& j);

// How the Input tab has details read. Results are delivered on the GUI
// thread; a failure of the read itself (not of the file) gives `error`.
class DetailReader {
 public:
  using RunCallback = std::function<void(const MsFileEntry& entry, const std::string& error)>;
  using LibraryCallback = std::function<void(const LibraryFileInfo& info, const std::string& error)>;
  virtual ~DetailReader() = default;
  virtual void read_run(const std::filesystem::path& ms_file, RunCallback done) = 0;
  virtual void read_library(const std::filesystem::path& library_file, LibraryCallback done) = 0;
};

// Reads in the calling process, posting each result to the GUI thread
// (tests, and tools that must not start processes).
class InProcessDetailReader : public DetailReader {
 public:
  void read_run(const std::filesystem::path& ms_file, RunCallback done) override;
  void read_library(const std::filesystem::path& library_file, LibraryCallback done) override;
};

// Reads in child processes: at most `max_parallel` at once (the machine's
// CPUs by default), the rest queued. `program` is our own executable
// (QCoreApplication::applicationFilePath() by default); `leading_arguments`
// come before the role argument. Destroying the reader drops queued reads
// and ends running children. This header stays free of Qt so that the
// entry point can include it.
class ProcessDetailReader : public DetailReader {
 public:
  explicit ProcessDetailReader(QObject* parent = nullptr, std::string program = {},
                               std::vector<std::string> leading_arguments = {}, int max_parallel = 0);
  ~ProcessDetailReader() override;
  ProcessDetailReader(const ProcessDetailReader&) = delete;
  ProcessDetailReader& operator=(const ProcessDetailReader&) = delete;

  void read_run(const std::filesystem::path& ms_file, RunCallback done) override;
  void read_library(const std::filesystem::path& library_file, LibraryCallback done) override;

  // Reads started and not yet answered, and queued reads.
  std::size_t pending() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace karvost::gui
