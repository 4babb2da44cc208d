#pragma once
// A SCIEX ".wiff" file opened directly as a DIA run.
#include <filesystem>
#include <optional>
#include <string>

#include "readers/load_dia_run_base.h"
#include "vyx/parsers/wiff_parser.h"

namespace karvost::readers {

class SciexDIARun : public FlatDirectDIARun<vyx::SciexRun> {
 public:
  // The arguments of `SciexRun`. The windows are ordered by the `first_rt`
  // of the WIFF parser's window table; start and end are the retention
  // times of the parser's spectra 0 and n_spectra - 1.
  explicit SciexDIARun(const std::filesystem::path& filename,
                       std::optional<bool> centroid = std::nullopt, std::string mode = "auto");
  std::string class_name() const override { return "SciexDIARun"; }

  // The retention time of every spectrum of every map, sorted ascending
  // (reads every map once, on first use).
  SharedArray<float> rts() const override;

 private:
  mutable std::optional<SharedArray<float>> all_rts_;
};

}  // namespace karvost::readers
