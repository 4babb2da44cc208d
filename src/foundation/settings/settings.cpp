/*
 * Builds a complete DIAWorkflowSettings from a raw mapping, a YAML file or ready-made section
 * records. Both construction routes first fill gaps from the environment, then read the merged
 * mapping into the typed tree, check combinations of values, make the run paths absolute and size
 * workers and threads. The order matters: combinations are judged on typed values, and sizing
 * looks at the first resolved run. Loading from a file detects the instrument before construction,
 * which may call the run reader kept in a mutex-guarded slot. Checks gather issues in a list so
 * that one exception can name several faults.
 */
#include "foundation/settings/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "foundation/constants.h"
#include "foundation/instrument_models.h"
#include "foundation/logging.h"
#include "foundation/settings/system_info.h"
#include "foundation/yaml_json.h"

// The POSIX environment table. It must be declared at global scope: inside the namespace it would
// name a different symbol.
extern char** environ;

namespace karvost::foundation {
namespace {

namespace fs = std::filesystem;

// Thrown both by instrument detection and by automatic sizing, which each need a first run.
constexpr std::string_view kMsFilesMissing = "Configuration Error: The 'ms_files' list is empty or missing.";
constexpr std::string_view kMsFilesNotFound =
    "Configuration Error: The 'ms_files' list contains one or more non-existent files.";

// The casts to unsigned char are required: std::tolower is undefined for the negative values a
// plain char can hold.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Fills `into` with the keys of `from` that it lacks; mappings that both
// hold are merged the same way, key by key.
void merge_missing(SettingsJson& into, const SettingsJson& from) {
  // A key counts as held even when its value is null, and lists are not joined. For example {a:
  // {x: 1}} filled from {a: {x: 2, y: 3}, b: 4} becomes {a: {x: 1, y: 3}, b: 4}.
  for (const auto& [key, value] : from.items()) {
    auto it = into.find(key);
    if (it == into.end()) {
      into[key] = value;
    } else if (it->is_object() && value.is_object()) {
      merge_missing(*it, value);
    }
  }
}

// Reports no file system error to the caller. weakly_canonical resolves links in the part of the
// path that exists and normalizes the rest as text, so a missing file still yields a usable path;
// on an error the path is only normalized as text.
fs::path absolute_resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path resolved = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : resolved;
}

// Just the run list of a raw mapping, read with the tree's own checks.
struct RunList {
  std::vector<fs::path> ms_files;
  template <typename V, typename Self>
  static void fields(V&& v, Self& s) {
    v("ms_files", s.ms_files);
  }
};

// The mutex guards `reader`, which may be registered on one thread while another detects an
// instrument. Take the lock for each access to it.
struct ReaderSlot {
  std::mutex mutex;
  RunInstrumentReader reader;
};

// A function-local static is built on first use, so a reader can be registered even while other
// static objects are still being initialized.
ReaderSlot& reader_slot() {
  static ReaderSlot slot;
  return slot;
}

// Prefers the letter-case hint: 'General' is answered with 'general', and the search for a near
// spelling runs only when no name matches that way.
void add_unknown_root_keys(const SettingsJson& mapping, std::vector<SettingsIssue>& issues) {
  const auto& names = settings_root_keys();
  for (const auto& [key, value] : mapping.items()) {
    if (std::find(names.begin(), names.end(), key) != names.end()) continue;
    std::string reason = "unknown key";
    bool hinted = false;
    for (const auto& name : names) {
      if (iequals(name, key)) {
        reason += fmt::format(" (keys are case-sensitive: did you mean '{}'?)", name);
        hinted = true;
      }
    }
    if (!hinted) {
      if (auto near = settings_detail::nearest_name(key, names); !near.empty())
        reason += fmt::format(" (did you mean '{}'?)", near);
    }
    issues.push_back({key, reason});
  }
}

// Returns a copy that the caller may change. A value that is no mapping has no key to blame, hence
// the plain SettingsError instead of a list of issues.
SettingsJson require_mapping(const SettingsJson& mapping) {
  if (!mapping.is_object()) {
    throw SettingsError(fmt::format(
        "Configuration Error: The settings must be a mapping of setting names to values, got {}",
        settings_detail::describe(mapping)));
  }
  return mapping;
}

// Unset counts pass, as they mean "choose automatically". Both fields are checked before throwing,
// so two bad values are reported together.
void check_worker_counts(const General& general) {
  std::vector<SettingsIssue> issues;
  if (general.n_workers && *general.n_workers < 1)
    issues.push_back({"general.n_workers", fmt::format("must be at least 1, got {}", *general.n_workers)});
  if (general.n_threads && *general.n_threads < 1)
    issues.push_back({"general.n_threads", fmt::format("must be at least 1, got {}", *general.n_threads)});
  if (!issues.empty()) throw SettingsValidationError(std::move(issues));
}

}  // namespace

