// A tiny realistic run from the first measured spectra, written the whole
// way and read back as the analysis would read it: the planted peaks are
// the measured ones, the truth is the library the analysis builds, the
// settings load. Bad input is refused with a clear error.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/settings/settings_tree.h"
#include "measured_run/measured_run.h"
#include "planted_run/planted_run.h"
#include "spectral_library/base_library.h"
#include "spectral_library/batches.h"
#include "vyx/parsers/mzml_reader.h"

namespace fs = std::filesystem;
using namespace karvost::testing;

namespace {

// A tab-separated table with a header, as rows of named fields.
using Row = std::map<std::string, std::string>;
// A field missing at the end of a short row is stored as an empty string and surplus fields are
// dropped, so at() on a row throws only when the header lacks the column.
std::vector<Row> read_tsv(const fs::path& path) {
  std::ifstream in(path);
  std::vector<Row> out;
  std::string line;
  std::vector<std::string> names;
  auto split = [](const std::string& text) {
    std::vector<std::string> f;
    std::string v;
    std::stringstream ss(text);
    while (std::getline(ss, v, '\t')) f.push_back(v);
    // getline yields nothing after a final tab, so the empty last field is added by hand: "a\tb\t"
    // gives a, b and an empty field, not two fields.
    if (!text.empty() && text.back() == '\t') f.emplace_back();
    return f;
  };
  // An unreadable or empty file ends here with no rows instead of an error, so a loop over the
  // result runs zero times and a test needs a count of its own to notice.
  if (!std::getline(in, line)) return out;
  names = split(line);
  while (std::getline(in, line)) {
    const auto f = split(line);
    Row r;
    for (std::size_t i = 0; i < names.size(); ++i) r[names[i]] = i < f.size() ? f[i] : "";
    out.push_back(std::move(r));
  }
  return out;
}

// With one MS1 scan and 8 windows per cycle this makes 200 * 9 = 1800 spectra, or 440 s of run at
// the default cycle time of 2.2 s.
constexpr std::size_t kCycles = 200;
constexpr std::size_t kWindows = 8;

// The run is written once for the suite and its TEST_F tests share it through the static pointers.
// They treat the run folder as read-only; what a test has to write goes beside it under dir_,
// where the teardown removes it too.
class MeasuredRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time apart, and remove_all clears
    // what an earlier process with the same id may have left.
    dir_ = new fs::path(fs::temp_directory_path() / fmt::format("karvost-measured-run-{}", ::getpid()));
    fs::remove_all(*dir_);
    MeasuredRunOptions o;
    o.folder = *dir_ / "run";
    // At most 14 measured and 30 background precursors are planted, so a share of 0.02 asks for a
    // library of about 44 / 0.02 = 2200 targets, small enough to build in a test.
    o.max_spectra = 14;
    o.seed = 7;
    o.threads = 1;
    o.present_share = 0.02;
    o.background = 30;
    // Raised from the default of 0.1, because with so few spectra the first test still has to find
    // a protein with two measured peptides.
    o.multi_share = 0.5;
    o.n_cycles = kCycles;
    o.n_windows = kWindows;
    summary_ = new MeasuredRunSummary(write_measured_run(o));
  }
  static void TearDownTestSuite() {
    // The folder goes first, since its path is read through dir_, which the next line deletes.
    fs::remove_all(*dir_);
    delete dir_;
    delete summary_;
  }
  static fs::path folder() { return *dir_ / "run"; }
  static fs::path* dir_;
  static MeasuredRunSummary* summary_;
};
fs::path* MeasuredRunTest::dir_ = nullptr;
MeasuredRunSummary* MeasuredRunTest::summary_ = nullptr;

