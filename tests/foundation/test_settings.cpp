// Settings tree: defaults, type and choice checks, environment fallback,
// instrument detection, sizing and the match-between-runs copy.
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging.h"
#include "foundation/settings/settings.h"
#include "foundation/settings/system_info.h"
#include "foundation/utils.h"
#include "foundation/yaml_json.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. ScopedEnv walks the array because getenv finds a
// name in one exact spelling only.
extern char** environ;

namespace kf = karvost::foundation;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using karvost::log::Level;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // tolower is undefined for negative values other than EOF, so each char is cast to unsigned char
  // first; bytes above 127 could be negative otherwise.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Clears every variable named like a settings root key for the test's
// duration and restores the environment afterwards.
class ScopedEnv {
 public:
  ScopedEnv() {
    // The names are gathered first and unset afterwards, because unsetenv may rearrange the array
    // that the loop is walking. GENERAL and General both match the root key "general", so several
    // spellings can be cleared for one key.
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
      std::string_view text(*e);
      std::string name(text.substr(0, text.find('=')));
      for (const auto& key : kf::settings_root_keys())
        if (iequals(name, key)) names.push_back(name);
    }
    for (const auto& n : names) unset(n);
  }
  // A name that had no value before the test is removed again, so a variable set by one test
  // cannot reach the next.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // The old value has to be remembered before setenv overwrites it.
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    // The first value seen is the one to restore. If the constructor clears GENERAL and the test
    // then sets it, a second recording would store "not set" over the user's value.
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  // The variables touched in this scope with their earlier values; nullopt means the variable did
  // not exist.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Stands in for the run readers: answers every run with a model text and
// counts the runs it was asked about.
class FakeRunReader {
 public:
  // The registered function holds this object's address, so the reader must stay alive and in
  // place until its destructor has run. A path is noted in `opened` before the "<throw>" case
  // fails, so a failed attempt is counted as well.
  explicit FakeRunReader(std::string model) : model_(std::move(model)) {
    kf::set_run_instrument_reader([this](const fs::path& p) {
      opened.push_back(p);
      if (model_ == "<throw>") throw karvost::OSError("cannot open " + p.string());
      return model_;
    });
  }
  // This clears whatever reader is registered, not just its own. Two readers alive at once would
  // disturb each other: the end of one leaves the other unregistered. Each case therefore makes
  // its reader in its own scope.
  ~FakeRunReader() { kf::set_run_instrument_reader(nullptr); }
  // The runs asked about, in order; the detection tests use the size to tell whether a run was
  // opened.
  std::vector<fs::path> opened;

 private:
  std::string model_;
};

// Creates missing parent folders too. The content is filler of the wanted length; the sizing test
// depends on that length.
fs::path touch(const fs::path& p, std::size_t bytes = 16) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
  return p;
}

fs::path write_yaml(const fs::path& p, const ordered_json& tree) {
  kf::save_yaml(p, tree);
  return p;
}

// Issue keys of a failing construction (empty when it succeeds).
std::vector<std::string> issue_keys(const ordered_json& mapping, std::string* message = nullptr) {
  // Only SettingsValidationError becomes a key list; an error of another type passes through and
  // fails the calling test. A key with two issues appears twice in the result.
  try {
    kf::DIAWorkflowSettings::from_dict(mapping, true);
  } catch (const kf::SettingsValidationError& e) {
    if (message) *message = e.what();
    std::vector<std::string> keys;
    for (const auto& i : e.issues()) keys.push_back(i.key);
    return keys;
  }
  return {};
}

ordered_json yaml(std::string_view text) { return kf::yaml_text_to_json(text); }

// ---------------------------------------------------------------------------

TEST(SettingsDefaults, FileWithOnlyRunsYieldsEveryDefault) {
  ScopedEnv env;
  karvost::testing::TempDir dir;
  // The settings file names no instrument, so from_file has to ask this reader. The model gives
  // the same class as the default; otherwise the tree could not match the defaults compared below.
  FakeRunReader reader("Orbitrap Fusion Lumos");
  fs::path run = touch(dir / "run1.raw");
  fs::path file = write_yaml(dir / "settings.yaml", {{"ms_files", {run.string()}}});

  ordered_json tree = kf::DIAWorkflowSettings::from_file(file, true).to_json();
  // Loading writes the run path in canonical form, so the expected text needs fs::canonical as
  // well; a temporary folder may be reached through a symbolic link.
  EXPECT_EQ(tree["ms_files"], ordered_json::array({fs::canonical(run).string()}));
  // Sizing fills these from the machine; the golden dump holds none.
  for (const char* key : {"n_cores", "n_threads", "n_workers"}) {
    ASSERT_TRUE(tree["general"][key].is_number_integer()) << key;
    EXPECT_GE(tree["general"][key].get<int>(), 1) << key;
    // Setting the value to null after the check brings the tree back to the golden form, whatever
    // machine the test runs on.
    tree["general"][key] = nullptr;
  }
  // The path lies in this test's own temporary folder, so it is emptied before the comparison with
  // the fixed golden text.
  tree["ms_files"] = ordered_json::array();

  std::ifstream golden_in(karvost::testing::source_dir() / "tests/foundation/data/settings/defaults.json");
  ASSERT_TRUE(golden_in) << "golden dump missing";
  ordered_json golden = ordered_json::parse(golden_in);
  // Text comparison: key order and number types (400.0 vs 400) count.
  EXPECT_EQ(tree.dump(2), golden.dump(2));
  // Checking both trees against one golden text means a changed default has to be changed in the
  // golden file too, and that loading a nearly empty file adds nothing beyond the fields handled
  // above.
  EXPECT_EQ(kf::settings_defaults().dump(2), golden.dump(2));
}

// One bad mapping and what its error must hold. A key is listed once per issue, so it may be
// repeated. The reason is searched for in the whole message, and an empty reason matches any
// message.
struct BadCase {
  const char* name;
  const char* yaml;
  std::vector<std::string> keys;  // failing keys, in report order
  const char* reason = "";        // part of the first reason
};

