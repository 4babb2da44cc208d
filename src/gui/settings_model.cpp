/*
 * Holds the desktop window's settings, changes them through one update method per field, and tells
 * the registered observers after each change. Changes come in as typed calls, or by name with a
 * JSON value: SettingsController::call looks the name up in a table, converts the value strictly,
 * and goes through the same typed update method. In the other direction, field_bindings() pairs
 * each window field with its place in the analysis settings tree and a reader that yields the
 * value as JSON. A new field therefore needs a setter, a row in the setter table and a row in the
 * binding table, which are kept by hand.
 */
#include "gui/settings_model.h"

#include <algorithm>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "foundation/settings/system_info.h"

namespace karvost::gui {

namespace fs = std::filesystem;

// Builds an entry for a run whose details are not known yet: the path is final, while the three
// texts shown beside it hold the placeholder LOADING_TEXT until they are replaced.
MsFileEntry MsFileEntry::loading(fs::path path) {
  MsFileEntry e;
  e.path = std::move(path);
  e.condition = std::string(LOADING_TEXT);
  e.replicate = std::string(LOADING_TEXT);
  e.instrument = std::string(LOADING_TEXT);
  return e;
}

// Asks the system once and keeps the answer, so each later call returns the same number even if
// the CPUs available change. An unknown count becomes 1, which keeps the result usable as a core
// count.
int machine_logical_cpus() {
  static const int cpus = foundation::logical_cpu_count().value_or(1);
  return cpus;
}

namespace {
// Taken when the program loads, as the default of GeneralSettings.n_cores.
[[maybe_unused]] const int kCpusAtLoad = machine_logical_cpus();
}  // namespace

// Built on the first call and never changed afterwards, so a reference to it, or to a part of it,
// stays valid for the rest of the run.
const foundation::DIAWorkflowSettings& tree_defaults() {
  static const foundation::DIAWorkflowSettings defaults;
  return defaults;
}

// Inverse of fraction_of, up to floating-point rounding: 0.01 becomes 1.0, and fraction_of(1.0)
// gives 0.01 again. Neither one clamps its input.
double percent_of(double fraction) { return fraction * 100.0; }
double fraction_of(double percent) { return percent / 100.0; }

// Splits at every ';' and keeps empty pieces, without trimming blanks: "A;;B" gives "A", "" and
// "B", and "A;" gives "A" and "".
std::vector<std::string> names_of(std::string_view joined) {
  std::vector<std::string> names;
  // Without this exit the loop would return one empty name for an empty text, where an empty list
  // is meant.
  if (joined.empty()) return names;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = joined.find(';', start);
    // The last piece has no ';' after it, so it takes the rest of the text. For "A;B" the first
    // pass finds end = 1 and takes one character from 0, then start becomes 2, nothing more is
    // found and "B" is the remainder.
    names.emplace_back(joined.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return names;
}

// Undoes names_of as long as no name contains ';', since nothing is escaped. An empty list gives
// an empty text and comes back as an empty list; a list holding just one empty name also gives an
// empty text, so it comes back as an empty list too.
std::string joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ';';
    out += names[i];
  }
  return out;
}

namespace {

using OrderedJson = nlohmann::ordered_json;

// An unset path is written as an explicit null rather than left out, so the reader can tell
// "nothing chosen" from a path. as_optional_path accepts the same two forms.
OrderedJson path_or_null(const std::optional<fs::path>& p) { return p ? OrderedJson(p->string()) : OrderedJson(nullptr); }

// Gives a two-element array, lower index first, so (7, 30) becomes [7, 30]; as_int_pair takes this
// form back.
OrderedJson pair_json(std::pair<int, int> p) { return OrderedJson::array({p.first, p.second}); }

}  // namespace