// ---- Combinations ---------------------------------------------------------

void check_analysis_consistency(const DIAWorkflowSettings& settings, std::vector<SettingsIssue>& issues) {
  // Every search needs the fragment and retention-time tolerances; a fixed
  // order that leaves one of them out cannot search at all.
  if (const auto& order = settings.optimization.order_of_optimization) {
    for (const char* needed : {"ms2_error", "rt_error"}) {
      if (std::find(order->begin(), order->end(), needed) == order->end())
        issues.push_back({"optimization.order_of_optimization",
                          fmt::format("must list '{}' (every search calibrates it)", needed)});
    }
    // Each entry is searched for among those before it, so the first occurrence passes and each
    // later one adds an issue: a name listed three times gives two.
    for (auto it = order->begin(); it != order->end(); ++it) {
      if (std::find(order->begin(), it, *it) != it)
        issues.push_back({"optimization.order_of_optimization", fmt::format("lists '{}' twice", *it)});
    }
  }
  // The FDR threshold is a fraction, and candidate ranks are stored in one
  // byte.
  if (!(settings.fdr.fdr > 0.0 && settings.fdr.fdr <= 1.0))
    issues.push_back({"fdr.fdr", fmt::format("must be above 0 and at most 1, got {}", settings.fdr.fdr)});
  // Checked here on the wider integer, because a larger rank would no longer fit the byte it is
  // stored in.
  if (settings.search.n_target_candidates < 1 || settings.search.n_target_candidates > 255)
    issues.push_back({"search.n_target_candidates",
                      fmt::format("must be between 1 and 255, got {}", settings.search.n_target_candidates)});
  // Protein groups are formed from protein accessions only; no inference
  // strategy can group by genes, so such an analysis would fail only after
  // every search.
  if (settings.fdr.group_level == "genes")
    issues.push_back({"fdr.group_level",
                      "'genes' is not supported: protein groups are built from protein accessions; use 'proteins'"});
  // The second pass searches the library that the first pass saves.
  if (settings.general.run_mbr && !settings.general.save_mbr_library)
    issues.push_back({"general.run_mbr",
                      "needs general.save_mbr_library: the second pass searches the library the first pass saves"});
  // The library worker holds one process while it waits for searches of
  // the batches it has built; with a single process nothing else can run.
  if (settings.library.generate && settings.general.n_workers && *settings.general.n_workers < 2)
    issues.push_back({"general.n_workers",
                      fmt::format("must be at least 2 when library.generate is on (got {}): the library worker holds "
                                  "one process while it waits for searches",
                                  *settings.general.n_workers)});
  // Each run gets the output folder named by its file stem: two runs with
  // one stem would overwrite each other's results, and a stem equal to one
  // of the analysis' own folders would be removed with it at clean-up.
  // Compared without letter case, as on the file systems that ignore it.
  std::map<std::string, std::filesystem::path> stems;
  for (const auto& run : settings.ms_files) {
    // stem() drops only the last extension: "plate.1.raw" gives "plate.1". The original spelling
    // is kept for the messages, the lowered copy for comparing.
    const std::string stem = run.stem().string();
    std::string lower = stem;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.empty() || lower == "." || lower == "..") {
      issues.push_back({"ms_files", fmt::format("the run {} has no name before its extension; rename the run file",
                                                run.string())});
      // A rejected name stays out of `stems`, so two nameless runs are not reported as sharing a
      // name as well.
      continue;
    }
    if (lower == "logs" || lower == "batches") {
      issues.push_back({"ms_files", fmt::format("the run {} is named '{}', the name of a folder of the output "
                                                "directory; rename the run file",
                                                run.string(), stem)});
      continue;
    }
    // The output directory's own files (container, libraries, reports).
    for (std::string_view ext : {".vyx", ".ddb", ".csv", ".tsv", ".parquet"}) {
      // The size test keeps the subtraction from wrapping below zero. The stem "report.tsv" of
      // "report.tsv.raw" has 10 characters, so the comparison starts at 6 and finds ".tsv".
      if (lower.size() > ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) {
        issues.push_back({"ms_files", fmt::format("the run {} is named '{}', like a file of the output directory; "
                                                  "rename the run file",
                                                  run.string(), stem)});
        // Leaves only the loop over extensions: the run is still entered in `stems`, so a clash
        // with another run is reported too.
        break;
      }
    }
    // emplace keeps the first run under a stem, so later duplicates are each reported against that
    // one. "/a/S1.raw" and "/b/s1.mzML" both become "s1" and clash.
    auto [it, fresh] = stems.emplace(lower, run);
    if (!fresh)
      issues.push_back({"ms_files", fmt::format("the runs {} and {} have the same name '{}': runs are told apart by "
                                                "their file name without extension",
                                                it->second.string(), run.string(), stem)});
  }
}