TEST(SettingsValidation, FailingKeysAreReported) {
  ScopedEnv env;
  // Put before each case's text, because a missing ms_files would add an issue of its own. The run
  // need not exist: from_dict does not look for it on disk.
  const std::string runs = "ms_files: [a.raw]\n";
  // An optimizer record must have its eight keys complete, so giving two of them yields six
  // missing-key issues. A bad list element is named by its index, as in precursor_charge_range[1]
  // for 4.5. A bare "library:" is a null value in YAML and is refused, whereas an empty mapping
  // would be a mapping.
  const BadCase cases[] = {
      {"root key in another case", "General: {n_workers: 2}\n", {"General"}, "did you mean 'general'"},
      {"unknown root key", "generl: {}\n", {"generl"}, "unknown key"},
      {"text choice is case-sensitive", "library: {enzyme: chymotrypsin}\n", {"library.enzyme"}, "'Chymotrypsin'"},
      {"instrument class outside the list", "library: {instrument: lumos}\n", {"library.instrument"}},
      {"partial optimizer record",
       "optimization:\n  ms1_error: {targeted_update_factor: 2.0, maximal_decrease: 0.3}\n",
       {"optimization.ms1_error.targeted_update_percentile_range", "optimization.ms1_error.automatic_update_percentile_range",
        "optimization.ms1_error.automatic_update_factor", "optimization.ms1_error.try_narrower_values",
        "optimization.ms1_error.favour_narrower_optimum", "optimization.ms1_error.maximum_decrease_from_maximum"},
       "required key missing"},
      {"zero workers and threads", "general: {n_workers: 0, n_threads: 0}\n",
       {"general.n_threads", "general.n_workers"}, "at least 1"},
      {"wrong scalar types", "general: {run_mbr: 1}\nsearch: {top_k_fragments: 1.5, target_ms1_tolerance: fast}\n",
       {"general.run_mbr", "search.top_k_fragments", "search.target_ms1_tolerance"}, "expected a boolean"},
      {"pair of the wrong shape", "library: {precursor_length_range: [7], precursor_charge_range: [2, 4.5]}\n",
       {"library.precursor_length_range", "library.precursor_charge_range[1]"}, "two values"},
      {"section that is no mapping", "library:\nfdr: [1, 2]\n", {"library", "fdr"}, "expected a mapping"},
      {"query fragment in a channel list", "search: {channel_filter: \"0) OR (1=1\"}\n", {"search.channel_filter"}},
      {"path in a model name", "library: {ccs_model_type: ../../etc/passwd}\n", {"library.ccs_model_type"}},
      {"unknown optimizer name", "optimization: {order_of_optimization: [ms2_error, speed]}\n",
       {"optimization.order_of_optimization[1]"}},
      {"batch sizes of zero", "library: {batch_size: 0, predict_batch_size: {ms2: 0}}\n",
       {"library.batch_size", "library.predict_batch_size.ms2"}},
  };
  for (const auto& c : cases) {
    std::string message;
    auto keys = issue_keys(yaml(runs + c.yaml), &message);
    // Multisets leave the order of the report open but still compare how often a key occurs. The
    // order itself is pinned in SeveralBadKeysMakeOneError.
    std::multiset<std::string> got(keys.begin(), keys.end()), want(c.keys.begin(), c.keys.end());
    EXPECT_EQ(got, want) << c.name << "\n" << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << c.name << "\n" << message;
  }

  // Runs missing entirely, or given as one text.
  EXPECT_EQ(issue_keys(yaml("general: {}\n")), std::vector<std::string>{"ms_files"});
  // A single text is not taken as a list of one run.
  EXPECT_EQ(issue_keys(yaml("ms_files: a.raw\n")), std::vector<std::string>{"ms_files"});
}

// Values that pass their own checks but together make the analysis
// impossible or lose results.
TEST(SettingsValidation, ImpossibleCombinationsAreRefused) {
  ScopedEnv env;
  // Each case gives its own ms_files, since several are about run names. The name is what remains
  // without the extension: x/a.raw and y/a.mzML both give 'a', and precursors.csv.mzML gives
  // precursors.csv. Names that differ only in letter case count as the same. An order lacking two
  // required steps reports its key twice, once per step. The group level genes passes the choice
  // check but is refused here.
  const BadCase cases[] = {
      {"fixed order without the fragment tolerance", "ms_files: [a.raw]\noptimization: {order_of_optimization: [rt_error]}\n",
       {"optimization.order_of_optimization"}, "'ms2_error'"},
      {"fixed order without either required step", "ms_files: [a.raw]\noptimization: {order_of_optimization: [ms1_error]}\n",
       {"optimization.order_of_optimization", "optimization.order_of_optimization"}, "'rt_error'"},
      {"step listed twice", "ms_files: [a.raw]\noptimization: {order_of_optimization: [ms2_error, rt_error, ms2_error]}\n",
       {"optimization.order_of_optimization"}, "lists 'ms2_error' twice"},
      {"threshold outside a fraction", "ms_files: [a.raw]\nfdr: {fdr: 0.0}\n", {"fdr.fdr"}, "above 0"},
      {"more candidates than ranks", "ms_files: [a.raw]\nsearch: {n_target_candidates: 300}\n",
       {"search.n_target_candidates"}, "between 1 and 255"},
      {"grouping by genes", "ms_files: [a.raw]\nfdr: {group_level: genes}\n", {"fdr.group_level"}, "not supported"},
      {"second pass without the saved library", "ms_files: [a.raw]\ngeneral: {run_mbr: true, save_mbr_library: false}\n",
       {"general.run_mbr"}, "save_mbr_library"},
      {"two runs with one name", "ms_files: [x/a.raw, y/a.mzML]\n", {"ms_files"}, "same name 'a'"},
      {"run named like the log folder", "ms_files: [x/logs.raw]\n", {"ms_files"}, "'logs'"},
      {"run named like the batch folder", "ms_files: [Batches.mzML]\n", {"ms_files"}, "'Batches'"},
      {"run without a name", "ms_files: [x/..mzML]\n", {"ms_files"}, "no name before its extension"},
      {"run named like a report", "ms_files: [x/precursors.csv.mzML]\n", {"ms_files"}, "like a file of the output"},
      {"names differing only in letter case", "ms_files: [x/A.raw, y/a.raw]\n", {"ms_files"}, "same name 'a'"},
      {"library worker without a second process", "ms_files: [a.raw]\ngeneral: {n_workers: 1, n_threads: 2}\n"
       "library: {generate: true}\n", {"general.n_workers"}, "at least 2"},
  };
  for (const auto& c : cases) {
    std::string message;
    auto keys = issue_keys(yaml(c.yaml), &message);
    std::multiset<std::string> got(keys.begin(), keys.end()), want(c.keys.begin(), c.keys.end());
    EXPECT_EQ(got, want) << c.name << "\n" << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << c.name << "\n" << message;
  }
  // The complete orders and distinct names load.
  EXPECT_TRUE(issue_keys(yaml("ms_files: [x/a.raw, x/b.raw]\n"
                              "optimization: {order_of_optimization: [ms2_error, rt_error, ms1_error]}\n"))
                  .empty());
}

// An unknown key inside a section is ignored but named, with the near key.
TEST(SettingsValidation, UnknownSectionKeysAreNamed) {
  ScopedEnv env;
  // Created before the load, since the warnings are written while from_dict runs.
  karvost::log::CaptureScope capture(karvost::log::Level::WARNING);
  // The ms1_error record is given complete, because a missing key would be an error and end the
  // load before the warning about 'extra' could be checked.
  auto s = kf::DIAWorkflowSettings::from_dict(
      yaml("ms_files: [a.raw]\nlibrary: {genrate: true}\nsearch: {zzz: 1}\noptimization: {ms1_error: "
           "{targeted_update_percentile_range: 0.95, targeted_update_factor: 1.0, automatic_update_percentile_range: "
           "0.99, automatic_update_factor: 1.1, try_narrower_values: false, maximal_decrease: 0.2, "
           "favour_narrower_optimum: false, maximum_decrease_from_maximum: 0.1, extra: 2}}\n"),
      true);
  // The misspelt key has no effect on the real one, which keeps its default.
  EXPECT_FALSE(s.library.generate);
  EXPECT_TRUE(capture.contains(karvost::log::Level::WARNING,
                               "Unknown settings key 'library.genrate' is ignored (did you mean 'library.generate'?)"));
  EXPECT_TRUE(capture.contains(karvost::log::Level::WARNING, "Unknown settings key 'search.zzz' is ignored"));
  EXPECT_TRUE(capture.contains(karvost::log::Level::WARNING,
                               "Unknown settings key 'optimization.ms1_error.extra' is ignored"));
  // The exact count makes sure that no accepted key is warned about as well.
  EXPECT_EQ(capture.count(karvost::log::Level::WARNING), 3u);
}