// Each row holds the field's name in the window's settings, its name in the settings tree, how the
// value is to be gathered, and a reader. The two names often differ, and even the section can:
// output.keep_decoys belongs to fdr.keep_decoys in the tree.
const std::vector<FieldBinding>& field_bindings() {
  using G = Gathered;
  using S = GUISettings;
  // The readers return what the window stores, unconverted; the Gathered mark only tells the
  // consumer of the table what is left to do, as with Percent, JoinedNames or LowerCase. The two
  // rows marked Not are the flags that RunFlags hands to the analysis beside its settings.
  static const std::vector<FieldBinding> table = {
      {"input.ms_file_data", "ms_files", G::RunPaths,
       [](const S& s) {
         // Only the paths go into the list; condition, replicate and instrument stay in the
         // window's entries.
         OrderedJson paths = OrderedJson::array();
         for (const auto& e : s.input.ms_file_data) paths.push_back(e.path.string());
         return paths;
       }},
      {"input.selected_fasta_files", "library.fasta_files", G::NoneIfEmpty,
       [](const S& s) {
         OrderedJson paths = OrderedJson::array();
         for (const auto& p : s.input.selected_fasta_files) paths.push_back(p.string());
         return paths;
       }},
      {"input.selected_library_file", "library.library_file", G::AsIs,
       [](const S& s) { return path_or_null(s.input.selected_library_file); }},
      {"input.output_directory", "output_directory", G::AsIs,
       [](const S& s) { return path_or_null(s.input.output_directory); }},
      {"general.run_mbr", "general.run_mbr", G::AsIs, [](const S& s) { return OrderedJson(s.general.run_mbr); }},
      {"general.use_hardware_acceleration", "general.use_hardware_acceleration", G::AsIs,
       [](const S& s) { return OrderedJson(s.general.use_hardware_acceleration); }},
      {"general.log_verbose", "general.log_verbose", G::Not,
       [](const S& s) { return OrderedJson(s.general.log_verbose); }},
      {"general.no_track", "", G::Not, [](const S& s) { return OrderedJson(s.general.no_track); }},
      {"general.n_cores", "general.n_cores", G::AsIs, [](const S& s) { return OrderedJson(s.general.n_cores); }},
      {"fdr.fdr", "fdr.fdr", G::Percent, [](const S& s) { return OrderedJson(s.fdr.fdr); }},
      {"fdr.competitive_scoring", "fdr.competitive_scoring", G::AsIs,
       [](const S& s) { return OrderedJson(s.fdr.competitive_scoring); }},
      {"library.enzyme", "library.enzyme", G::AsIs, [](const S& s) { return OrderedJson(s.library.enzyme); }},
      {"library.cleavage_mode", "library.cleavage_mode", G::AsIs,
       [](const S& s) { return OrderedJson(s.library.cleavage_mode); }},
      {"library.fixed_modifications", "library.fixed_modifications", G::JoinedNames,
       [](const S& s) { return OrderedJson(s.library.fixed_modifications); }},
      {"library.variable_modifications", "library.variable_modifications", G::JoinedNames,
       [](const S& s) { return OrderedJson(s.library.variable_modifications); }},
      {"library.max_variable_modification_number", "library.max_var_mod_num", G::AsIs,
       [](const S& s) { return OrderedJson(s.library.max_variable_modification_number); }},
      {"library.missed_cleavages", "library.missed_cleavages", G::AsIs,
       [](const S& s) { return OrderedJson(s.library.missed_cleavages); }},
      {"library.precursor_length_range", "library.precursor_length_range", G::AsIs,
       [](const S& s) { return pair_json(s.library.precursor_length_range); }},
      {"library.precursor_charge_range", "library.precursor_charge_range", G::AsIs,
       [](const S& s) { return pair_json(s.library.precursor_charge_range); }},
      {"library.fragment_types", "library.fragment_types", G::AsIs,
       [](const S& s) { return OrderedJson(s.library.fragment_types); }},
      {"library.enable_library_generation", "library.generate", G::AsIs,
       [](const S& s) { return OrderedJson(s.library.enable_library_generation); }},
      {"library.ms2_model_type", "library.ms2_model_type", G::AsIs,
       [](const S& s) { return OrderedJson(s.library.ms2_model_type); }},
      {"library.rt_model_type", "library.rt_model_type", G::AsIs,
       [](const S& s) { return OrderedJson(s.library.rt_model_type); }},
      {"output.file_format", "output.file_format", G::LowerCase,
       [](const S& s) { return OrderedJson(s.output.file_format); }},
      {"output.peptide_level_lfq", "output.peptide_level_lfq", G::AsIs,
       [](const S& s) { return OrderedJson(s.output.peptide_level_lfq); }},
      {"output.precursor_level_lfq", "output.precursor_level_lfq", G::AsIs,
       [](const S& s) { return OrderedJson(s.output.precursor_level_lfq); }},
      {"output.minimum_correlation", "output.min_correlation", G::Percent,
       [](const S& s) { return OrderedJson(s.output.minimum_correlation); }},
      {"output.keep_decoys", "fdr.keep_decoys", G::AsIs, [](const S& s) { return OrderedJson(s.output.keep_decoys); }},
  };
  return table;
}

