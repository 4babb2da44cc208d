#include "readers/sciex_dia_run.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace karvost::readers {

SciexDIARun::SciexDIARun(const std::filesystem::path& filename, std::optional<bool> centroid, std::string mode)
    : FlatDirectDIARun(filename, std::nullopt, std::nullopt, std::nullopt, centroid, std::move(mode)) {
  // The run's own table has no first_rt; the parser's rows are the same
  // windows in the same order and carry it.
  const std::int64_t n_spectra = parser().n_spectra();
  init_geometry(parser().window_table(), SharedArray<float>(), n_spectra);
  if (n_spectra > 0)
    set_rt_bounds(static_cast<float>(parser().get_spectrum(0).rt()),
                  static_cast<float>(parser().get_spectrum(n_spectra - 1).rt()));
}

SharedArray<float> SciexDIARun::rts() const {
  if (!all_rts_) {
    std::vector<float> values;
    for (std::size_t i = 0; i < length(); ++i) {
      auto map = fetch_no_cache(static_cast<std::int64_t>(i));
      auto rts = map->rts();
      values.insert(values.end(), rts.begin(), rts.end());
    }
    std::sort(values.begin(), values.end());
    all_rts_ = SharedArray<float>(std::move(values));
  }
  return *all_rts_;
}

}  // namespace karvost::readers