TEST(SettingsValidation, SeveralBadKeysMakeOneError) {
  ScopedEnv env;
  std::string message;
  // Three kinds of fault together: an unknown root key, a wrong type and a value outside its
  // choices. "General" is refused even though "general" is present too, so key spelling in the
  // file is exact, unlike that of environment variables.
  auto keys = issue_keys(yaml("ms_files: [a.raw]\n"
                              "General: {}\n"
                              "general: {n_workers: many}\n"
                              "fdr: {group_level: Genes}\n"),
                         &message);
  // Compared as a vector, so the order counts here: the unknown root key first, then the section
  // faults.
  EXPECT_EQ(keys, (std::vector<std::string>{"General", "general.n_workers", "fdr.group_level"}));
  // rfind with position 0 can match only at the start, so this tests a prefix: the number of
  // errors and the first issue line.
  EXPECT_EQ(message.rfind("Invalid settings: 3 errors\n  General: unknown key", 0), 0u) << message;
  EXPECT_NE(message.find("\n  general.n_workers: expected an integer, got text 'many'"), std::string::npos) << message;
  EXPECT_NE(message.find("\n  fdr.group_level: must be one of 'genes', 'proteins'"), std::string::npos) << message;

  try {
    // A root that is a list has no keys to report on, so the error has a text of its own.
    kf::DIAWorkflowSettings::from_dict(ordered_json::array({1, 2}), true);
    FAIL();
  } catch (const karvost::SettingsError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Configuration Error: The settings must be a mapping", 0), 0u) << e.what();
  }
}

TEST(SettingsValidation, AcceptedValuesAreReadAsGiven) {
  ScopedEnv env;
  // Several values come in another form than they are stored in: 350 and 3 are whole numbers for
  // decimal fields, channel_filter is a number for a text field, and the channel list has uneven
  // spaces.
  auto s = kf::DIAWorkflowSettings::from_dict(yaml(R"(
ms_files: [a.raw, b.raw]
output_directory: results/run7
general: {threads: 4, n_workers: 3, n_threads: 2, random_seed: 42}
library:
  enzyme: Chymotrypsin
  fasta_files: [db/human.fasta]
  precursor_mz_range: [350, 1500.5]
  ccs_model_type: generic
  predict_batch_size: {ms2: 128}
search: {channel_filter: 0, target_rt_tolerance: 3}
multiplexing: {target_channels: "0, 4,8", multiplex_mapping: {run1: {"0": light, "4": heavy}}}
optimization:
  order_of_optimization: [rt_error, ms2_error]
  ms1_error:
    targeted_update_percentile_range: 0.9
    targeted_update_factor: 2
    automatic_update_percentile_range: 0.98
    automatic_update_factor: 1.2
    try_narrower_values: true
    maximal_decrease: 0.3
    favour_narrower_optimum: true
    maximum_decrease_from_maximum: 0.05
)"),
                                              true);
  // Run paths are made absolute from the current folder although the files do not exist; the
  // output and FASTA paths below stay as written.
  EXPECT_EQ(s.ms_files, (std::vector<fs::path>{fs::current_path() / "a.raw", fs::current_path() / "b.raw"}));
  EXPECT_EQ(s.output_directory, fs::path("results/run7"));  // kept as given
  EXPECT_EQ(s.general.n_workers, 3);
  EXPECT_EQ(s.general.n_threads, 2);
  EXPECT_EQ(s.general.random_seed, 42);
  EXPECT_EQ(s.library.enzyme, "Chymotrypsin");
  EXPECT_EQ(s.library.fasta_files, (std::vector<fs::path>{"db/human.fasta"}));
  EXPECT_EQ(s.library.precursor_mz_range, (std::pair<double, double>{350.0, 1500.5}));
  EXPECT_EQ(s.library.ccs_model_type, "generic");
  // This nested section merges with its defaults key by key, unlike an optimizer record, which has
  // to be given whole.
  EXPECT_EQ(s.library.predict_batch_size.ms2, 128);
  EXPECT_EQ(s.library.predict_batch_size.rt_ccs, 512);  // the key not given keeps its default
  EXPECT_EQ(s.search.channel_filter, "0");
  EXPECT_EQ(s.search.target_rt_tolerance, 3.0);
  // Blanks around the commas do not matter: "0, 4,8" gives the three numbers.
  EXPECT_EQ(kf::parse_channel_list(s.multiplexing.target_channels), (std::vector<int>{0, 4, 8}));
  ASSERT_EQ(s.multiplexing.multiplex_mapping.size(), 1u);
  EXPECT_EQ(s.multiplexing.multiplex_mapping[0].second, (kf::TextMapping{{"0", "light"}, {"4", "heavy"}}));
  EXPECT_EQ(s.optimization.order_of_optimization, (std::vector<std::string>{"rt_error", "ms2_error"}));
  // A complete optimizer record replaces the default whole.
  EXPECT_EQ(kf::record_to_json(s.optimization.ms1_error),
            ordered_json::parse(R"({"targeted_update_percentile_range": 0.9, "targeted_update_factor": 2.0,
              "automatic_update_percentile_range": 0.98, "automatic_update_factor": 1.2,
              "try_narrower_values": true, "maximal_decrease": 0.3, "favour_narrower_optimum": true,
              "maximum_decrease_from_maximum": 0.05})"));
  // Replacing ms1_error leaves its two sibling records at their own defaults, which differ in this
  // flag.
  EXPECT_FALSE(s.optimization.ms2_error.favour_narrower_optimum);
  EXPECT_TRUE(s.optimization.rt_error.favour_narrower_optimum);

  // The written tree restores exactly, without sizing or path changes.
  EXPECT_EQ(kf::DIAWorkflowSettings::from_json(s.to_json()).to_json(), s.to_json());
}

// ---------------------------------------------------------------------------

TEST(SettingsEnvironment, RootKeysInAnyLetterCase) {
  karvost::testing::TempDir dir;
  // Each spelling gets a ScopedEnv of its own, so the variable of the last round is gone before
  // the next one is set and two spellings never compete.
  for (const char* name : {"GENERAL", "general", "General"}) {
    ScopedEnv env;
    // The variable holds a whole section as a JSON object. The file's general section gives only
    // run_mbr, so the result has to join keys from both sources.
    env.set(name, R"({"n_workers": 6, "n_threads": 2})");
    auto s = kf::DIAWorkflowSettings::from_dict(yaml("ms_files: [a.raw]\ngeneral: {run_mbr: true}\n"), true);
    EXPECT_EQ(s.general.n_workers, 6) << name;
    EXPECT_EQ(s.general.n_threads, 2) << name;
    EXPECT_TRUE(s.general.run_mbr) << name;
  }
  // Repeats the check for a root key with an underscore, this time with no such section in the
  // file.
  for (const char* name : {"FDR_CLASSIFIER", "fdr_classifier", "Fdr_Classifier"}) {
    ScopedEnv env;
    env.set(name, R"({"epochs": 3})");
    auto s = kf::DIAWorkflowSettings::from_dict(yaml("ms_files: [a.raw]\n"), true);
    EXPECT_EQ(s.fdr_classifier.epochs, 3) << name;
  }
  {
    // With the section absent from the file, the environment's object alone.
    ScopedEnv env;
    env.set("GENERAL", R"({"n_workers": 6, "n_threads": 2})");
    auto s = kf::DIAWorkflowSettings::from_dict(yaml("ms_files: [a.raw]\n"), true);
    EXPECT_EQ(s.general.n_workers, 6);
    // Nothing gives run_mbr here, so it keeps its default.
    EXPECT_FALSE(s.general.run_mbr);
  }
}

