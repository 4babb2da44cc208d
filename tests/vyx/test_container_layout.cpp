// The byte-level layout of small container files against golden h5dump
// headers: groups, attribute order and types, element types, contiguous
// storage without filters. Set KARVOST_UPDATE_GOLDEN=1 to rewrite the
// golden files after an intended change of the layout.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"
#include "vyx/layouts/sparse_spectra_map.h"
#include "vyx/container/vyx_file.h"
#include "vyx/test_container_fixtures.h"

namespace karvost::vyx {
namespace {

using karvost::testing::canonical_map;
using karvost::testing::flat_map;
using karvost::testing::MapSpec;
using karvost::testing::RawTestRun;
using karvost::testing::TempDir;
using karvost::testing::TimsTestRun;
using karvost::testing::window;
namespace fs = std::filesystem;

// `h5dump -H -p -q creation_order` of the file, its first line (which names the
// file) normalised.
std::string dump_header(const fs::path& file) {
  // Standard error is merged into the output so that the failure message below can show what the
  // tool or the shell reported.
  std::string cmd = "h5dump -H -p -q creation_order '" + file.string() + "' 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return "cannot run h5dump";
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = ::pclose(pipe);
  // An EXPECT does not return, so the text read so far still reaches the caller.
  EXPECT_EQ(status, 0) << "h5dump failed (the package hdf5-tools provides it): " << out;
  auto eol = out.find('\n');
  // The first line holds the path inside a temporary directory, which would otherwise make the
  // comparison depend on where the test ran. The substring starts at the newline, so the rest of
  // the dump stays unchanged.
  if (eol != std::string::npos) out = "HDF5 \"converted.vyx\" {" + out.substr(eol);
  return out;
}

// Must return void, because GTEST_SKIP and ASSERT_TRUE leave the function with a plain return.
// They end only this helper and not the calling test, so callers keep it as their last step.
void compare_with_golden(const std::string& dump, const std::string& golden_name) {
  auto golden = karvost::testing::source_dir() / "tests" / "vyx" / "data" / golden_name;
  if (const char* update = std::getenv("KARVOST_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // the skip is reported.
    std::ofstream(golden) << dump;
    GTEST_SKIP() << "golden file rewritten: " << golden;
  }
  std::ifstream in(golden);
  ASSERT_TRUE(in) << "missing golden file " << golden;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(dump, expected.str()) << "the stored layout differs from " << golden;
}

MapSpec spectra(std::string name, std::int64_t level, std::optional<Precursor> precursor,
                std::vector<float> rts) {
  MapSpec s;
  s.name = std::move(name);
  s.level = level;
  s.precursor = precursor;
  s.rts = std::move(rts);
  // Each spectrum gets two peaks, and the second moves with i: 300 and 400, then 300 and 401.
  // Since ints stays empty, spectrum_ints supplies 100 and 200, then 101 and 201.
  for (std::size_t i = 0; i < s.rts.size(); ++i) s.mzs.push_back({300.0f, 400.0f + static_cast<float>(i)});
  return s;
}

TEST(ContainerLayout, RawRunMatchesGoldenHeader) {
  TempDir dir;
  auto file = dir / "converted.vyx";
  auto ms1 = spectra("FTMS + p NSI Full ms [350.0000-1650.0000]", 1, std::nullopt, {1.0f, 3.0f});
  // Only this map sets scan_ids and tics, so the file holds maps with and without these optional
  // arrays. Both lists need one entry per retention time.
  ms1.scan_ids = std::vector<std::int32_t>{1, 3};
  ms1.tics = std::vector<float>{1e6f, 2e6f};
  auto flat = spectra("FTMS + p NSI Full ms2 500.0000@hcd30.00", 2, window(490, 510), {2.0f});
  // The cast is unchecked; it holds because flat_map builds a SpectraMap, the type that
  // from_spectra_map is given here.
  auto sparse_src = std::static_pointer_cast<const SpectraMap>(
      flat_map(spectra("FTMS + p NSI Full ms2 520.0000@hcd30.00", 2, window(510, 530), {2.1f, 4.1f})));
  // One map of each form, canonical, flat and sparse, goes into the same run.
  std::vector<SpectraMapPtr> maps = {canonical_map(ms1), flat_map(flat),
                                     std::make_shared<SparseSpectraMap>(SparseSpectraMap::from_spectra_map(*sparse_src))};
  {
    // The inner block destroys the writer before h5dump opens the file.
    VYXExperiment out(file, "w", std::nullopt, true);
    out.append(RawTestRun("sample", maps, "A", 0,
                          {{"instrument_model", "Q Exactive HF"}, {"ms1_resolution", 120000.0},
                           {"ms2_resolution", 30000.0}}));
  }
  compare_with_golden(dump_header(file), "container_raw.h5dump.txt");
}

TEST(ContainerLayout, TimsRunMatchesGoldenHeader) {
  TempDir dir;
  auto file = dir / "converted.vyx";
  auto line = [](std::string name, std::optional<Precursor> p, std::int64_t precursor_index, std::int64_t scan,
                 std::vector<float> rts) {
    // The level follows from the precursor: 2 when there is one, otherwise 1.
    auto s = spectra(std::move(name), p ? 2 : 1, p, std::move(rts));
    s.precursor_index = precursor_index;
    s.scan_index = scan;
    return canonical_map(s);
  };
  // The scan argument is a position in the mobility list passed to the run below: 0 goes with 1.3
  // and 1 with 1.2. The retention times likewise all occur in the frame list, at positions 1, 3
  // and 2.
  std::vector<SpectraMapPtr> maps = {line("ms1 mobility=1.3000", std::nullopt, 0, 0, {0.1f, 0.3f}),
                                     line("ms1 mobility=1.2000", std::nullopt, 0, 1, {0.1f}),
                                     line("ms2 500.0000@hcd30.00 [490.0000-510.0000] mobility=1.2000",
                                          window(490, 510, 1.2), 1, 1, {0.2f})};
  // Eight values fill the shape 1 x 2 x 2 x 2. Read as pairs with the last index fastest, the
  // final one, 490 to 510, is the window of the MS2 map, at indices 1 and 1 like its precursor and
  // scan index.
  std::vector<double> cycle = {-1, -1, -1, -1, 0, 0, 490, 510};
  {
    VYXExperiment out(file, "w", std::nullopt, true);
    out.append(TimsTestRun("sample", maps, NDArray<double>(cycle, {1, 2, 2, 2}),
                           SharedArray<float>({0.0f, 0.1f, 0.2f, 0.3f}), SharedArray<float>({1.3f, 1.2f})));
  }
  compare_with_golden(dump_header(file), "container_tims.h5dump.txt");
}

}  // namespace
}  // namespace karvost::vyx
