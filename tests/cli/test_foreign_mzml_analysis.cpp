// An mzML run as other converters write it, the whole way: a small example
// run as our writer writes it, and the same spectra written again the way
// other tools write mzML (SCIEX-style spectrum ids, no filter strings, the
// indexListOffset pointing at the line break before the index list,
// uncompressed 64-bit arrays, each encoding term in each array), both
// analysed by `karvost run` at one seed: the reports are the same, byte for
// byte.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "run_program.h"
#include "run_writers/mzml_writer.h"
#include "support/temp_dir.h"
#include "vyx/parsers/mzml_reader.h"

namespace {

namespace fs = std::filesystem;
using karvost::testing::read_file;
using karvost::testing::run_karvost;
using karvost::testing::run_program;
using karvost::testing::TempDir;

std::string tail_of(const std::string& text) { return text.substr(text.size() > 4000 ? text.size() - 4000 : 0); }

// Writes the spectra of `from` into `to` in the other converters' form. The
// values are the ones read (32-bit peaks kept exactly in 64 bits, times and
// isolation windows in the shortest text that reads back as the same
// number), so nothing but the form changes.
void rewrite_in_another_form(const fs::path& from, const fs::path& to, int spectra_per_cycle) {
  karvost::vyx::mzml::IndexedMzMLReader reader(from);
  karvost::testing::MzmlWriter writer(to, {.zlib = false,
                                           .mz_64bit = true,
                                           .int_64bit = true,
                                           .time_unit = "second",
                                           .use_param_groups = false,
                                           .write_scan_window = false,
                                           .write_base_peak = false,
                                           .write_tic = false,
                                           .write_filter_string = false,
                                           .index_offset_at_line_break = true});
  karvost::testing::MzmlFixtureSpectrum s;
  for (std::size_t i = 0; i < reader.size(); ++i) {
    auto r = reader.read(i, true);
    s.level = static_cast<int>(r.ms_level.value());
    s.rt_seconds = r.scan_start_time_seconds.value();
    s.precursors.clear();
    if (r.isolation_target_mz)
      s.precursors.push_back({.target_mz = *r.isolation_target_mz,
                              .lower_offset = r.isolation_lower_offset.value(),
                              .upper_offset = r.isolation_upper_offset.value(),
                              .collision_energy = r.collision_energy.value()});
    s.mzs.resize(r.mzs.size());
    s.ints.resize(r.intensities.size());
    for (std::size_t k = 0; k < s.mzs.size(); ++k) s.mzs[k] = r.mzs[k];
    for (std::size_t k = 0; k < s.ints.size(); ++k) s.ints[k] = r.intensities[k];
    const auto c = static_cast<int>(i) / spectra_per_cycle, e = static_cast<int>(i) % spectra_per_cycle;
    s.id = fmt::format("sample=1 period=1 cycle={} experiment={}", c + 1, e + 1);
    writer.add(s);
  }
  writer.finish();
}

TEST(ForeignMzmlAnalysis, ARunInAnotherConvertersFormReportsWhatThePlainRunReports) {
  TempDir dir;
  const fs::path plain = dir / "plain", foreign = dir / "foreign";
  const fs::path tool = fs::path(KARVOST_BINARY_DIR) / "bin" / "karvost_make_example";
  ASSERT_TRUE(fs::exists(tool)) << tool;
  const int windows = 25;
  auto made = run_program(tool,
                          {"--output", plain.string(), "--threads", "2", "--proteins", "6", "--cycles", "150",
                           "--windows", std::to_string(windows)},
                          dir.path());
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  fs::create_directories(foreign);
  rewrite_in_another_form(plain / "example_run.mzML", foreign / "example_run.mzML", windows + 1);
  const std::string text = read_file(foreign / "example_run.mzML");
  ASSERT_EQ(text.find("MS:1000512"), std::string::npos);
  ASSERT_NE(text.find("id=\"sample=1 period=1 cycle=150 experiment=26\""), std::string::npos);

  // The same analysis of each, on two threads.
  std::string settings = read_file(plain / "settings.yaml");
  const auto general = settings.find("general:\n");
  ASSERT_NE(general, std::string::npos) << settings;
  settings.insert(general + 9, "  n_threads: 2\n");
  std::ofstream(plain / "settings.yaml") << settings;
  for (std::size_t at; (at = settings.find(plain.string() + "/example_run.mzML")) != std::string::npos;)
    settings.replace(at, plain.string().size(), foreign.string());
  for (std::size_t at; (at = settings.find(plain.string() + "/output")) != std::string::npos;)
    settings.replace(at, plain.string().size(), foreign.string());
  ASSERT_NE(settings.find(foreign.string() + "/example_run.mzML"), std::string::npos) << settings;
  std::ofstream(foreign / "settings.yaml") << settings;

  for (const fs::path& run : {plain, foreign}) {
    auto r = run_karvost({"run", "--no-track", (run / "settings.yaml").string()}, dir.path());
    ASSERT_EQ(r.status, 0) << run << tail_of(r.err) << tail_of(read_file(run / "output" / "logs" / "all.log"));
  }
  // The foreign run's windows are named by their isolation windows, and its
  // index list is found behind the line break: nothing to warn of.
  EXPECT_EQ(read_file(foreign / "output" / "logs" / "all.log").find("spectrum list instead"), std::string::npos);
  const std::string precursors = read_file(plain / "output" / "precursors.csv");
  ASSERT_GT(std::count(precursors.begin(), precursors.end(), '\n'), 200);
  for (const char* name : {"precursors.csv", "fragments.csv", "stats.csv", "precursor.matrix.csv", "pg.matrix.csv"})
    EXPECT_TRUE(read_file(foreign / "output" / name) == read_file(plain / "output" / name)) << name;
}

}  // namespace