// Keeps the bare pointer, so the observer has to be removed before it is destroyed. Nothing
// filters duplicates: an observer added twice is called twice per change.
void SettingsModel::add_observer(SettingsObserver* observer) { observers_.push_back(observer); }

// Takes out the first match only, so an observer added twice needs two removals. An observer that
// is not registered is ignored.
void SettingsModel::remove_observer(SettingsObserver* observer) {
  auto it = std::find(observers_.begin(), observers_.end(), observer);
  if (it != observers_.end()) observers_.erase(it);
}

void SettingsModel::notify() {
  // An observer may add or remove observers (or call a setter, which
  // notifies again before this pass goes on): walk a copy.
  const std::vector<SettingsObserver*> observers = observers_;
  // settings_ is read afresh for each call, so when an observer calls a setter, the observers
  // after it in the outer pass get the newer values too. One added during the pass is first called
  // in the next pass; one removed during it is still called here and must live until the pass
  // ends.
  for (SettingsObserver* o : observers) o->on_settings_changed(settings_);
}

namespace {
// Stores a value unless the caller handed back the live object itself (the
// shared lists, changed in place).
template <typename T>
void store(T& field, const T& value) {
  // Compares addresses, not contents: an equal value in another object is still assigned.
  if (&field != &value) field = value;
}
}  // namespace

// Setters for the path and file fields. notify() runs even when store() skipped the assignment,
// because a list changed in place through the live object must still be announced.
#define KARVOST_SETTER(NAME, SECTION, TYPE)          \
  void SettingsModel::update_##NAME(TYPE value) {    \
    store(settings_.SECTION.NAME, value);            \
    notify();                                        \
  }

KARVOST_SETTER(ms_file_data, input, const MsFileList&)
KARVOST_SETTER(selected_fasta_files, input, const PathList&)
KARVOST_SETTER(selected_library_file, input, const std::optional<fs::path>&)
KARVOST_SETTER(output_directory, input, const std::optional<fs::path>&)

using IntPair = std::pair<int, int>;

#undef KARVOST_SETTER
// Plain assignment for the remaining fields. Each call notifies, even when the value is the same
// as before, and the value is stored as given, with no range check.
#define KARVOST_SETTER(NAME, SECTION, TYPE)          \
  void SettingsModel::update_##NAME(TYPE value) {    \
    settings_.SECTION.NAME = value;                  \
    notify();                                        \
  }

// A type passed here must not contain a bare comma, since the preprocessor would split it into two
// macro arguments; that is why the integer ranges go through the alias IntPair.
KARVOST_SETTER(run_mbr, general, bool)
KARVOST_SETTER(use_hardware_acceleration, general, bool)
KARVOST_SETTER(log_verbose, general, bool)
KARVOST_SETTER(no_track, general, bool)
KARVOST_SETTER(n_cores, general, int)
KARVOST_SETTER(fdr, fdr, double)
KARVOST_SETTER(competitive_scoring, fdr, bool)
KARVOST_SETTER(enzyme, library, const std::string&)
KARVOST_SETTER(cleavage_mode, library, const std::string&)
KARVOST_SETTER(fixed_modifications, library, const std::vector<std::string>&)
KARVOST_SETTER(variable_modifications, library, const std::vector<std::string>&)
KARVOST_SETTER(max_variable_modification_number, library, int)
KARVOST_SETTER(missed_cleavages, library, int)
KARVOST_SETTER(precursor_length_range, library, IntPair)
KARVOST_SETTER(precursor_charge_range, library, IntPair)
KARVOST_SETTER(fragment_types, library, const std::string&)
KARVOST_SETTER(enable_library_generation, library, bool)
KARVOST_SETTER(ms2_model_type, library, const std::string&)
KARVOST_SETTER(rt_model_type, library, const std::string&)
KARVOST_SETTER(file_format, output, const std::string&)
KARVOST_SETTER(peptide_level_lfq, output, bool)
KARVOST_SETTER(precursor_level_lfq, output, bool)
KARVOST_SETTER(minimum_correlation, output, double)
KARVOST_SETTER(keep_decoys, output, bool)

#undef KARVOST_SETTER

// ---- The facade's calls by name ---------------------------------------