// The spectrum of map j (0: MS1, w + 1: window w) nearest a retention time.
karvost::vyx::mzml::SpectrumRecord spectrum_near(const karvost::vyx::mzml::IndexedMzMLReader& reader,
                                                 std::size_t map, double rt, double cycle_time) {
  // The maps of a cycle are taken as evenly spaced, so map j of cycle c starts at (c + j / 9) *
  // cycle_time, and solving for c and rounding gives the nearest cycle. For rt 100 s and map 1:
  // 100 / 2.2 - 1 / 9 = 45.34, so cycle 45 and spectrum 45 * 9 + 1 = 406. The clamp keeps a time
  // outside the run on its first or last cycle.
  const double maps = static_cast<double>(kWindows + 1);
  const auto cycle = static_cast<std::size_t>(
      std::clamp(std::llround(rt / cycle_time - static_cast<double>(map) / maps), 0LL,
                 static_cast<long long>(kCycles - 1)));
  return reader.read(cycle * (kWindows + 1) + map, /*decode_arrays=*/true);
}

// The peak nearest an m/z within a tolerance (ppm) around an offset (ppm):
// its intensity, or 0.
double peak_at(const karvost::vyx::mzml::SpectrumRecord& s, double mz, double offset_ppm, double tolerance_ppm) {
  // The offset moves the centre of the search and the tolerance is measured from there: m/z 500
  // with an offset of 6 ppm is looked for at 500.003, and a tolerance of 6 ppm accepts about
  // 500.000 to 500.006.
  const double want = mz * (1.0 + offset_ppm * 1e-6);
  double best = 0.0, best_error = tolerance_ppm;
  for (std::size_t k = 0; k < s.mzs.size(); ++k) {
    const double error = std::abs(s.mzs[k] - want) / want * 1e6;
    // The nearest peak wins, not the strongest. Starting best_error at the tolerance makes this
    // one comparison serve both as the limit and as the search for the minimum.
    if (error <= best_error) {
      best_error = error;
      best = s.intensities[k];
    }
  }
  return best;
}

TEST_F(MeasuredRunTest, WritesTheFolderAndASmallShareOfTheLibraryIsPlanted) {
  for (auto name : {kMeasuredFastaName, kMeasuredRunName, kMeasuredTruthName, kMeasuredProteinTruthName,
                    kMeasuredSpectraTruthName, kMeasuredSettingsName})
    EXPECT_TRUE(fs::exists(folder() / name)) << name;
  // rfind with start position 0 can match only at the beginning of the name, so this asks whether
  // the name starts with the scratch prefix without searching the rest of it.
  for (const auto& entry : fs::directory_iterator(folder()))
    EXPECT_NE(entry.path().filename().string().rfind(".measured_run.", 0), 0u) << "scratch left: " << entry.path();
  EXPECT_GE(summary_->n_measured_library, 8u);
  EXPECT_EQ(summary_->n_background, 30u);
  // All 14 spectra must be accounted for in one of the two roles, so one that was dropped shows up
  // as a smaller sum.
  EXPECT_EQ(summary_->n_measured_library + summary_->n_measured_signal, 14u);
  // The share depends on how many precursors the added fillers bring, so a band of 0.016 to 0.024
  // is accepted.
  EXPECT_NEAR(summary_->present_share, 0.02, 0.004);
  EXPECT_EQ(summary_->n_ms2_spectra, kCycles * kWindows);
  // Some proteins carry several measured peptides.
  std::size_t multi = 0;
  for (const auto& r : read_tsv(folder() / kMeasuredProteinTruthName))
    multi += r.at("kind") == "measured" && std::stoi(r.at("n_measured")) >= 2 ? 1 : 0;
  EXPECT_GE(multi, 1u);
}