TEST(SettingsEnvironment, FileWinsAndSectionsMergeKeyByKey) {
  ScopedEnv env;
  env.set("OUTPUT_DIRECTORY", "/env/out");
  // The file below also gives n_workers and run_mbr, so 6 and false must lose, while n_threads has
  // no rival and must arrive.
  env.set("general", R"({"n_workers": 6, "n_threads": 2, "run_mbr": false})");
  // Half an optimizer record: these four keys and the file's five share targeted_update_factor, so
  // together they make the 4 + 5 - 1 = 8 required ones. The load passes only if the merge goes
  // down into the record and comes before the check for missing keys.
  env.set("Optimization", R"({"ms1_error": {"targeted_update_percentile_range": 0.9,
      "targeted_update_factor": 2.0, "automatic_update_percentile_range": 0.98, "automatic_update_factor": 1.2}})");
  // Single keys inside a section have no variables.
  env.set("GENERAL_LOG_VERBOSE", "true");
  // These names are not root keys, so the constructor did not clear them; setting them through
  // `env` still restores them at the end.
  env.set("LOG_VERBOSE", "true");
  env.set("N_WORKERS", "9");

  auto s = kf::DIAWorkflowSettings::from_dict(yaml(R"(
ms_files: [a.raw]
general: {run_mbr: true, n_workers: 3}
optimization:
  ms1_error: {try_narrower_values: true, maximal_decrease: 0.3, favour_narrower_optimum: false,
              maximum_decrease_from_maximum: 0.05, targeted_update_factor: 4.0}
)"),
                                              true);
  EXPECT_EQ(s.output_directory, fs::path("/env/out"));
  EXPECT_EQ(s.general.n_workers, 3);  // the file's key
  EXPECT_EQ(s.general.n_threads, 2);  // the environment's key the file lacks
  EXPECT_TRUE(s.general.run_mbr);
  EXPECT_FALSE(s.general.log_verbose);
  EXPECT_EQ(s.optimization.ms1_error.targeted_update_percentile_range, 0.9);
  // Both sources give this key, 2.0 in the variable and 4.0 in the file; the file's value stands.
  EXPECT_EQ(s.optimization.ms1_error.targeted_update_factor, 4.0);
  EXPECT_EQ(s.optimization.ms1_error.maximal_decrease, 0.3);

}

TEST(SettingsEnvironment, FileGivesTheOutputDirectory) {
  ScopedEnv env;
  env.set("OUTPUT_DIRECTORY", "/env/out");
  // A plain value has nothing to merge, so the file's text replaces the variable's.
  auto s = kf::DIAWorkflowSettings::from_dict(yaml("ms_files: [a.raw]\noutput_directory: mine\n"), true);
  EXPECT_EQ(s.output_directory, fs::path("mine"));
}

TEST(SettingsEnvironment, RunsFromTheEnvironment) {
  ScopedEnv env;
  karvost::testing::TempDir dir;
  // The first run is a .d folder, whose class is known from its name. No reader is registered in
  // this test, so a .raw file in first place would make detection fail.
  fs::create_directories(dir / "first.d");
  fs::path later = touch(dir / "later.raw");
  // A list is passed as JSON text too; dump() also escapes any special character in the temporary
  // paths.
  env.set("MS_FILES", ordered_json::array({(dir / "first.d").string(), later.string()}).dump());
  // Detection reads the runs the environment gives.
  fs::path file = write_yaml(dir / "settings.yaml", {{"fdr", {{"fdr", 0.05}}}});
  auto s = kf::DIAWorkflowSettings::from_file(file, true);
  EXPECT_EQ(s.ms_files.size(), 2u);
  // The order of the list is kept, and from_file makes the paths canonical.
  EXPECT_EQ(s.ms_files[0], fs::canonical(dir / "first.d"));
  EXPECT_EQ(s.library.instrument, "timsTOF");
  EXPECT_EQ(s.fdr.fdr, 0.05);
}