void check_analysis_settings(const DIAWorkflowSettings& settings) {
  std::vector<SettingsIssue> issues;
  check_analysis_consistency(settings, issues);
  if (!issues.empty()) throw SettingsValidationError(std::move(issues));
}

// ---- Input paths ------------------------------------------------------------

namespace {

// Includes the dot, so callers compare with ".d" or ".mzml"; a path without an extension gives an
// empty string.
std::string lower_extension(const fs::path& path) {
  std::string suffix = path.extension().string();
  std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return std::tolower(c); });
  return suffix;
}

// What is wrong with an input path, or nothing. `folder` says which kind the
// input must be.
std::optional<std::string> path_problem(const fs::path& path, bool folder) {
  struct stat st {};
  // stat follows symbolic links, so a link is judged by its target.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      struct stat lst {};
      // lstat looks at the link itself. If it succeeds where stat found nothing, the link exists
      // but its target does not.
      if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return "is a broken symbolic link";
      return "does not exist";
    }
    // stat needs no read permission on the file, only search permission on the folders leading to
    // it, which is why the message blames a folder above.
    if (errno == EACCES) return "is not readable (permission denied on a folder above it)";
    return std::string("cannot be examined: ") + std::strerror(errno);
  }
  if (folder && !S_ISDIR(st.st_mode)) return "is not a folder (a Bruker .d run is a folder)";
  if (!folder && S_ISDIR(st.st_mode)) return "is a directory, not a file";
  if (!folder && !S_ISREG(st.st_mode)) return "is not a regular file";
  // A folder needs read permission to be listed and execute permission for its entries to be
  // reached; a file needs only to be read.
  if (::access(path.c_str(), folder ? (R_OK | X_OK) : R_OK) != 0) return "is not readable";
  return std::nullopt;
}

// The first bytes of a file that passed path_problem.
std::string file_head(const fs::path& path, std::size_t n) {
  std::string out(n, '\0');
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  // Cuts the buffer to what was really read, so a file shorter than `n` gives a shorter string and
  // callers must check the size before looking at an offset.
  out.resize(std::fread(out.data(), 1, n, f));
  std::fclose(f);
  return out;
}