// The absolute height of a planted spectrum depends on its elution, so the test compares shapes:
// it takes the log ratio of observed to measured relative intensity for the peaks, uses the median
// as the common scale and checks how far the peaks scatter around it.
TEST_F(MeasuredRunTest, PlantsEveryMeasuredPeakAtItsMeasuredMzWithItsRelativeIntensity) {
  const auto spectra = read_measured_spectra(measured_spectra_folder() / "massivekb_a.mgf",
                                             measured_spectra_folder() / "massivekb_a.peprec");
  std::map<std::string, const MeasuredSpectrum*> by_id;
  // The map holds pointers into spectra, which must therefore stay unchanged while by_id is in
  // use.
  for (const auto& s : spectra) by_id[s.spec_id] = &s;
  const karvost::vyx::mzml::IndexedMzMLReader reader(folder() / kMeasuredRunName);
  // This has to hold before spectrum_near is called, because its index arithmetic relies on full
  // cycles of kWindows + 1 spectra.
  ASSERT_EQ(reader.size(), kCycles * (kWindows + 1));
  // Defaults of the planting: +6 ppm on fragments with 1 ppm jitter, +5
  // ppm on MS1; 6 standard deviations of jitter as tolerance.
  const double cycle_time = 2.2;
  std::size_t checked = 0;
  for (const auto& r : read_tsv(folder() / kMeasuredSpectraTruthName)) {
    // A spectrum marked none was not planted, so there is no elution to look up.
    if (r.at("use") == "none") continue;
    const double height = std::stod(r.at("height"));
    if (height < 5e4) continue;  // weak ones drown in the noise
    const MeasuredSpectrum& m = *by_id.at(r.at("spec_id"));
    const auto window = static_cast<std::size_t>(std::stoll(r.at("window")));
    // Map 0 is the MS1 scan, so window w is map w + 1.
    const auto s = spectrum_near(reader, window + 1, std::stod(r.at("apex_rt")), cycle_time);
    ASSERT_TRUE(s.scan_start_time_seconds);
    // The nearest scan of a window is at most half a cycle, 1.1 s, from the apex; 0.6 cycles, 1.32
    // s, adds a margin. An apex beyond the ends of the run would be clamped by spectrum_near and
    // fail here.
    EXPECT_NEAR(*s.scan_start_time_seconds, std::stod(r.at("apex_rt")), 0.6 * cycle_time);
    // The reference: the strongest measured peak inside the MS2 scan range.
    double strongest = 0.0, strongest_mz = 0.0;
    for (std::size_t k = 0; k < m.mzs.size(); ++k)
      if (m.mzs[k] >= 150.0 && m.intensities[k] > strongest) {
        strongest = m.intensities[k];
        strongest_mz = m.mzs[k];
      }
    // The observed height of the strongest peak turns relative intensities into expected ones for
    // the noise cut below, so without it there is nothing to compare.
    const double top_observed = peak_at(s, strongest_mz, 6.0, 6.0);
    ASSERT_GT(top_observed, 0.0) << m.spec_id;
    // Every peak in the scan range clear of the noise is there, at its
    // measured m/z, with its measured intensity relative to the others: up
    // to one scale (the height and the elution), each peak scattered by
    // the scan-to-scan noise alone.
    std::vector<double> log_ratios;
    std::size_t expected = 0;
    for (std::size_t k = 0; k < m.mzs.size(); ++k) {
      const double relative = m.intensities[k] / strongest;
      // relative * top_observed is the height the peak should have in this scan: with a top of
      // 40000, a peak of relative intensity 0.2 is expected at 8000 and checked, one of 0.1 at
      // 4000 and skipped.
      if (m.mzs[k] < 150.0 || relative * top_observed < 5000.0) continue;
      ++expected;
      const double observed = peak_at(s, m.mzs[k], 6.0, 6.0);
      // A missing peak has no logarithm that could enter the median. It is left out here and shows
      // up as a difference between the two counts below.
      if (observed > 0.0) log_ratios.push_back(std::log(observed / relative));
    }
    // Passing this also means the strongest peak itself reached 5000 and was found, since no other
    // peak in range has a larger relative intensity. log_ratios then holds at least one value,
    // which the median and errors.back() need.
    ASSERT_GT(expected, 3u) << m.spec_id;
    EXPECT_EQ(log_ratios.size(), expected) << m.spec_id;
    std::vector<double> sorted = log_ratios;
    std::sort(sorted.begin(), sorted.end());
    // The median, the upper of the two middle values for an even count, is the shared log scale.
    // Unlike a mean it hardly moves when one peak is raised by a neighbour at the same m/z.
    const double scale = sorted[sorted.size() / 2];
    std::vector<double> errors;
    for (double v : log_ratios) errors.push_back(std::abs(v - scale));
    std::sort(errors.begin(), errors.end());
    // The errors are natural logs, so a median below 0.2 puts at least half of the peaks within a
    // factor of about 1.22 of the scale, while the next check lets the worst one be off by less
    // than a factor of 4.
    EXPECT_LT(errors[errors.size() / 2], 0.2) << m.spec_id;
    EXPECT_LT(errors.back(), std::log(4.0)) << m.spec_id;
    // The MS1 scan at the apex shows the precursor's first isotopes.
    const auto ms1 = spectrum_near(reader, 0, std::stod(r.at("apex_rt")), cycle_time);
    // A library precursor is looked for at the m/z of its library row, and one the library lacks
    // at the precursor m/z of its measured spectrum.
    const double mz = r.at("use") == "library" ? std::stod(r.at("library_mz")) : std::stod(r.at("pepmass"));
    EXPECT_GT(peak_at(ms1, mz, 5.0, 6.0), 0.0) << m.spec_id;
    // Isotopes lie one carbon-13 mass difference apart, divided by the charge: 0.5017 m/z for
    // charge 2.
    EXPECT_GT(peak_at(ms1, mz + 1.0033548 / m.charge, 5.0, 6.0), 0.0) << m.spec_id;
    ++checked;
  }
  // Weak and unplanted spectra are skipped above, so this count keeps the test from passing with
  // nothing compared.
  EXPECT_GE(checked, 4u);
}