TEST(SettingsEnvironment, InvalidJsonNamesTheKey) {
  // The error names the settings key in lower case but quotes the variable in its own spelling. An
  // empty variable counts as invalid JSON, not as unset. The ms_files row shows that a variable is
  // parsed even when the file already gives the key.
  struct Case {
    const char* var;
    const char* value;
    const char* key;
  } cases[] = {
      {"GENERAL", "{n_workers: 6", "general"},
      {"ms_files", "a.raw", "ms_files"},
      {"Search", "", "search"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set(c.var, c.value);
    std::string message;
    EXPECT_EQ(issue_keys(yaml("ms_files: [a.raw]\n"), &message), std::vector<std::string>{c.key}) << c.var;
    EXPECT_NE(message.find(std::string("environment variable ") + c.var + " is not valid JSON"), std::string::npos)
        << message;
  }
  // Valid JSON of the wrong shape fails the type check of the section.
  ScopedEnv env;
  // This parses, so the fault is found later, by the check that a section is a mapping.
  env.set("LIBRARY", "[1, 2]");
  EXPECT_EQ(issue_keys(yaml("ms_files: [a.raw]\n")), std::vector<std::string>{"library"});
}

TEST(SettingsEnvironment, RecordsPassedWholeIgnoreTheEnvironment) {
  ScopedEnv env;
  // Both values differ from the library record passed below, so a merge with the variable would
  // show in the enzyme and in generate.
  env.set("LIBRARY", R"({"enzyme": "lysc", "generate": true})");
  env.set("SEARCH", R"({"top_k_fragments": 6})");
  kf::Library library;
  library.generate = false;
  kf::General general;
  general.n_workers = 4;
  general.n_threads = 2;
  // Designated initializers set just three members. Sections left out, such as search, are still
  // filled from the environment and the defaults.
  auto s = kf::make_settings({.ms_files = std::vector<fs::path>{"a.raw"}, .general = general, .library = library});
  EXPECT_EQ(s.library.enzyme, "trypsin/p");
  EXPECT_FALSE(s.library.generate);
  EXPECT_EQ(s.search.top_k_fragments, 6);  // not passed: from the environment
  EXPECT_EQ(s.ms_files[0], fs::current_path() / "a.raw");

  // A record with no workers at all is refused rather than left to hang the pool.
  general.n_workers = 0;
  // Both counts are given, so sizing would not replace them; the zeros have to be caught by
  // validation.
  general.n_threads = 0;
  EXPECT_THROW(kf::make_settings({.ms_files = std::vector<fs::path>{"a.raw"}, .general = general}),
               kf::SettingsValidationError);
}

// ---------------------------------------------------------------------------

std::string detection_error(const ordered_json& mapping) {
  try {
    kf::get_instrument(mapping);
  } catch (const karvost::SettingsError& e) {
    return e.what();
  }
  // A marker text instead of an empty one, so that a search for an error message fails with a
  // readable value.
  return "<no error>";
}

TEST(SettingsDetection, OutcomeTable) {
  karvost::testing::TempDir dir;
  fs::path raw = touch(dir / "run.raw");
  fs::path tims = dir / "run.d";
  fs::create_directories(tims);
  // Differs from run.d in letter case only, so the two are separate folders only on a
  // case-sensitive file system.
  fs::path upper = dir / "RUN.D";
  fs::create_directories(upper);

  struct Row {
    // One detection: the mapping to look at, the reader's answer and the outcome. opens_run tells
    // whether the reader may be reached at all; it is asked about one run at most.
    const char* name;
    ordered_json mapping;
    std::string model;      // what the fake reader answers
    std::string expected;   // class, or the error text
    bool opens_run;
  };
  // Never created. The row that names its instrument lists it too, which shows that a named
  // instrument is settled without looking at the runs.
  const std::string missing = (dir / "missing.raw").string();
  // The rows follow the order of the decisions. An instrument that is given is used or refused at
  // once, and an empty one counts as not given. Then the run list must be filled and each path
  // must exist. A first run ending in lower-case .d gives its class without being opened, even if
  // the reader would answer otherwise. The rest goes to the reader, and its model text is matched
  // to a class.
  const Row rows[] = {
      {"named class", {{"library", {{"instrument", "timsTOF"}}}}, "", "timsTOF", false},
      {"named model text", {{"library", {{"instrument", "Orbitrap Astral"}}}, {"ms_files", {missing}}}, "",
       "ThermoTOF", false},
      {"named but unsupported", {{"library", {{"instrument", "Exploris480"}}}}, "",
       "Invalid Instrument: The instrument 'Exploris480' specified in the settings is not supported.", false},
      {"no runs", {{"library", {{"instrument", ""}}}}, "",
       "Configuration Error: The 'ms_files' list is empty or missing.", false},
      {"empty run list", {{"ms_files", ordered_json::array()}}, "",
       "Configuration Error: The 'ms_files' list is empty or missing.", false},
      {"a run missing", {{"ms_files", {raw.string(), missing}}}, "",
       "Configuration Error: The 'ms_files' list contains one or more non-existent files.\n  ms_files: " +
           fs::weakly_canonical(missing).string() + " does not exist",
       false},
      {".d folder", {{"ms_files", {tims.string(), raw.string()}}}, "Orbitrap Astral", "timsTOF", false},
      {"upper-case .D is opened", {{"ms_files", {upper.string()}}}, "Bruker timsTOF", "timsTOF", true},
      {"three words", {{"ms_files", {raw.string()}}}, "Orbitrap Fusion Lumos", "Lumos", true},
      {"model with number", {{"ms_files", {raw.string()}}}, "Orbitrap Exploris 480", "QE", true},
      {"two words", {{"ms_files", {raw.string()}}}, "Orbitrap Astral", "ThermoTOF", true},
      {"one word", {{"ms_files", {raw.string()}}}, "Astral", "ThermoTOF", true},
      {"unknown model", {{"ms_files", {raw.string()}}}, "Unknown",
       "Invalid Instrument: The instrument 'Unknown' found in file '" + fs::canonical(raw).string() +
           "' is not supported.",
       true},
  };
  for (const auto& row : rows) {
    // A new reader and a new capture for each row, so opened runs and log lines cannot carry over
    // from the row before.
    FakeRunReader reader(row.model);
    karvost::log::CaptureScope capture;
    std::string got;
    try {
      got = kf::get_instrument(row.mapping);
    } catch (const karvost::SettingsError& e) {
      // Class and error text share one variable, so a single comparison covers both outcomes and
      // shows an unexpected error in full.
      got = e.what();
    }
    EXPECT_EQ(got, row.expected) << row.name;
    EXPECT_EQ(reader.opened.size(), row.opens_run ? 1u : 0u) << row.name;
    // An unsupported model read from a run is logged at ERROR besides being thrown; for the other
    // rows the expected text must not appear at that level.
    bool unsupported_run = row.expected.find("found in file") != std::string::npos;
    EXPECT_EQ(capture.contains(Level::ERROR, row.expected), unsupported_run) << row.name;
  }

  // A run the reader cannot open ends detection with the reader's failure.
  {
    // The error type matters: the reader's OSError has to come through and not be turned into a
    // complaint about the settings.
    FakeRunReader reader("<throw>");
    EXPECT_THROW(kf::get_instrument({{"ms_files", {raw.string()}}}), karvost::OSError);
  }
  // Without any reader registered, detection says so instead of guessing.
  EXPECT_FALSE(kf::has_run_instrument_reader());
  // This works because the reader of the block above has been destroyed and took its registration
  // with it.
  EXPECT_THROW(kf::get_instrument({{"ms_files", {raw.string()}}}), karvost::RuntimeError);
  // A library entry that is no mapping.
  EXPECT_NE(detection_error({{"library", nullptr}, {"ms_files", {raw.string()}}}).find("library: expected a mapping"),
            std::string::npos);
}

TEST(SettingsDetection, ModelWord) {
  // In these cases the word is the second piece between single spaces, or the sole piece where
  // there is just one. Two spaces in a row make the second piece empty, hence the empty result.
  const std::pair<const char*, const char*> cases[] = {
      {"Orbitrap Exploris 480", "Exploris"}, {"Orbitrap Astral", "Astral"}, {"Lumos", "Lumos"},
      {"Orbitrap  Fusion", ""},  // split at every single space
      {"", ""},
  };
  for (const auto& [model, word] : cases) EXPECT_EQ(kf::instrument_model_word(model), word) << model;
}

TEST(SettingsDetection, DetectedClassIsKept) {
  ScopedEnv env;
  karvost::testing::TempDir dir;
  // A .d folder as the run, so detection needs no registered reader here.
  fs::create_directories(dir / "a.d");
  const std::string run = (dir / "a.d").string();
  struct Case {
    const char* name;
    ordered_json file;
    const char* instrument;
  } cases[] = {
      // Without a library section the detected class is kept all the same.
      {"no library section", {{"ms_files", {run}}}, "timsTOF"},
      {"library section without instrument", {{"ms_files", {run}}, {"library", {{"nce", 27.0}}}}, "timsTOF"},
      {"model word replaced by its class", {{"ms_files", {run}}, {"library", {{"instrument", "Astral"}}}},
       "ThermoTOF"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file. The loaded tree must hold the class, not the model word
    // from the file, since later code reads it from here.
    auto s = kf::DIAWorkflowSettings::from_file(write_yaml(dir / "s.yaml", c.file), true);
    EXPECT_EQ(s.library.instrument, c.instrument) << c.name;
  }
}

// ---------------------------------------------------------------------------

TEST(SettingsSizing, WorkedExamples) {
  // The expected pair is workers, then threads. The rows fit this rule: workers are the least of 2
  // * runs + 2, the cores and floor(available / (size + 5)), but at least 4; threads are cores /
  // workers + 1 in whole numbers. With 10 runs, 32 cores, 2 GiB per run and 100 GiB free: min(22,
  // 32, floor(100 / 7) = 14) = 14 workers, and 32 / 14 + 1 = 3 threads.
  struct Case {
    std::size_t runs;
    int cores;
    double size_gib, available_gib;
    kf::WorkerSizing expected;
  } cases[] = {
      {1, 16, 2.0, 64.0, {4, 5}},
      {10, 32, 2.0, 100.0, {14, 3}},
      {3, 8, 3.0, 7.0, {4, 3}},     // memory bound 0, raised to 4 workers
      {40, 64, 1.0, 1000.0, {64, 2}},
      {2, 1, 1.0, 0.0, {4, 1}},     // one core: threads stay at least 1
  };
  for (const auto& c : cases)
    EXPECT_EQ(kf::compute_worker_sizing(c.runs, c.cores, c.size_gib, c.available_gib), c.expected)
        << c.runs << " runs, " << c.cores << " cores";
}

TEST(SettingsSizing, CompletesWhatIsLeftOpen) {
  karvost::testing::TempDir dir;
  // 1 << 20 bytes are 1 MiB, which is 1/1024 GiB.
  fs::path run = touch(dir / "big.raw", 1 << 20);
  EXPECT_DOUBLE_EQ(kf::run_size_gib(run), 1.0 / 1024.0);
  // A run whose size cannot be read counts as 1 GiB instead of raising an error.
  EXPECT_EQ(kf::run_size_gib(dir / "absent.raw"), 1.0);

  // Fixed figures, 16 CPUs and 64 GiB, make the results the same on any machine. The 64 is widened
  // to 64 bits before the shift, because 64 << 30 does not fit in a 32-bit integer.
  const kf::SystemProbe probe{16, std::uint64_t{64} << 30};
  struct Case {
    const char* name;
    // Workers and threads are kept only as a pair. If one is missing, the other is dropped and
    // both are computed: 8 workers alone become 4, and 3 threads alone become 5. Given cores take
    // the place of the probe's 16, so 8 cores lead to 8 / 4 + 1 = 3 threads. The core count is
    // filled in even when the pair is kept.
    std::optional<int> cores, threads, workers;
    std::optional<int> want_cores, want_threads, want_workers;
    bool logs_only_one;
  } cases[] = {
      // 1 run: min(2 * 1 + 2, cores, floor(64 / 5.001)) = 4 workers, cores / 4 + 1 threads.
      {"all open", {}, {}, {}, 16, 5, 4, false},
      {"cores given", 8, {}, {}, 8, 3, 4, false},
      {"only workers", {}, {}, 8, 16, 5, 4, true},
      {"only threads", {}, 3, {}, 16, 5, 4, true},
      {"both given", {}, 3, 2, 16, 3, 2, false},
  };
  for (const auto& c : cases) {
    kf::DIAWorkflowSettings s;
    s.ms_files = {run};
    s.general.n_cores = c.cores;
    s.general.n_threads = c.threads;
    s.general.n_workers = c.workers;
    karvost::log::CaptureScope capture;
    kf::auto_set_n_workers_and_threads(s, probe);
    EXPECT_EQ(s.general.n_cores, c.want_cores) << c.name;
    EXPECT_EQ(s.general.n_threads, c.want_threads) << c.name;
    EXPECT_EQ(s.general.n_workers, c.want_workers) << c.name;
    // The message belongs to the half-given cases alone; it tells the user that the given number
    // was replaced.
    EXPECT_EQ(capture.contains(Level::INFO, "Only one of 'n_threads' or 'n_workers' set; automatically handling both."),
              c.logs_only_one)
        << c.name;
  }

  // Unknown CPU count counts as one core.
  kf::DIAWorkflowSettings s;
  s.ms_files = {run};
  // With one core the smallest bound is 1, which the minimum raises to the 4 workers expected
  // below.
  kf::auto_set_n_workers_and_threads(s, {std::nullopt, std::uint64_t{8} << 30});
  EXPECT_EQ(s.general.n_cores, 1);
  EXPECT_EQ(s.general.n_workers, 4);

  // Sizing needs a first run.
  kf::DIAWorkflowSettings empty;
  try {
    kf::auto_set_n_workers_and_threads(empty, probe);
    FAIL();
  } catch (const karvost::SettingsError& e) {
    EXPECT_STREQ(e.what(), "Configuration Error: The 'ms_files' list is empty or missing.");
  }
}

// ---------------------------------------------------------------------------

TEST(SettingsMbr, ChangesExactlyTheListedKeys) {
  ScopedEnv env;
  // Each value that the copy must change is given another value here or has another default, so a
  // step left out of the copy would show.
  auto first = kf::DIAWorkflowSettings::from_dict(
      yaml("ms_files: [a.raw]\noutput_directory: out\nsearch: {target_rt_tolerance: 3.0}\n"
           "library: {generate: true, library_file: given.ddb}\ngeneral: {n_workers: 5, n_threads: 2}\n"),
      true);
  // Taken before the copy is made; it is both the base of the expected tree and the proof that the
  // original did not change.
  const ordered_json before = first.to_json();
  kf::DIAWorkflowSettings mbr = first.to_mbr_config();

  ordered_json expected = before;
  expected["general"]["save_mbr_library"] = false;
  expected["search"]["n_target_candidates"] = 5;
  // The tolerance is halved, from 3.0 to 1.5.
  expected["search"]["target_rt_tolerance"] = 1.5;
  expected["fdr"]["inference_strategy"] = "library";
  // The copy reads its library from the output folder under a fixed name, no longer from the
  // given.ddb of the first pass, and it must not generate one again.
  expected["library"]["library_file"] = (fs::path("out") / "spectral_library.mbr.ddb").string();
  expected["library"]["generate"] = false;
  // Comparing whole trees also catches a change to a key that is not in the list above.
  EXPECT_EQ(mbr.to_json(), expected);
  EXPECT_EQ(first.to_json(), before);  // the first tree is untouched

  kf::DIAWorkflowSettings zero;
  // Halving is also checked on a default tree, where the result is 0.0.
  EXPECT_EQ(zero.to_mbr_config().search.target_rt_tolerance, 0.0);
}

// ---------------------------------------------------------------------------

TEST(SettingsLogging, RealisticFileLogsOnlyTheExpectedLines) {
  ScopedEnv env;
  karvost::testing::TempDir dir;
  std::vector<std::string> runs;
  for (const char* name : {"plate1_A01.d", "plate1_A02.d", "plate1_A03.d"}) {
    // Created as .d folders, so the class follows from the name and no reader has to be
    // registered.
    fs::create_directories(dir / name);
    runs.push_back((dir / name).string());
  }
  std::string text = "ms_files:\n";
  for (const auto& r : runs) text += "  - " + r + "\n";
  // Instrument and n_threads are left out on purpose for the log: detection adds the class to the
  // logged mapping, and sizing reports that it replaces the lone n_workers.
  text += R"(output_directory: results
general: {n_workers: 8, run_mbr: true, log_verbose: false, random_seed: 7}
library:
  generate: true
  fasta_files: [human.fasta, contaminants.fasta]
  precursor_charge_range: [2, 3]
  predict_batch_size: {ms2: 32, rt_ccs: 256}
search: {top_k_fragments: 10, target_ms1_tolerance: 8.0}
calibration: {max_steps: 15}
selection: {kernel_size: 24}
scoring: {top_k_isotopes: 2}
multiplexing: {enabled: false}
fdr: {fdr: 0.01, inference_strategy: maximum_parsimony, two_step_fdr: {first_classifier: lightgbm}}
fdr_classifier: {epochs: 12}
output: {file_format: parquet, peptide_level_lfq: true}
optimization: {init_fwhm_rt: 4.0}
)";
  std::ofstream(dir / "settings.yaml") << text;

  // Starts after the file is written and takes no level, so the DEBUG record with the mapping is
  // kept too.
  karvost::log::CaptureScope capture;
  auto s = kf::DIAWorkflowSettings::from_file(dir / "settings.yaml");
  auto records = capture.records();
  // The exact number matters: a warning about one of the many keys above would make a fifth
  // record. ASSERT stops the test here, as the lines below index into the list.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].level, Level::DEBUG);
  const std::string prefix = "Updated Config: ms_files:\n";
  // ASSERT again, since the substr below cuts the message by the length of the leading words.
  ASSERT_EQ(records[0].message.rfind(prefix, 0), 0u) << records[0].message;
  // The logged mapping is the file's, in its own order, with the detected class.
  ordered_json logged = kf::yaml_text_to_json(records[0].message.substr(std::string("Updated Config: ").size()));
  // The keys go into a vector because their order is checked; ordered_json keeps them as they
  // stood in the text. Defaults that the file does not mention must not appear.
  std::vector<std::string> keys;
  for (auto& [k, v] : logged.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ms_files", "output_directory", "general", "library", "search",
                                            "calibration", "selection", "scoring", "multiplexing", "fdr",
                                            "fdr_classifier", "output", "optimization"}));
  EXPECT_EQ(logged["library"]["instrument"], "timsTOF");

  EXPECT_EQ(records[1].level, Level::INFO);
  EXPECT_EQ(records[1].message, "Verifying 3 input file(s)... (This may take a moment for network files)");
  EXPECT_EQ(records[2].level, Level::INFO);
  EXPECT_EQ(records[2].message, "Only one of 'n_threads' or 'n_workers' set; automatically handling both.");
  EXPECT_EQ(records[3].level, Level::INFO);
  // The numbers depend on the machine's cores and memory, so the expected line is built from the
  // loaded settings.
  EXPECT_EQ(records[3].message, fmt::format("Auto-set n_workers={} and n_threads={}", *s.general.n_workers,
                                            *s.general.n_threads));

  EXPECT_EQ(s.library.instrument, "timsTOF");
  // A key two levels down, from the nested two_step_fdr mapping.
  EXPECT_EQ(s.fdr.two_step_fdr.first_classifier, "lightgbm");
  EXPECT_EQ(s.output.file_format, "parquet");
  EXPECT_EQ(s.library.precursor_charge_range, (std::pair<int, int>{2, 3}));

  // Silent loading leaves out the mapping.
  karvost::log::CaptureScope quiet;
  // The same file again, now with the silent flag. The three INFO lines stay, so the flag covers
  // only the dump of the mapping.
  kf::DIAWorkflowSettings::from_file(dir / "settings.yaml", true);
  EXPECT_EQ(quiet.count(Level::DEBUG), 0u);
  EXPECT_EQ(quiet.count(Level::INFO), 3u);
}