// Returns the reason the library cannot be used, or nothing. For a ".txt" table only existence,
// kind and readability are checked, not the content.
std::optional<std::string> library_problem(const fs::path& path) {
  if (auto p = path_problem(path, false)) return p;
  if (path.extension() == ".txt") return std::nullopt;  // a table converted first
  // Sixteen bytes cover both signatures tested below: the DuckDB mark ends at byte 12, the SQLite
  // header at byte 16.
  const std::string head = file_head(path, 16);
  // A DuckDB database file carries "DUCK" at byte 8.
  if (head.size() >= 12 && head.compare(8, 4, "DUCK") == 0) return std::nullopt;
  // The explicit length 16 makes the closing zero byte part of the signature; without it the
  // string would stop at 15. rfind with position 0 tests only the start of the head.
  if (head.rfind(std::string("SQLite format 3\0", 16), 0) == 0)
    return "is not a spectral library of this program (it is an SQLite database; libraries are DuckDB databases "
           "built by this program, or MaxQuant tables ending in .txt)";
  if (head.empty()) return "is an empty file, not a spectral library";
  return "is not a spectral library of this program (not a DuckDB database; libraries are DuckDB databases built by "
         "this program, or MaxQuant tables ending in .txt)";
}

}  // namespace

// Touches the file system, unlike check_analysis_consistency, which judges the values alone. All
// bad paths are gathered before the single throw.
void check_input_paths(const DIAWorkflowSettings& settings) {
  std::vector<SettingsIssue> issues;
  auto add = [&](const char* key, const fs::path& path, const std::string& what) {
    issues.push_back({key, fmt::format("{} {}", path.string(), what)});
  };
  for (const auto& run : settings.ms_files) {
    // The extension, in any letter case, decides whether a folder or a regular file is expected.
    if (auto p = path_problem(run, lower_extension(run) == ".d")) add("ms_files", run, *p);
  }
  // Only the library source that will be used is examined: with generation on, a leftover
  // library_file is ignored. With generation off and no library_file, nothing is reported here.
  if (settings.library.generate) {
    if (settings.library.fasta_files)
      for (const auto& fasta : *settings.library.fasta_files)
        if (auto p = path_problem(fasta, false)) add("library.fasta_files", fasta, *p);
  } else if (settings.library.library_file) {
    if (auto p = library_problem(*settings.library.library_file))
      add("library.library_file", *settings.library.library_file, *p);
  }
  if (!issues.empty()) throw SettingsValidationError(std::move(issues));
}

// ---- Environment fallback -------------------------------------------------

const std::vector<std::string>& settings_root_keys() {
  // Built once from the record's own field list, so a root field added to the tree also takes part
  // in the environment fallback and the unknown-key check.
  static const std::vector<std::string> keys = record_field_names<DIAWorkflowSettings>();
  return keys;
}

std::optional<std::pair<std::string, std::string>> find_settings_environment_variable(std::string_view key) {
  std::optional<std::pair<std::string, std::string>> found;
  // The table pointer itself can be null, for instance after clearenv, so it is tested before each
  // entry.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = text.substr(0, eq);
    if (!iequals(name, key)) continue;
    // Copies the text, since the views point into the environment table, which a later setenv may
    // change.
    std::pair<std::string, std::string> var{std::string(name), std::string(text.substr(eq + 1))};
    if (name == key) return var;
    // Keeps the first match in another letter case but goes on searching, because an exact name
    // may follow: for "general", a later "general=" beats an earlier "GENERAL=".
    if (!found) found = std::move(var);
  }
  return found;
}

