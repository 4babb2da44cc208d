#pragma once
// Loading and completing the workflow settings tree: environment fallback
// of root keys, instrument detection, run path checks, automatic sizing of
// workers and threads, and the copy for the match-between-runs pass.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/settings/settings_tree.h"

namespace karvost::foundation {

// ---- Environment fallback -------------------------------------------------

// The root keys of the tree, in declaration order.
const std::vector<std::string>& settings_root_keys();

// The environment variable whose name equals `key` in any letter case, as
// (name, value); a variable of exactly that name is preferred.
std::optional<std::pair<std::string, std::string>> find_settings_environment_variable(std::string_view key);

// `mapping` completed from the environment: a root key that the mapping
// lacks takes the value of its environment variable (output_directory as
// the path text itself, ms_files and the sections as JSON texts); a section
// that both give is merged key by key (recursively), the mapping's keys
// winning. Keys in `skip` are left alone. A variable that is not valid JSON
// throws SettingsValidationError naming the key and the variable.
SettingsJson apply_environment_fallback(const SettingsJson& mapping, const std::set<std::string>& skip = {});

// ---- Checks -------------------------------------------------------------

// Logs INFO "Verifying {} input file(s)... (This may take a moment for
// network files)" and returns every path absolute with symbolic links
// resolved; paths that do not exist are kept.
std::vector<std::filesystem::path> validate_ms_files(const std::vector<std::filesystem::path>& ms_files);

// Logs DEBUG "Updated Config: " followed by the mapping as block YAML, in
// the mapping's own key order.
void print_updated_config(const SettingsJson& mapping);

// ---- Combinations ---------------------------------------------------------

// Values that each pass their own check but together make an analysis
// impossible or lose results: an optimisation order without "ms2_error" or
// "rt_error", fdr.group_level "genes", general.run_mbr without
// general.save_mbr_library, library.generate with fewer than 2 workers, runs
// sharing a file stem (ignoring letter case), named "logs" or "batches", with
// no name before the extension, or named like an output file (a stem ending
// in ".vyx", ".ddb", ".csv", ".tsv" or ".parquet").
// Construction runs it; the first adds one issue per fault, the second
// throws SettingsValidationError listing them.
void check_analysis_consistency(const DIAWorkflowSettings& settings, std::vector<SettingsIssue>& issues);
void check_analysis_settings(const DIAWorkflowSettings& settings);

// Every input the analysis will read, checked before any work: each run of
// ms_files (a Bruker ".d" run is a folder, any other run a file), the FASTA
// files when library.generate is on, and library.library_file when it is
// off (a DuckDB spectral library or a ".txt" table). One
// SettingsValidationError names each bad path and what is wrong with it:
// "does not exist", "is a directory", "is not readable", "is not a
// spectral library of this program (it is an SQLite database)", ...
void check_input_paths(const DIAWorkflowSettings& settings);

namespace settings_detail {
// The known name nearest to `key` (at most two edits away), or empty.
std::string nearest_name(const std::string& key, const std::vector<std::string>& known);
}  // namespace settings_detail

// ---- Instrument detection ---------------------------------------------

// Reads the instrument model text of a run (e.g. "Orbitrap Exploris 480").
// The run readers register one at start; the foundation cannot open runs.
using RunInstrumentReader = std::function<std::string(const std::filesystem::path&)>;
void set_run_instrument_reader(RunInstrumentReader reader);
bool has_run_instrument_reader();

// The model word of an instrument model text: the text split at every
// single space; one part gives itself, more give the second part.
std::string instrument_model_word(std::string_view instrument_model);

// The instrument class of a raw settings mapping: a non-empty
// library.instrument through INSTRUMENT_MAP, else the first run (".d"
// folder: "timsTOF"; any other run: its model word through
// INSTRUMENT_MAP). Throws SettingsError with the messages of the detection
// failures; a failure of the run reader propagates.
std::string get_instrument(const SettingsJson& mapping);

// ---- Automatic sizing ---------------------------------------------------

struct WorkerSizing {
  int n_workers = 0;
  int n_threads = 0;
  bool operator==(const WorkerSizing&) const = default;
};

// Workers and threads for `n_runs` runs on `n_cores` cores, the first run
// being `first_run_gib` GiB large with `available_gib` GiB of memory free:
// n_workers = max(4, min(2 * runs + 2, cores, floor(available / (size + 5)))),
// n_threads = max(1, cores / n_workers + 1).
WorkerSizing compute_worker_sizing(std::size_t n_runs, int n_cores, double first_run_gib, double available_gib);

// What sizing reads of the machine; empty fields are unknown.
struct SystemProbe {
  std::optional<int> logical_cpus;
  std::optional<std::uint64_t> available_memory_bytes;
};
SystemProbe probe_system();

// Size of a run in GiB as the file system reports it for the path itself
// (a folder's own entry size, not its content); 1.0 when it does not exist.
double run_size_gib(const std::filesystem::path& path);

// Completes general.n_cores, n_threads and n_workers of `settings` with the
// given machine figures; see DIAWorkflowSettings::auto_set_n_workers_and_threads.
void auto_set_n_workers_and_threads(DIAWorkflowSettings& settings, const SystemProbe& probe);

}  // namespace karvost::foundation