namespace {

using Json = nlohmann::json;

// Never returns, so the converters below reach their get<>() only with a value of the right type.
// The text names the setter and quotes the JSON, e.g. "update_run_mbr expects a bool, got 1".
[[noreturn]] void wrong_type(std::string_view name, std::string_view want, const Json& value) {
  throw TypeError(fmt::format("{} expects {}, got {}", name, want, value.dump()));
}

bool as_bool(std::string_view name, const Json& v) {
  if (!v.is_boolean()) wrong_type(name, "a bool", v);
  return v.get<bool>();
}
// A number written with a fraction part is refused even if it is whole: 2 passes, 2.0 does not.
int as_int(std::string_view name, const Json& v) {
  if (!v.is_number_integer()) wrong_type(name, "an integer", v);
  return v.get<int>();
}
// Integers are accepted as well, so 1 and 1.0 set the same value.
double as_double(std::string_view name, const Json& v) {
  if (!v.is_number()) wrong_type(name, "a number", v);
  return v.get<double>();
}
std::string as_text(std::string_view name, const Json& v) {
  if (!v.is_string()) wrong_type(name, "a text", v);
  return v.get<std::string>();
}
// null clears the path; any other value has to be a text.
std::optional<fs::path> as_optional_path(std::string_view name, const Json& v) {
  if (v.is_null()) return std::nullopt;
  return fs::path(as_text(name, v));
}
// One item of another type rejects the whole list, and the message then quotes that item, not the
// list.
std::vector<std::string> as_texts(std::string_view name, const Json& v) {
  if (!v.is_array()) wrong_type(name, "a list of texts", v);
  std::vector<std::string> out;
  for (const auto& item : v) out.push_back(as_text(name, item));
  return out;
}
std::pair<int, int> as_int_pair(std::string_view name, const Json& v) {
  if (!v.is_array() || v.size() != 2) wrong_type(name, "a pair of integers", v);
  return {as_int(name, v[0]), as_int(name, v[1])};
}
// Turns a list of objects into run entries. The result replaces the whole file list, and a single
// bad item throws before anything reaches the model.
MsFileList as_entries(std::string_view name, const Json& v) {
  if (!v.is_array()) wrong_type(name, "a list of run entries", v);
  MsFileList out;
  for (const auto& item : v) {
    if (!item.is_object()) wrong_type(name, "a list of run entries", v);
    MsFileEntry e;
    // The path is required: a missing key falls back to null, which as_text refuses.
    e.path = as_text(name, item.value("path", Json()));
    // The three descriptive keys are optional, as a missing one falls back to a text. An explicit
    // null is still refused, because the fallback applies to absent keys only.
    auto text_of = [&](const char* key) -> std::string {
      const Json& x = item.value(key, Json(""));
      // A replicate is easily given as a number, so an integer is turned into its text: 2 becomes
      // "2".
      if (x.is_number_integer()) return std::to_string(x.get<long long>());
      return as_text(name, x);
    };
    e.condition = text_of("condition");
    e.replicate = text_of("replicate");
    e.instrument = text_of("instrument");
    out.push_back(std::move(e));
  }
  return out;
}

using Setter = std::function<void(SettingsModel&, std::string_view, const Json&)>;

// Each row converts the JSON value and then calls the typed setter. The conversion is an argument
// of that call, so a wrong type throws before a field changes or an observer is told.
const std::vector<std::pair<std::string, Setter>>& setter_table() {
  static const std::vector<std::pair<std::string, Setter>> table = {
      {"update_ms_file_data",
       [](SettingsModel& m, std::string_view n, const Json& v) { m.update_ms_file_data(as_entries(n, v)); }},
      {"update_selected_fasta_files",
       [](SettingsModel& m, std::string_view n, const Json& v) {
         PathList paths;
         for (const auto& t : as_texts(n, v)) paths.emplace_back(t);
         m.update_selected_fasta_files(paths);
       }},
      {"update_selected_library_file",
       [](SettingsModel& m, std::string_view n, const Json& v) { m.update_selected_library_file(as_optional_path(n, v)); }},
      {"update_output_directory",
       [](SettingsModel& m, std::string_view n, const Json& v) { m.update_output_directory(as_optional_path(n, v)); }},
      {"update_run_mbr", [](SettingsModel& m, std::string_view n, const Json& v) { m.update_run_mbr(as_bool(n, v)); }},
      {"update_use_hardware_acceleration",
       [](SettingsModel& m, std::string_view n, const Json& v) { m.update_use_hardware_acceleration(as_bool(n, v)); }},
      {"update_log_verbose",
       [](SettingsModel& m, std::string_view n, const Json& v) { m.update_log_verbose(as_bool(n, v)); }},
      {"update_no_track", [](SettingsModel& m, std::string_view n, const Json& v) { m.update_no_track(as_bool(n, v)); }},
      {"update_n_cores", [](SettingsModel& m, std::string_view n, const Json& v) { m.update_n_cores(as_int(n, v)); }},
      {"update_fdr", [](SettingsModel& m, std::string_view n, const Json& v) { m.update_fdr(as_double(n, v)); }},
      {"update_competitive_scoring",
       [](SettingsModel& m, std::string_view n, const Json& v) { m.update_competitive_scoring(as_bool(n, v)); }},
      {"update_enzyme", [](SettingsModel& m, std::string_view n, const Json& v) { m.update_enzyme(as_text(n, v)); }},
      {"update_cleavage_mode",
       [](SettingsModel& m, std::string_view n, const Json& v) { m.update_cleavage_mode(as_text(n, v)); }},
      {"update_fixed_modifications",
       [](SettingsModel& m, std::string_view n, const Json& v) { m.update_fixed_modifications(as_texts(n, v)); }},
      {"update_variable_modifications",
       [](SettingsModel& m, std::string_view n, const Json& v) { m.update_variable_modifications(as_texts(n, v)); }},
      {"update_max_variable_modification_number",
       [](SettingsModel& m, std::string_view n, const Json& v) {
         m.update_max_variable_modification_number(as_int(n, v));
       }},
      {"update_missed_cleavages",
       [](SettingsModel& m, std::string_view n, const Json& v) { m.update_missed_cleavages(as_int(n, v)); }},
      {"update_precursor_length_range",
       [](SettingsModel& m, std::string_view n, const Json& v) { m.update_precursor_length_range(as_int_pair(n, v)); }},
      {"update_precursor_charge_range",
       [](SettingsModel& m, std::string_view n, const Json& v) { m.update_precursor_charge_range(as_int_pair(n, v)); }},
      {"update_fragment_types",
       [](SettingsModel& m, std::string_view n, const Json& v) { m.update_fragment_types(as_text(n, v)); }},
      {"update_enable_library_generation",
       [](SettingsModel& m, std::string_view n, const Json& v) { m.update_enable_library_generation(as_bool(n, v)); }},
      {"update_ms2_model_type",
       [](SettingsModel& m, std::string_view n, const Json& v) { m.update_ms2_model_type(as_text(n, v)); }},
      {"update_rt_model_type",
       [](SettingsModel& m, std::string_view n, const Json& v) { m.update_rt_model_type(as_text(n, v)); }},
      {"update_file_format",
       [](SettingsModel& m, std::string_view n, const Json& v) { m.update_file_format(as_text(n, v)); }},
      {"update_peptide_level_lfq",
       [](SettingsModel& m, std::string_view n, const Json& v) { m.update_peptide_level_lfq(as_bool(n, v)); }},
      {"update_precursor_level_lfq",
       [](SettingsModel& m, std::string_view n, const Json& v) { m.update_precursor_level_lfq(as_bool(n, v)); }},
      {"update_minimum_correlation",
       [](SettingsModel& m, std::string_view n, const Json& v) { m.update_minimum_correlation(as_double(n, v)); }},
      {"update_keep_decoys",
       [](SettingsModel& m, std::string_view n, const Json& v) { m.update_keep_decoys(as_bool(n, v)); }},
  };
  return table;
}

// Returns a pointer into the static table, valid for the rest of the run, or null for an unknown
// name. Names must match exactly, including the "update_" prefix.
const Setter* find_setter(std::string_view name) {
  for (const auto& [n, s] : setter_table())
    if (n == name) return &s;
  return nullptr;
}

}  // namespace

// Derived from the setter table, in its order, so the list cannot drift from what call() accepts.
const std::vector<std::string>& SettingsModel::setter_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& entry : setter_table()) out.push_back(entry.first);
    return out;
  }();
  return names;
}

bool SettingsController::has_setter(std::string_view name) { return find_setter(name) != nullptr; }

// An unknown name throws AttributeError and a value of the wrong type throws TypeError, both with
// the settings untouched. For instance, "update_n_cores" with 8 stores 8 and notifies, while with
// "8" it throws. Exceptions thrown by an observer also come out here, but by then the value is
// already stored.
void SettingsController::call(std::string_view name, const nlohmann::json& value) {
  const Setter* setter = find_setter(name);
  if (!setter) throw AttributeError(fmt::format("'SettingsController' has no attribute '{}'", name));
  (*setter)(model_, name, value);
}

}  // namespace karvost::gui