SettingsJson apply_environment_fallback(const SettingsJson& mapping, const std::set<std::string>& skip) {
  SettingsJson merged = require_mapping(mapping);
  std::vector<SettingsIssue> issues;
  for (const auto& key : settings_root_keys()) {
    if (skip.count(key)) continue;
    auto var = find_settings_environment_variable(key);
    if (!var) continue;
    const auto& [name, text] = *var;
    // Taken as plain text, so a path needs no JSON quotes in the environment.
    if (key == "output_directory") {
      if (!merged.contains(key)) merged[key] = text;
      continue;
    }
    SettingsJson value;
    try {
      // Parsed even when the mapping already holds the key, so a malformed variable is an error
      // regardless of whether its value would be used.
      value = SettingsJson::parse(text);
    } catch (const SettingsJson::parse_error& e) {
      issues.push_back({key, fmt::format("the environment variable {} is not valid JSON ({})", name, e.what())});
      continue;
    }
    auto it = merged.find(key);
    if (it == merged.end()) {
      merged[key] = std::move(value);
    } else if (it->is_object() && value.is_object()) {
      // Only two mappings are merged. In any other pairing, such as two ms_files lists, the
      // mapping's value stays whole and the variable is dropped.
      merge_missing(*it, value);
    }
  }
  if (!issues.empty()) throw SettingsValidationError(std::move(issues));
  return merged;
}

// ---- Checks -------------------------------------------------------------

std::vector<fs::path> validate_ms_files(const std::vector<fs::path>& ms_files) {
  log::info("Verifying {} input file(s)... (This may take a moment for network files)", ms_files.size());
  std::vector<fs::path> out;
  out.reserve(ms_files.size());
  // Keeps the order of the runs, which matters because sizing measures the first one.
  for (const auto& p : ms_files) out.push_back(absolute_resolved(p));
  return out;
}

void print_updated_config(const SettingsJson& mapping) {
  // Leaves before the YAML text is built, so the conversion costs nothing when debug logging is
  // off.
  if (!log::enabled(log::Level::DEBUG)) return;
  std::string text = json_to_yaml_text(mapping);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  log::debug("Updated Config: {}", text);
}

// ---- Construction ---------------------------------------------------------

DIAWorkflowSettings DIAWorkflowSettings::construct(const SettingsJson& mapping) {
  // The environment is merged before anything is judged, so values from variables pass the same
  // checks as those from the mapping.
  SettingsJson merged = apply_environment_fallback(mapping);
  std::vector<SettingsIssue> issues;
  add_unknown_root_keys(merged, issues);
  DIAWorkflowSettings settings;
  read_record(merged, settings, "", issues);
  // Combinations are checked only when each field was read without an issue; otherwise a default
  // standing in for a rejected value could raise a misleading second fault.
  if (issues.empty()) check_analysis_consistency(settings, issues);
  if (!issues.empty()) throw SettingsValidationError(std::move(issues));
  settings.ms_files = validate_ms_files(settings.ms_files);
  // Runs last, as it needs a non-empty, resolved run list to measure the first run.
  settings.auto_set_n_workers_and_threads();
  return settings;
}