TEST(SettingsLogging, BannerAndConsoleFormat) {
  karvost::log::CaptureScope capture;
  kf::display_system_info();
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::INFO);
  // The version number is written out here, so raising the program's version means changing this
  // line as well.
  EXPECT_EQ(records[0].message.rfind("Peltrane version: 0.4.1 | C++ runtime: ", 0), 0u) << records[0].message;
  EXPECT_NE(records[0].message.find(" | System: Linux "), std::string::npos) << records[0].message;
  EXPECT_NE(records[0].message.find(" | Machine: "), std::string::npos) << records[0].message;
  // The count comes from the same function the banner uses, so the test holds with or without a
  // GPU.
  EXPECT_EQ(records[1].message, fmt::format("NVIDIA GPU available: {}", kf::get_nvidia_gpu_count()));

  karvost::log::Record r;
  r.level = Level::WARNING;
  // The braces must come out unchanged; a message used as a format string would fail on them.
  r.message = "disk {almost} full";
  r.time = std::chrono::system_clock::now();
  std::string plain = kf::format_default_console(r, false);
  // A time such as 2000-01-31 12:34:56 has 19 characters, with a dash at index 4 and a colon at
  // index 13. Length and separators are checked because the time itself changes from run to run.
  ASSERT_EQ(plain.size(), 19u + std::string(" | WARNING | disk {almost} full").size()) << plain;
  EXPECT_EQ(plain.substr(19), " | WARNING | disk {almost} full");
  EXPECT_EQ(plain[4], '-');
  EXPECT_EQ(plain[13], ':');
  std::string coloured = kf::format_default_console(r, true);
  // Terminal codes: 32 is green for the time at the start, 33 with 1 is bold yellow for the level,
  // and 0 ends the colouring.
  EXPECT_EQ(coloured.rfind("\x1b[32m", 0), 0u);
  EXPECT_NE(coloured.find("\x1b[33m\x1b[1mWARNING\x1b[0m"), std::string::npos);
}