TEST_F(MeasuredRunTest, TruthIsTheLibraryTheAnalysisBuildsAndTheSettingsLoad) {
  const auto settings =
      karvost::foundation::DIAWorkflowSettings::from_file(folder() / kMeasuredSettingsName, /*silent=*/true);
  ASSERT_EQ(settings.ms_files.size(), 1u);
  // Canonical paths compare equal whether the settings name the file relatively or through a
  // linked temporary folder.
  EXPECT_EQ(fs::canonical(settings.ms_files[0]), fs::canonical(folder() / kMeasuredRunName));
  EXPECT_TRUE(settings.library.generate);
  ASSERT_TRUE(settings.library.fasta_files);
  EXPECT_EQ(fs::canonical(settings.library.fasta_files->at(0)), fs::canonical(folder() / kMeasuredFastaName));
  EXPECT_EQ(settings.library.precursor_charge_range, (std::pair<int, int>{2, 4}));
  EXPECT_EQ(settings.general.random_seed, std::optional<std::int64_t>(7));

  // The library as the analysis builds it, from the settings file.
  const fs::path library = *dir_ / "library";
  // The library goes beside the run folder, so the test that lists the run folder does not meet
  // it.
  fs::create_directories(library);
  const fs::path base = library / "base.ddb";
  const auto n_modified = karvost::spectral_library::create_base_library(base, *settings.library.fasta_files, settings);
  auto batches = karvost::spectral_library::generate_library_batches(base, 1, library / "batches", settings);
  // The first batch is taken as the whole library, so the comparison with the truth needs settings
  // under which the library fits into one batch.
  const auto rows = read_library_precursors(*batches.next());
  EXPECT_EQ(static_cast<std::size_t>(n_modified), summary_->n_modified_peptides);
  // The values point into rows, which must outlive the map and stay unchanged. Decoys are left out
  // because the truth lists targets.
  std::map<std::pair<std::string, int>, const LibraryPrecursor*> targets;
  for (const auto& r : rows)
    if (!r.decoy) targets[{r.modified_sequence, r.charge}] = &r;

  const auto truth = read_tsv(folder() / kMeasuredTruthName);
  // The two checks work together: a target missing from the truth changes the count, and a truth
  // row that is no target fails the lookup in the loop.
  EXPECT_EQ(truth.size(), targets.size());
  std::map<std::string, std::size_t> planted;
  for (const auto& t : truth) {
    const auto it = targets.find({t.at("modified_sequence"), std::stoi(t.at("precursor_charge"))});
    // This stops the test before the iterator is dereferenced below.
    ASSERT_NE(it, targets.end()) << t.at("modified_sequence") << " is not a library target";
    EXPECT_NEAR(std::stod(t.at("precursor_mz")), it->second->precursor_mz, 1e-5);
    ++planted[t.at("planted")];
    // The iRT is compared for planted rows alone, since the others need no prediction to be
    // written.
    if (t.at("planted") != "no") {
      EXPECT_NEAR(std::stod(t.at("irt")), it->second->irt, 1e-3) << t.at("modified_sequence");
    }
  }
  EXPECT_EQ(planted["measured"], summary_->n_measured_library);
  EXPECT_EQ(planted["background"], summary_->n_background);
  // No background precursor has a positional isomer in the library (a twin
  // that no search could tell from it).
  std::map<std::string, std::size_t> isomers;
  // The keys are counted over the whole truth first, because an isomer may stand after the
  // background precursor it belongs to. A precursor counts itself, so 1 means that it has no twin.
  for (const auto& t : truth) ++isomers[isomer_key(t.at("modified_sequence"), std::stoi(t.at("precursor_charge")))];
  for (const auto& t : truth)
    if (t.at("planted") == "background") {
      EXPECT_EQ(isomers[isomer_key(t.at("modified_sequence"), std::stoi(t.at("precursor_charge")))], 1u)
          << t.at("modified_sequence");
    }

  // Every spectrum planted as a library precursor is one in the truth.
  std::set<std::pair<std::string, std::string>> measured;
  // Sequence and spectrum id are paired, so a spectrum credited to the wrong peptide is caught as
  // well as one that is missing.
  for (const auto& t : truth)
    if (t.at("planted") == "measured") measured.insert({t.at("modified_sequence"), t.at("spec_id")});
  for (const auto& r : read_tsv(folder() / kMeasuredSpectraTruthName)) {
    if (r.at("use") == "library") {
      EXPECT_TRUE(measured.count({r.at("modified_sequence"), r.at("spec_id")})) << r.at("spec_id");
      EXPECT_LT(std::abs(std::stod(r.at("mz_error_ppm"))), 20.0) << r.at("spec_id");
    } else {
      EXPECT_FALSE(r.at("reason").empty()) << r.at("spec_id") << " is not in the library but says not why";
    }
  }
}