// A given record replaces its whole section. With records.search set, a variable for "search" is
// skipped rather than merged key by key as in construct; sections without a record still come from
// the environment or the defaults.
DIAWorkflowSettings make_settings(const SettingsRecords& records) {
  SettingsJson mapping = SettingsJson::object();
  if (records.ms_files) mapping["ms_files"] = settings_detail::value_to_json(*records.ms_files);
  if (records.output_directory) mapping["output_directory"] = records.output_directory->string();
  // Names of the sections that came as records. The fallback skips them, so a malformed variable
  // for such a section does not stop the construction.
  std::set<std::string> given;
  auto mark = [&given](const char* key, bool present) {
    if (present) given.insert(key);
  };
  mark("general", records.general.has_value());
  mark("library", records.library.has_value());
  mark("search", records.search.has_value());
  mark("calibration", records.calibration.has_value());
  mark("selection", records.selection.has_value());
  mark("scoring", records.scoring.has_value());
  mark("multiplexing", records.multiplexing.has_value());
  mark("fdr", records.fdr.has_value());
  mark("fdr_classifier", records.fdr_classifier.has_value());
  mark("output", records.output.has_value());
  mark("optimization", records.optimization.has_value());

  SettingsJson merged = apply_environment_fallback(mapping, given);
  std::vector<SettingsIssue> issues;
  DIAWorkflowSettings settings;
  // At this point the mapping holds just the run list, the output directory and sections from the
  // environment. The records are copied over the result afterwards.
  read_record(merged, settings, "", issues);
  if (!issues.empty()) throw SettingsValidationError(std::move(issues));
  if (records.general) settings.general = *records.general;
  if (records.library) settings.library = *records.library;
  if (records.search) settings.search = *records.search;
  if (records.calibration) settings.calibration = *records.calibration;
  if (records.selection) settings.selection = *records.selection;
  if (records.scoring) settings.scoring = *records.scoring;
  if (records.multiplexing) settings.multiplexing = *records.multiplexing;
  if (records.fdr) settings.fdr = *records.fdr;
  if (records.fdr_classifier) settings.fdr_classifier = *records.fdr_classifier;
  if (records.output) settings.output = *records.output;
  if (records.optimization) settings.optimization = *records.optimization;
  // Must follow the copying above, since the given records have not been part of any check so far.
  check_analysis_consistency(settings, issues);
  if (!issues.empty()) throw SettingsValidationError(std::move(issues));
  settings.ms_files = validate_ms_files(settings.ms_files);
  settings.auto_set_n_workers_and_threads();
  return settings;
}

// Logs the mapping as it was given, before environment values are added; from_file logs it after
// the merge and with the detected class.
DIAWorkflowSettings DIAWorkflowSettings::from_dict(const SettingsJson& mapping, bool silent) {
  if (!silent) print_updated_config(mapping);
  return construct(mapping);
}

DIAWorkflowSettings DIAWorkflowSettings::from_file(const fs::path& path, bool silent) {
  SettingsJson mapping = require_mapping(load_yaml(path));
  // Detection sees what construction will use, the environment's root keys
  // included, so runs given only through the environment are detected too.
  mapping = apply_environment_fallback(mapping);
  // Also proves that "library", if present, is a mapping, since it throws otherwise; the
  // assignment below relies on that.
  std::string instrument = get_instrument(mapping);
  // The detected class is kept whether or not the file has a library
  // section.
  if (!mapping.contains("library")) mapping["library"] = SettingsJson::object();
  // Overwrites even a name the file gave, so the tree holds the mapped class rather than the
  // user's spelling.
  mapping["library"]["instrument"] = instrument;
  if (!silent) print_updated_config(mapping);
  // construct applies the environment once more. The keys already merged win, so with an unchanged
  // environment this adds nothing.
  return construct(mapping);
}

// ---- Instrument detection ---------------------------------------------

void set_run_instrument_reader(RunInstrumentReader reader) {
  // Replaces any earlier reader; an empty function leaves the slot unregistered.
  auto& slot = reader_slot();
  std::lock_guard lock(slot.mutex);
  slot.reader = std::move(reader);
}

bool has_run_instrument_reader() {
  auto& slot = reader_slot();
  std::lock_guard lock(slot.mutex);
  return static_cast<bool>(slot.reader);
}

// "Orbitrap Exploris 480" gives "Exploris" and "Q Exactive HF" gives "Exactive". Two spaces in a
// row after the first word give an empty string, because the second part is then empty.
std::string instrument_model_word(std::string_view instrument_model) {
  std::size_t first_space = instrument_model.find(' ');
  if (first_space == std::string_view::npos) return std::string(instrument_model);
  std::string_view rest = instrument_model.substr(first_space + 1);
  return std::string(rest.substr(0, rest.find(' ')));
}

