/*
 * Picks a reader from the path's suffix and builds on that choice twice: to derive library
 * parameters from a run's window table and to let the settings code ask a file for its instrument.
 * The opener for ".d" folders is process-wide state behind a mutex, and replacing it affects later
 * loads only.
 */
#include "readers/load_dia_run.h"

#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "foundation/settings/settings.h"
#include "foundation/utils.h"
#include "readers/mzml_dia_run.h"
#include "readers/sciex_dia_run.h"
#include "readers/thermo_dia_run.h"
#include "readers/tims_dia_run.h"

namespace karvost::readers {

namespace {

std::mutex& opener_mutex() {
  static std::mutex m;
  return m;
}
// A function-local static is built on first use, so the slot is ready even if another file's
// static initialiser sets the opener. Hold opener_mutex() around each access, as the returned
// reference itself gives no protection.
TimsDIARunOpener& opener_slot() {
  static TimsDIARunOpener opener;
  return opener;
}

}  // namespace

void set_tims_dia_run_opener(TimsDIARunOpener opener) {
  std::lock_guard lock(opener_mutex());
  opener_slot() = std::move(opener);
}

DirectDIARunPtr load_dia_run(const std::filesystem::path& dia_data_path, bool centroid) {
  // A folder given with a trailing separator still has its own suffix.
  std::filesystem::path path = dia_data_path;
  // For "x/run.d/" the filename is empty and the parent path is "x/run.d", which yields ".d". The
  // stripped path serves the suffix test alone; readers still receive the path as given.
  if (path.filename().empty() && path.has_parent_path()) path = path.parent_path();
  std::string file_extension = foundation::to_lower(path.extension().string());

  if (file_extension == ".d") {
    TimsDIARunOpener opener;
    {
      // The opener is copied under the lock but called after its release. A slow opening then does
      // not hold up other threads, and an opener that itself calls load_dia_run or the setter does
      // not deadlock on this non-recursive mutex.
      std::lock_guard lock(opener_mutex());
      opener = opener_slot();
    }
    if (opener) return opener(dia_data_path, false);
    return std::make_shared<TimsDIARun>(dia_data_path, false);
  }
  if (file_extension == ".hdf")
    throw NotImplementedError(
        "The HDF file was converted from the tims file, so it was removed as there was no need to "
        "implement it.");
  if (file_extension == ".raw") return std::make_shared<ThermoDIARun>(dia_data_path, centroid);
  if (file_extension == ".wiff") return std::make_shared<SciexDIARun>(dia_data_path, centroid);
  if (file_extension == ".mzml" || file_extension == ".mzxml")
    return std::make_shared<MzMLDIARun>(dia_data_path);
  throw ValueError(fmt::format("Unknown file extension {} for file at {}", file_extension,
                               dia_data_path.string()));
}

LibraryParams get_library_params(const std::filesystem::path& ms_file) {
  auto run = load_dia_run(ms_file, true);
  const auto& table = run->as_run().window_table();
  std::vector<double> level = table.numeric("level");
  std::vector<double> lower_mz = table.numeric("lower_mz");
  std::vector<double> nce = table.has_column("nce") ? table.numeric("nce") : std::vector<double>();
  // Both ends start as NaN, which stands for "nothing found yet", so a level without windows
  // yields (NaN, NaN). Level-2 windows with lower_mz 200, 150 and 300 give (150, 300).
  auto range_of = [&](double want) {
    double lo = std::numeric_limits<double>::quiet_NaN(), hi = lo;
    for (std::size_t i = 0; i < level.size(); ++i) {
      if (level[i] != want) continue;
      if (std::isnan(lo) || lower_mz[i] < lo) lo = lower_mz[i];
      if (std::isnan(hi) || lower_mz[i] > hi) hi = lower_mz[i];
    }
    return std::pair<double, double>(lo, hi);
  };
  LibraryParams p;
  p.precursor_mz_range = range_of(1);
  p.fragment_mz_range = range_of(2);
  p.nce = std::numeric_limits<double>::quiet_NaN();
  // Without an "nce" column the vector is empty and the loop does not run, so the NaN set above
  // stays as the result. The isnan test lets the first level-2 value replace it, because a
  // comparison with NaN is false.
  for (std::size_t i = 0; i < nce.size(); ++i)
    if (level[i] == 2 && (std::isnan(p.nce) || nce[i] > p.nce)) p.nce = nce[i];
  const auto& model = run->attrs().value("instrument_model", std::string());
  std::string word = foundation::instrument_model_word(model);
  auto cls = foundation::map_instrument(word);
  if (!cls)
    throw ValueError(fmt::format("the instrument '{}' of {} is not supported", word, ms_file.string()));
  p.instrument = std::string(*cls);
  return p;
}

void install_instrument_detection() {
  foundation::set_run_instrument_reader([](const std::filesystem::path& path) -> std::string {
    auto run = load_dia_run(path, true);
    const auto& attrs = run->attrs();
    auto it = attrs.find("instrument_model");
    // A missing or non-string attribute is an error here, whereas get_library_params replaces a
    // missing one with an empty string and leaves the rejection to the instrument lookup.
    if (it == attrs.end() || !it->is_string())
      throw ValueError(fmt::format("the run {} carries no instrument model", path.string()));
    return it->get<std::string>();
  });
}

}  // namespace karvost::readers