TEST(MeasuredSpectra, LibraryFormOfTheSearchedModificationsOnly) {
  struct Case {
    std::string peptide;
    std::vector<MeasuredModification> mods;
    std::string sequence;  // empty: none
    std::string reason;
  };
  // Positions count from 1, and 0 is the N-terminus. In AMDK position 3 is the D, so an oxidation
  // there is refused although the peptide has an M.
  const std::vector<Case> cases = {
      {"PEPTIDEK", {}, "PEPTIDEK", ""},
      {"ACDMK", {{2, "Carbamidomethyl"}}, "AC(UniMod:4)DMK", ""},
      {"ACDMK", {{2, "Carbamidomethyl"}, {4, "Oxidation"}}, "AC(UniMod:4)DM(UniMod:35)K", ""},
      {"ACDMK", {}, "", "C without Carbamidomethyl"},
      {"QNDK", {{2, "Deamidation"}}, "", "modification Deamidation at 2"},
      {"MNDK", {{0, "Acetyl"}}, "", "modification Acetyl at 0"},
      {"AMDK", {{3, "Oxidation"}}, "", "modification Oxidation at 3"},
      {"MMMK", {{1, "Oxidation"}, {2, "Oxidation"}, {3, "Oxidation"}}, "", "3 variable modifications"},
  };
  for (const auto& c : cases) {
    MeasuredSpectrum s;
    s.peptide = c.peptide;
    s.modifications = c.mods;
    // The 2 is the limit on variable modifications that the MMMK case exceeds with its three
    // oxidations.
    const auto form = library_form(s, 2);
    // A refused spectrum has no sequence, and value_or turns that into the empty string that the
    // table uses for none.
    EXPECT_EQ(form.modified_sequence.value_or(""), c.sequence) << c.peptide;
    EXPECT_EQ(form.reason, c.reason) << c.peptide;
  }
}