// Tries the sources from most to least explicit: the setting, the ".d" extension of the first run,
// the model word, the whole model name and, for mzML, the default class. An unsupported name in
// the setting throws instead of falling through to the runs.
std::string get_instrument(const SettingsJson& mapping) {
  require_mapping(mapping);
  if (auto lib = mapping.find("library"); lib != mapping.end()) {
    if (!lib->is_object()) {
      throw SettingsValidationError({{"library", "expected a mapping, got " + settings_detail::describe(*lib)}});
    }
    if (auto inst = lib->find("instrument"); inst != lib->end()) {
      // Null and the empty string count as not set, so detection goes on to the runs.
      bool empty = inst->is_null() || (inst->is_string() && inst->get_ref<const std::string&>().empty());
      if (!empty) {
        // A value that is not a string is turned into its JSON text, so the error can still quote
        // it.
        std::string name = inst->is_string() ? inst->get<std::string>() : inst->dump();
        if (auto cls = map_instrument(name)) return std::string(*cls);
        throw SettingsError(fmt::format(
            "Invalid Instrument: The instrument '{}' specified in the settings is not supported.", name));
      }
    }
  }

  auto files = mapping.find("ms_files");
  // Tested before the list is read, so an absent, null or empty list gets its own message instead
  // of a type error.
  if (files == mapping.end() || files->is_null() || (files->is_array() && files->empty()))
    throw SettingsError(std::string(kMsFilesMissing));
  std::vector<fs::path> paths;
  {
    std::vector<SettingsIssue> issues;
    RunList probe;
    // Reads the run list alone, so faults in other sections are left for construction to report.
    read_record(mapping, probe, "", issues);
    if (!issues.empty()) throw SettingsValidationError(std::move(issues));
    paths = std::move(probe.ms_files);
  }
  for (auto& p : paths) p = absolute_resolved(p);
  {
    // Every bad run is named with what is wrong with it: a folder given as
    // a run is not "missing".
    std::vector<SettingsIssue> issues;
    std::string missing;
    for (const auto& p : paths) {
      std::error_code ec;
      if (!fs::exists(p, ec)) {
        missing += fmt::format("\n  ms_files: {} does not exist", p.string());
        continue;
      }
      if (auto problem = path_problem(p, lower_extension(p) == ".d")) issues.push_back({"ms_files", p.string() + " " + *problem});
    }
    // Missing runs take precedence: if there are any, the other problems found in the same pass
    // are not reported until those are fixed.
    if (!missing.empty()) throw SettingsError(std::string(kMsFilesNotFound) + missing);
    if (!issues.empty()) throw SettingsValidationError(std::move(issues));
  }

  // One class serves the whole analysis, so only the first run is looked at, though all of them
  // were checked above.
  const fs::path& first = paths.front();
  if (first.extension() == ".d") return "timsTOF";

  // The reader is copied under the lock and called after it is released. A slow read then blocks
  // no other thread, and a reader that itself touches the slot cannot deadlock.
  RunInstrumentReader reader;
  {
    auto& slot = reader_slot();
    std::lock_guard lock(slot.mutex);
    reader = slot.reader;
  }
  if (!reader) {
    throw RuntimeError(fmt::format(
        "Cannot read the instrument model of '{}': no run reader is available in this program", first.string()));
  }
  const std::string model = reader(first);
  std::string word = instrument_model_word(model);
  if (auto cls = map_instrument(word)) return std::string(*cls);
  // The whole model name as the file declares it ("Q Exactive HF") by its
  // family.
  if (auto cls = instrument_class_for_model(model)) return std::string(*cls);
  // An mzML file names its instrument in many ways (or not at all); its
  // analysis runs with the default class, as the desktop window does.
  if (lower_extension(first) == ".mzml") {
    // Taken from a default-constructed record, so the fallback follows the default of the tree and
    // is not written down twice.
    const std::string fallback = Library{}.instrument;
    log::warning("The instrument model '{}' of {} is not one of the known instrument classes; the class '{}' is used "
                 "(set library.instrument to choose another)",
                 model, first.string(), fallback);
    return fallback;
  }
  std::string message = fmt::format(
      "Invalid Instrument: The instrument '{}' found in file '{}' is not supported.", word, first.string());
  log::error("{}", message);
  throw SettingsError(message);
}