TEST(SettingsSystem, MemoryInfo) {
  // The figures are in units of 1024 bytes. MemAvailable has to win over MemFree, which is much
  // smaller here.
  auto info = kf::parse_meminfo("MemTotal:       16318128 kB\nMemFree:         1000 kB\n"
                                "MemAvailable:   8000000 kB\nBuffers: 10 kB\n");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->total_bytes, 16318128ull * 1024);
  EXPECT_EQ(info->available_bytes, 8000000ull * 1024);
  // Older kernels: free plus buffers plus page cache.
  auto old = kf::parse_meminfo("MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 5 kB\nCached: 20 kB\n");
  ASSERT_TRUE(old);
  // 10 + 5 + 20 = 35 units of 1024 bytes.
  EXPECT_EQ(old->available_bytes, 35ull * 1024);
  EXPECT_FALSE(kf::parse_meminfo("garbage"));
  // Reads the machine the test runs on, so only relations that hold on any machine are checked.
  auto live = kf::read_memory_info();
  ASSERT_TRUE(live);
  EXPECT_GT(live->total_bytes, 0u);
  EXPECT_LE(live->available_bytes, live->total_bytes);
  // An unknown count turns into 0 and so fails the check.
  EXPECT_GE(kf::logical_cpu_count().value_or(0), 1);
}

TEST(SettingsConfig, UpdatedConfigKeepsTheMappingOrder) {
  karvost::log::CaptureScope capture;
  // "zeta" before "alpha" and "b" before "a": a map that sorts its keys would swap both. The
  // expected text also has no line break at its end.
  kf::print_updated_config(ordered_json::parse(R"({"zeta": 1, "alpha": {"b": [1, 2], "a": "x"}})"));
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::DEBUG);
  EXPECT_EQ(records[0].message, "Updated Config: zeta: 1\nalpha:\n  b:\n    - 1\n    - 2\n  a: x");
}

}  // namespace