TEST(MeasuredSpectra, FragmentIonsCarryTheModificationsWhereTheySit) {
  // Monoisotopic singly charged ions worked out by hand from residue masses
  // (proton 1.007276, water 18.010565).
  struct Case {
    std::string peptide;
    std::vector<MeasuredModification> mods;
    std::vector<double> present;  // ions the list must hold
    std::vector<double> absent;   // ions it must not (the unmodified forms)
  };
  // As an example, y1 of K is 128.094963 + 18.010565 + 1.007276 = 147.112804, and the doubly
  // charged y2 of EK is (276.155397 + 1.007276) / 2 = 138.581337.
  const std::vector<Case> cases = {
      // y1 of K, b2 PE, y2 EK, and the doubly charged y2.
      {"PEPTIDEK", {}, {147.112804, 227.102634, 276.155397, 138.581337}, {}},
      // b2 AM+16 and y2 MK+16 carry the oxidation, b1 and y1 do not.
      {"AMK", {{2, "Oxidation"}}, {72.044390, 219.079790, 147.112804, 294.148204}, {203.084875, 278.153289}},
      // N-terminal acetyl on every b ion, on no y ion.
      {"MNK", {{0, "Acetyl"}}, {174.058326, 147.112804}, {132.047761}},
      // Pyro-glu of an N-terminal Q: b1 loses ammonia.
      {"QEK", {{1, "Pyro_glu"}}, {112.039305}, {129.065854}},
      {"CAK", {{1, "Carbamidomethyl"}}, {161.037925}, {104.016461}},
  };
  auto holds = [](const std::vector<double>& ions, double mz) {
    return std::any_of(ions.begin(), ions.end(), [&](double v) { return std::abs(v - mz) < 1e-4; });
  };
  for (const auto& c : cases) {
    MeasuredSpectrum s;
    s.peptide = c.peptide;
    s.modifications = c.mods;
    const auto ions = fragment_ions(s);
    // A peptide of n residues breaks at n - 1 places, each giving a b and a y ion at charges 1 and
    // 2: PEPTIDEK has 4 * 7 = 28 ions.
    EXPECT_EQ(ions.size(), 4 * (c.peptide.size() - 1)) << c.peptide;
    EXPECT_TRUE(std::is_sorted(ions.begin(), ions.end())) << c.peptide;
    for (double mz : c.present) EXPECT_TRUE(holds(ions, mz)) << c.peptide << " lacks " << mz;
    // The unmodified masses must be gone, which shows that a modification moves its ions rather
    // than adding shifted copies beside them.
    for (double mz : c.absent) EXPECT_FALSE(holds(ions, mz)) << c.peptide << " holds " << mz;
  }
  // A modification without a known mass has to raise an error, because ions computed without its
  // shift would be wrong with no sign of it.
  MeasuredSpectrum unknown;
  unknown.peptide = "PEPK";
  unknown.modifications = {{2, "Phospho"}};
  EXPECT_THROW(fragment_ions(unknown), karvost::ValueError);
  // Every spectrum of the project's copy has masses for its modifications.
  for (const auto& m : read_measured_spectra(measured_spectra_folder() / "massivekb_a.mgf",
                                             measured_spectra_folder() / "massivekb_a.peprec"))
    EXPECT_NO_THROW(fragment_ions(m)) << m.spec_id;
}

TEST(MeasuredSpectra, PositionalIsomersShareTheirKey) {
  EXPECT_EQ(isomer_key("PEPM(UniMod:35)MK", 2), isomer_key("PEPMM(UniMod:35)K", 2));
  EXPECT_EQ(isomer_key("PEPM(UniMod:35)MK", 2), "PEPMMK/2(UniMod:35)");
  EXPECT_NE(isomer_key("PEPM(UniMod:35)MK", 2), isomer_key("PEPMMK", 2));
  EXPECT_NE(isomer_key("PEPM(UniMod:35)MK", 2), isomer_key("PEPM(UniMod:35)MK", 3));
  EXPECT_NE(isomer_key("PEPM(UniMod:35)MK", 2), isomer_key("PEPM(UniMod:35)M(UniMod:35)K", 2));
  // Both strings hold the same two modifications in a different order, so the key must not depend
  // on the order in which they are written.
  EXPECT_EQ(isomer_key(".(UniMod:1)M(UniMod:35)AK", 2), isomer_key("M(UniMod:35).(UniMod:1)AK", 2));
}