// ---- Automatic sizing ---------------------------------------------------

WorkerSizing compute_worker_sizing(std::size_t n_runs, int n_cores, double first_run_gib, double available_gib) {
  // For 3 runs, 16 cores, a first run of 3 GiB and 64 GiB free: the memory bound is floor(64 / 8)
  // = 8, the run bound 2 * 3 + 2 = 8, so 8 workers with 16 / 8 + 1 = 3 threads each.
  const double memory_bound = std::floor(available_gib / (first_run_gib + 5.0));
  const double run_bound = 2.0 * static_cast<double>(n_runs) + 2.0;
  double workers = std::min({run_bound, static_cast<double>(n_cores), memory_bound});
  // The minimum of 4 holds even when memory or cores allow fewer, and it keeps the division below
  // from dividing by zero.
  int n_workers = static_cast<int>(std::max(4.0, workers));
  // Integer division: 2 cores over 4 workers give 0 + 1 = 1 thread. The outer max matters only for
  // a negative core count.
  int n_threads = std::max(1, n_cores / n_workers + 1);
  return {n_workers, n_threads};
}

SystemProbe probe_system() {
  SystemProbe probe;
  probe.logical_cpus = logical_cpu_count();
  // A failed memory query leaves the field empty, which sizing treats as 0 bytes.
  if (auto mem = read_memory_info()) probe.available_memory_bytes = mem->available_bytes;
  return probe;
}

double run_size_gib(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 1.0;
  // The divisor is 2 to the power 30, so 3221225472 bytes give 3.0.
  return static_cast<double>(st.st_size) / 1073741824.0;
}

void auto_set_n_workers_and_threads(DIAWorkflowSettings& settings, const SystemProbe& probe) {
  General& g = settings.general;
  // A core count from the settings is kept; an unknown or non-positive figure from the probe
  // becomes 1.
  if (!g.n_cores) g.n_cores = std::max(1, probe.logical_cpus.value_or(1));
  // One count without the other is discarded, since the two are computed as a pair: a lone
  // n_workers of 12 may end up as another number.
  if (g.n_threads.has_value() != g.n_workers.has_value()) {
    log::info("Only one of 'n_threads' or 'n_workers' set; automatically handling both.");
    g.n_threads.reset();
    g.n_workers.reset();
  }
  if (!g.n_threads && !g.n_workers) {
    if (settings.ms_files.empty()) throw SettingsError(std::string(kMsFilesMissing));
    const double size_gib = run_size_gib(settings.ms_files.front());
    // With memory unknown this is 0, so the memory bound is 0 and the sizing falls to its minimum
    // of 4 workers.
    const double available_gib = static_cast<double>(probe.available_memory_bytes.value_or(0)) / 1073741824.0;
    WorkerSizing sizing = compute_worker_sizing(settings.ms_files.size(), *g.n_cores, size_gib, available_gib);
    g.n_workers = sizing.n_workers;
    g.n_threads = sizing.n_threads;
    log::info("Auto-set n_workers={} and n_threads={}", sizing.n_workers, sizing.n_threads);
    return;
  }
  // Both given: kept as given, as long as the pool can run at all.
  check_worker_counts(g);
}

// The qualified name is needed: inside the class the member hides the free function of the same
// name.
DIAWorkflowSettings& DIAWorkflowSettings::auto_set_n_workers_and_threads() {
  karvost::foundation::auto_set_n_workers_and_threads(*this, probe_system());
  return *this;
}

}  // namespace karvost::foundation