// Every input the analysis will read is checked when the settings load,
// and one error names each bad path with what is wrong with it.
TEST(SettingsInputs, EachBadInputPathIsNamedWithWhatIsWrong) {
  karvost::testing::TempDir dir;
  // Writes the bytes under the given name in the test's folder and returns the path. Binary mode
  // keeps the zero bytes used further down.
  auto file = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  const fs::path good_run = file("good.mzML", "x");
  // A folder with the name of a run file; existing is not enough, the kind of the entry has to fit
  // as well.
  const fs::path folder_run = dir / "fake.mzML";
  fs::create_directories(folder_run);
  // The opposite fault: a .d run must be a folder, and this is a plain file.
  const fs::path file_as_d = file("run.d", "x");
  const fs::path tims = dir / "tims.d";
  fs::create_directories(tims);
  const fs::path fasta_folder = dir / "proteins.fasta";
  fs::create_directories(fasta_folder);

  kf::DIAWorkflowSettings s;
  // Two good runs stand among three bad ones, so the check must go on after the first fault and
  // must not name the good ones.
  s.ms_files = {good_run, dir / "missing.mzML", folder_run, file_as_d, tims};
  // FASTA files are an input only when the library is generated; this makes their paths count.
  s.library.generate = true;
  s.library.fasta_files = std::vector<fs::path>{fasta_folder, dir / "missing.fasta"};
  try {
    kf::check_input_paths(s);
    FAIL() << "bad inputs accepted";
  } catch (const kf::SettingsValidationError& e) {
    const std::string text = e.what();
    for (const std::string& line :
         {"ms_files: " + (dir / "missing.mzML").string() + " does not exist",
          "ms_files: " + folder_run.string() + " is a directory, not a file",
          "ms_files: " + file_as_d.string() + " is not a folder (a Bruker .d run is a folder)",
          "library.fasta_files: " + fasta_folder.string() + " is a directory, not a file",
          "library.fasta_files: " + (dir / "missing.fasta").string() + " does not exist"})
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // Three runs and two FASTA paths; a sixth issue would mean that a good run was refused.
    EXPECT_EQ(e.issues().size(), 5u) << text;
  }

  // The given library: its kind is looked at before anything opens it.
  const std::string duck_header = std::string(8, '\0') + "DUCK" + std::string(20, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    const char* problem;  // nullptr: accepted
  };
  // The DuckDB mark stands after eight other bytes. The length 16 is passed for the SQLite text so
  // that its closing zero byte is kept, and 84 more bytes fill up the 100-byte header. The same
  // table text is accepted as msms.txt but refused as lib.tsv, so the name counts along with the
  // content.
  const Case cases[] = {
      {"lib.ddb", duck_header, nullptr},
      {"msms.txt", "Sequence\tCharge\n", nullptr},
      {"lib.sqlite", std::string("SQLite format 3\0", 16) + std::string(84, '\0'), "(it is an SQLite database"},
      {"lib.tsv", "Sequence\tCharge\n", "not a DuckDB database"},
      {"empty.ddb", "", "is an empty file, not a spectral library"},
  };
  // One good run is left, so an issue can come only from the library.
  s.ms_files = {good_run};
  // The bad FASTA paths are still set; the accepted cases show that they are not checked once
  // generation is off.
  s.library.generate = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.library.library_file = file(c.name, c.bytes);
    std::string got;
    try {
      kf::check_input_paths(s);
    } catch (const kf::SettingsValidationError& e) {
      got = e.what();
    }
    // An accepted library leaves `got` empty, as no error was thrown.
    if (!c.problem) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_NE(got.find("library.library_file: " + (dir / c.name).string()), std::string::npos) << got;
      EXPECT_NE(got.find(c.problem), std::string::npos) << got;
    }
  }
  // A folder with a library's extension must be refused as well, although its path exists.
  s.library.library_file = dir / "lib_folder.ddb";
  fs::create_directories(*s.library.library_file);
  EXPECT_THROW(kf::check_input_paths(s), kf::SettingsValidationError);
}

// Detection names each bad run too: a folder named like a run is no
// "non-existent file".
TEST(SettingsInputs, DetectionNamesFoldersAndMissingRuns) {
  ScopedEnv env;
  karvost::testing::TempDir dir;
  const fs::path folder_run = dir / "fake.mzML";
  fs::create_directories(folder_run);
  const fs::path missing = dir / "gone.raw";
  std::string got;
  try {
    // The mapping names no instrument, so detection has to look at the runs; the check fails
    // before any reader is needed, and none is registered.
    kf::get_instrument({{"ms_files", {folder_run.string()}}});
  } catch (const karvost::SettingsError& e) {
    got = e.what();
  }
  // The message shows the resolved path. fs::canonical works here because the folder exists; the
  // missing run below needs weakly_canonical, since canonical throws for a path that is not there.
  EXPECT_NE(got.find(fs::canonical(folder_run).string() + " is a directory, not a file"), std::string::npos) << got;
  EXPECT_EQ(got.find("does not exist"), std::string::npos) << got;
  try {
    kf::get_instrument({{"ms_files", {missing.string()}}});
  } catch (const karvost::SettingsError& e) {
    got = e.what();
  }
  EXPECT_TRUE(got.starts_with("Configuration Error: The 'ms_files' list contains one or more non-existent files."));
  // `got` still holds the folder's text if the second call does not throw, and this check would
  // then fail.
  EXPECT_NE(got.find(fs::weakly_canonical(missing).string() + " does not exist"), std::string::npos) << got;
}

// The model an mzML file declares gives its class by family; a model no
// class fits runs with the default class and one warning, never fails.
TEST(SettingsInputs, MzmlInstrumentModelsMapToClassesOrTheDefault) {
  ScopedEnv env;
  karvost::testing::TempDir dir;
  const fs::path mzml = dir / "run.mzML";
  const fs::path raw = dir / "run.raw";
  // The content is filler: the file has to exist, but the fake reader supplies the model.
  std::ofstream(mzml) << "x";
  std::ofstream(raw) << "x";
  struct Case {
    fs::path run;
    const char* model;
    const char* expected;
    bool warns;
  };
  // Families share a class, and numbers or suffixes after the family name do not change it. The
  // last row gives a .raw run a model of a known family, so the family match is not tied to mzML.
  // The two warning rows have a model that no class fits and must fall back to the default.
  const Case cases[] = {
      {mzml, "Q Exactive", "QE", false},
      {mzml, "Q Exactive HF-X", "QE", false},
      {mzml, "Orbitrap Fusion Lumos", "Lumos", false},
      {mzml, "Orbitrap Eclipse", "Lumos", false},
      {mzml, "Orbitrap Exploris 240", "QE", false},
      {mzml, "Orbitrap Astral", "ThermoTOF", false},
      {mzml, "TripleTOF 6600", "SciexTOF", false},
      {mzml, "timsTOF Pro 2", "timsTOF", false},
      {mzml, "Unknown", "Lumos", true},
      {mzml, "Synapt G2-Si", "Lumos", true},
      {raw, "Q Exactive Plus", "QE", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // Scoped to one round, so its destructor has run before the reader after the loop is
    // registered.
    FakeRunReader reader(c.model);
    karvost::log::CaptureScope capture;
    EXPECT_EQ(kf::get_instrument({{"ms_files", {c.run.string()}}}), c.expected);
    // Counting the warnings shows both that a known model is silent and that a fallback warns
    // once.
    EXPECT_EQ(capture.count(Level::WARNING), c.warns ? 1u : 0u);
    if (c.warns) {
      // The warning must name the model and the run, so that the user can tell which file was
      // given the default class.
      EXPECT_TRUE(capture.contains(Level::WARNING, std::string("'") + c.model + "'"));
      EXPECT_TRUE(capture.contains(Level::WARNING, fs::canonical(c.run).string()));
    }
  }
  // Other run kinds keep failing for a model nothing fits.
  FakeRunReader reader("Unknown");
  // The same model text that only warned for the mzML run above is an error for a .raw run.
  EXPECT_THROW(kf::get_instrument({{"ms_files", {raw.string()}}}), karvost::SettingsError);
}

TEST(SettingsInputs, DeepNestingAndNearRootKeysAreSaidPlainly) {
  karvost::testing::TempDir dir;
  const fs::path deep = dir / "deep.yaml";
  // 10000 nested lists lie far above the limit of 512, so loading has to stop with a message
  // rather than follow the nesting down.
  std::ofstream(deep) << "ms_files: [a.mzML]\nlibrary:\n  x: " << std::string(10000, '[') << std::string(10000, ']')
                      << "\n";
  std::string got;
  try {
    // Caught as std::exception, since the text of the message is what counts here. If nothing is
    // thrown, `got` stays empty and the search below fails.
    kf::load_yaml(deep);
  } catch (const std::exception& e) {
    got = e.what();
  }
  EXPECT_NE(got.find("the settings nest too deeply (at most 512 levels"), std::string::npos) << got;

  ScopedEnv env;
  try {
    // A near miss of a root key has to end the load with a hint; inside a section the same slip is
    // just a warning.
    kf::DIAWorkflowSettings::from_dict({{"ms_files", {"a.mzML"}}, {"genral", {{"n_workers", 2}}}}, true);
    FAIL() << "an unknown root key was accepted";
  } catch (const karvost::SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find("genral: unknown key (did you mean 'general'?)"), std::string::npos)
        << e.what();
  }
}