TEST(MeasuredSpectra, ReadsTheProjectCopyAndRefusesMalformedFiles) {
  const auto spectra = read_measured_spectra(measured_spectra_folder() / "massivekb_a.mgf",
                                             measured_spectra_folder() / "massivekb_a.peprec");
  ASSERT_EQ(spectra.size(), 259u);
  EXPECT_EQ(spectra[0].spec_id, "massive_hcd_1814997");
  EXPECT_EQ(spectra[0].peptide, "QEVAVYVQELQK");
  for (const auto& s : spectra) {
    ASSERT_FALSE(s.mzs.empty()) << s.spec_id;
    EXPECT_TRUE(std::is_sorted(s.mzs.begin(), s.mzs.end())) << s.spec_id;
    EXPECT_GT(s.precursor_mz, 300.0) << s.spec_id;
  }

  const fs::path dir = fs::temp_directory_path() / fmt::format("karvost-measured-spectra-{}", ::getpid());
  fs::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return dir / name;
  };
  // The peaks are written out of order on purpose: the reader has to sort them by m/z and carry
  // each intensity along, so 150.2 comes first with its 5.
  const auto mgf = write("a.mgf", "BEGIN IONS\nTITLE=s1\nCHARGE=2+\nPEPMASS=500.25\n200.1 10\n150.2 5\nEND IONS\n");
  // A dash in the modifications column stands for an unmodified peptide.
  const auto good = read_measured_spectra(mgf, write("a.peprec", "spec_id modifications peptide charge\ns1 - PEPTIDEK 2\n"));
  ASSERT_EQ(good.size(), 1u);
  EXPECT_EQ(good[0].mzs, (std::vector<double>{150.2, 200.1}));
  EXPECT_EQ(good[0].intensities, (std::vector<double>{5.0, 10.0}));
  struct Bad {
    std::string mgf, peprec, message;
  };
  // An empty mgf reuses the good spectrum file, so the fault lies in the peptide table. The last
  // two cases pair a faulty spectrum file with a table that holds just its header, so that nothing
  // else can raise the error.
  const std::vector<Bad> bad = {
      {"", "spec_id modifications peptide charge\ns2 - PEPTIDEK 2\n", "no spectrum 's2'"},
      {"", "spec_id modifications peptide charge\ns1 - PEPTIDEK 3\n", "charge 3 of 's1' differs"},
      {"", "spec_id modifications peptide charge\ns1 2|Oxidation|3 PEPTIDEK 2\n", "not position and name pairs"},
      {"BEGIN IONS\nTITLE=s1\n200.1 x\nEND IONS\n", "spec_id modifications peptide charge\n", "'x' is not a number"},
      {"BEGIN IONS\nTITLE=s1\n200.1 4\n", "spec_id modifications peptide charge\n", "no END IONS"},
  };
  for (const auto& b : bad) {
    const auto m = b.mgf.empty() ? mgf : write("b.mgf", b.mgf);
    // EXPECT_THROW would check the type alone; the catch also shows that the message names the
    // cause. An exception of another type escapes and fails the test.
    try {
      (void)read_measured_spectra(m, write("b.peprec", b.peprec));
      ADD_FAILURE() << "no error for " << b.message;
    } catch (const karvost::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
    }
  }
  // A file that cannot be opened is an OSError, which callers can tell from the ValueError for bad
  // content.
  EXPECT_THROW((void)read_measured_spectra(dir / "missing.mgf", dir / "a.peprec"), karvost::OSError);
  fs::remove_all(dir);
}

TEST(MeasuredRun, RefusesOptionsThatGiveNoRun) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("karvost-measured-bad-{}", ::getpid());
  MeasuredRunOptions o;
  o.folder = dir;
  o.present_share = 0.0;
  EXPECT_THROW((void)write_measured_run(o), karvost::ValueError);
  // The share is made valid before the next call, so the missing spectra folder is what remains to
  // be refused.
  o.present_share = 0.01;
  o.spectra_folder = dir / "nowhere";
  EXPECT_THROW((void)write_measured_run(o), karvost::OSError);
  // remove_all accepts a path that does not exist, so it does not matter whether the refused calls
  // created the folder.
  fs::remove_all(dir);
}

}  // namespace
