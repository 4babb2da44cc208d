/*
 * Turns acquisition windows into column tables and a flat spectra map into the layout a run uses.
 * Both table builders go through one shared set of columns, so they carry the same values and
 * differ in column order. A trim setting first becomes a number, whose sign then decides whether
 * the conversion trims before it picks a layout. The remaining functions walk scan ids, check mode
 * names and shorten filter texts.
 */
#include "vyx/parsers/parser_base.h"

#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "vyx/layouts/canonical_spectra_map.h"
#include "vyx/layouts/sparse_spectra_map.h"

namespace karvost::vyx {

void SpectrumLoaderMixin::get_spectrums(const std::function<bool(const Spectrum&)>& sink,
                                        std::int64_t start_scan_id,
                                        std::optional<std::int64_t> end_scan_id) const {
  // Ids count from 1, so with 5 spectra the default end is 6 and the walk covers 1 to 5. A start
  // at or past the end yields no call.
  std::int64_t end = end_scan_id && *end_scan_id != 0 ? *end_scan_id : n_spectra() + 1;
  for (std::int64_t id = start_scan_id; id < end; ++id)
    if (!sink(get_spectrum(id))) return;
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Parallel vectors: entry i of each one belongs to window i, so every window must push to all of
// them. The table builders move the vectors out, which leaves an instance good for one table.
struct Columns {
  std::vector<std::int64_t> level;
  std::vector<double> nce, lower, upper, first_rt, p_mz, p_lower, p_upper;
  std::vector<std::string> name;

  explicit Columns(const std::vector<WindowInfo>& windows) {
    for (const auto& w : windows) {
      level.push_back(w.level);
      nce.push_back(w.nce.value_or(kNaN));
      name.push_back(w.name);
      lower.push_back(w.lower_mz);
      upper.push_back(w.upper_mz);
      first_rt.push_back(w.first_rt);
      // The three precursor columns become NaN together when a window has no precursor, which
      // keeps their lengths equal to the others.
      p_mz.push_back(w.precursor ? w.precursor->mz : kNaN);
      p_lower.push_back(w.precursor ? w.precursor->lower_mz : kNaN);
      p_upper.push_back(w.precursor ? w.precursor->upper_mz : kNaN);
    }
  }
};

}  // namespace

WindowTable parser_window_table(const std::vector<WindowInfo>& windows) {
  Columns c(windows);
  WindowTable t;
  t.add_column("level", std::move(c.level));
  t.add_column("nce", std::move(c.nce));
  t.add_column("name", std::move(c.name));
  t.add_column("lower_mz", std::move(c.lower));
  t.add_column("upper_mz", std::move(c.upper));
  t.add_column("first_rt", std::move(c.first_rt));
  t.add_column("precursor_upper_mz", std::move(c.p_upper));
  t.add_column("precursor_lower_mz", std::move(c.p_lower));
  t.add_column("precursor_mz", std::move(c.p_mz));
  return t;
}

WindowTable run_window_table(const std::vector<WindowInfo>& windows) {
  Columns c(windows);
  WindowTable t;
  t.add_column("name", std::move(c.name));
  t.add_column("level", std::move(c.level));
  t.add_column("nce", std::move(c.nce));
  t.add_column("precursor_mz", std::move(c.p_mz));
  t.add_column("precursor_lower_mz", std::move(c.p_lower));
  t.add_column("precursor_upper_mz", std::move(c.p_upper));
  t.add_column("lower_mz", std::move(c.lower));
  t.add_column("upper_mz", std::move(c.upper));
  t.add_column("first_rt", std::move(c.first_rt));
  return t;
}

double trim_threshold_of(const TrimZeros& trim_zeros) {
  // The -1.0 works because convert_spectra_map trims only at 0 or above; a negative number given
  // directly also turns trimming off.
  if (const bool* b = std::get_if<bool>(&trim_zeros)) return *b ? 0.0 : -1.0;
  return std::get<double>(trim_zeros);
}

void check_mode(std::string_view mode) {
  if (mode != "canonical" && mode != "flat" && mode != "sparse" && mode != "auto")
    throw ValueError(fmt::format(
        "mode must be one of 'canonical', 'flat', 'sparse', or 'auto', not {}", mode));
}

SpectraMapPtr convert_spectra_map(const SpectraMap& flat_spectra_map, std::string_view mode,
                                  double trim_threshold) {
  std::shared_ptr<const SpectraMap> flat;
  // Points at the caller's map until trimming replaces it with the new one, which `flat` keeps
  // alive for the rest of the function.
  const SpectraMap* map = &flat_spectra_map;
  if (trim_threshold >= 0.0) {
    log::debug("Trimming zeros with threshold {}", trim_threshold);
    flat = std::make_shared<const SpectraMap>(flat_spectra_map.trim_zeros(trim_threshold));
    map = flat.get();
  }
  std::string_view chosen = mode;
  // The length is taken after trimming: 4096 spectra still give canonical, 4097 give sparse.
  if (mode == "auto") chosen = map->length() > kAutoSparseLimit ? "sparse" : "canonical";
  // An untrimmed map is copied, since the result shares ownership and must not depend on the
  // lifetime of the caller's reference.
  if (chosen == "flat") return flat ? flat : std::make_shared<const SpectraMap>(*map);
  if (chosen == "canonical") {
    log::debug("Converting to canonical spectra map");
    return std::make_shared<const CanonicalSpectraMap>(CanonicalSpectraMap::from_spectra_map(*map));
  }
  if (chosen == "sparse") {
    log::debug("Converting to sparse spectra map");
    return std::make_shared<const SparseSpectraMap>(SparseSpectraMap::from_spectra_map(*map));
  }
  throw ValueError(fmt::format("unsupported mode: {}", mode));
}

std::string strip_lock(std::string text) {
  const std::string needle = " lock ";
  // The search resumes just past the inserted blank, so that blank cannot start another match: "a
  // lock lock b" becomes "a lock b".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    text = text.substr(0, at) + " " + text.substr(at + needle.size());
  return text;
}

}  // namespace karvost::vyx
