// karvost_make_example: writes the example analysis folder.
//
//   karvost_make_example [--output example] [--seed 42] [--threads 4]
//
// The folder then holds
//   example.fasta       made-up human-like proteins (--proteins, 36 by
//                       default), of which a share (--present, 2/3) is in
//                       the sample, and, after them, entrapment proteins
//                       whose peptides are absent from the run:
//                       --entrapment-ratio (1) per original, made up like
//                       them but unrelated, as another organism's are
//                       (--entrapment-kind shuffled: shuffles of each
//                       original within every tryptic stretch instead),
//   example_run.mzML    one indexed mzML DIA run (12 minutes: 600 cycles of
//                       1.2 s, each one MS1 scan and 25 windows of 32 m/z
//                       from 400 to 1200; --cycles, --windows) in which the
//                       target precursors of the proteins in the sample
//                       are planted the way a real run shows them: fragment
//                       intensities drawn around the prediction (median r
//                       about 0.7, a quarter missing, unpredicted peaks
//                       added), a nonlinear retention-time warp of their
//                       iRT with a scatter of 1.5% of the gradient, varying
//                       peak widths with tailing, abundances over 3.5
//                       orders of magnitude, as many interfering analytes
//                       that are not in the library, dense noise, and
//                       offsets of +5 ppm (MS1) and +6 ppm (fragments),
//                       (--raw: example_run.raw, the same run as a Thermo
//                       raw file in the format the bundled stand-in vendor
//                       assemblies read, from an "Orbitrap Fusion Lumos"),
//   truth.tsv           every target precursor of the library: planted or
//                       not, entrapment or not, where, how,
//   truth_proteins.tsv  every protein: entrapment or not, in the sample or
//                       not, and its source,
//   settings.yaml       the analysis: generate the library from
//                       example.fasta with the shipped checkpoints, search
//                       the run, write the reports into output/.
//
// karvost_entrapment_check measures the analysis against the truth tables.
//
// The library is built exactly as the analysis will build it (same FASTA,
// same library settings, same checkpoints), so the planted precursors are
// the ones the analysis searches for. The library files are built in a
// fresh scratch folder of their own inside the output folder, removed
// afterwards (also after a failure); --keep-library builds them in
// "library" instead (which must not exist yet) and keeps them.
//
// Paths in settings.yaml are absolute by default. --relative writes them
// relative to the current folder instead, for a settings file that is run
// from that same folder (such as the source tree's root).
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "foundation/errors.h"
#include "foundation/init.h"
#include "foundation/logging.h"
#include "foundation/random.h"
#include "foundation/settings/settings_tree.h"
#include "foundation/torch/threads.h"
#include "spectral_library/base_library.h"
#include "spectral_library/batches.h"
#include "planted_run/entrapment.h"
#include "planted_run/made_up_proteins.h"
#include "planted_run/planted_run.h"

namespace fs = std::filesystem;
namespace lg = karvost::log;
using karvost::foundation::DIAWorkflowSettings;
using karvost::foundation::Rng;

namespace {

constexpr const char* kFastaName = "example.fasta";
constexpr const char* kRunName = "example_run.mzML";
// With --raw: the same run as a Thermo raw file in the fixture format of the
// bundled stand-in vendor assemblies.
constexpr const char* kRawRunName = "example_run.raw";
constexpr const char* kTruthName = "truth.tsv";
constexpr const char* kProteinTruthName = "truth_proteins.tsv";
constexpr const char* kSettingsName = "settings.yaml";
constexpr const char* kOutputName = "output";
constexpr const char* kKeptLibraryName = "library";

// A folder made for this run only: removed when the scope ends unless kept.
class ScratchFolder {
 public:
  ScratchFolder(const fs::path& parent, bool keep) : keep_(keep) {
    if (keep) {
      path_ = parent / kKeptLibraryName;
      if (fs::exists(path_))
        throw karvost::FileExistsError(fmt::format("{} exists already; remove it first", path_.string()));
      fs::create_directories(path_);
    } else {
      std::string pattern = (parent / ".make_example.XXXXXX").string();
      if (!::mkdtemp(pattern.data()))
        throw karvost::OSError(fmt::format("cannot make a scratch folder in {}", parent.string()));
      path_ = pattern;
    }
  }
  ~ScratchFolder() {
    std::error_code ec;
    if (!keep_) fs::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool keep_;
};

struct Protein : karvost::testing::MadeUpProtein {
  bool entrapment = false;
  bool present = false;  // in the sample: its precursors are planted
  std::string source;    // entrapment: the accession it is shuffled from
};

std::vector<Protein> make_proteins(int n_proteins, std::uint64_t seed) {
  std::vector<Protein> out;
  for (auto& p : karvost::testing::make_proteins(n_proteins, seed)) out.push_back(Protein{std::move(p)});
  return out;
}

// The entrapment proteins, numbered on after the n originals and described
// alike, so that nothing in the FASTA tells them apart.
//
// "foreign" (the default): `ratio` made-up proteins per original, drawn like
// the originals but from a stream of their own and unrelated to them, as
// the proteome of another organism is: none of their tryptic stretches
// occurs in an original protein.
//
// "shuffled": `ratio` shuffles of each original, residues permuted within
// every tryptic stretch. A shuffle keeps each peptide's composition, so
// its precursor m/z and nearly its retention time, and often fragments
// (the C-terminal y ion, the ion of all but the last residue, swapped I/L
// or repeated residues) of the original: a shuffle of a peptide in the
// sample co-elutes with it and shares part of its evidence. It measures
// how the search treats such near-twins, not the false-discovery rate
// among absent peptides.
void add_entrapment(std::vector<Protein>& proteins, const std::string& kind, int ratio, std::uint64_t seed) {
  Rng rng(seed ^ 0x5eed0e27a9ULL);
  std::set<std::string> original_stretches;
  for (const auto& p : proteins)
    for (auto& s : karvost::testing::tryptic_stretches(p.sequence)) original_stretches.insert(std::move(s));
  const std::size_t n_original = proteins.size();
  auto add = [&](std::string sequence, const std::string& source) {
    const std::size_t number = proteins.size() + 1;
    Protein e;
    e.accession = fmt::format("EXMP{:04d}", number);
    e.header = karvost::testing::made_up_header("EXMP", 4, number);
    e.sequence = std::move(sequence);
    e.entrapment = true;
    e.source = source;
    proteins.push_back(std::move(e));
  };
  if (kind == "shuffled") {
    for (std::size_t i = 0; i < n_original; ++i)
      for (auto& sequence : karvost::testing::shuffled_entrapment(proteins[i].sequence, ratio, rng, original_stretches))
        add(std::move(sequence), proteins[i].accession);
    return;
  }
  // A stretch of a made-up protein that is also an original's (short ones
  // such as "GK" are common) is drawn again.
  const std::size_t n_foreign = n_original * static_cast<std::size_t>(ratio);
  for (std::size_t i = 0; i < n_foreign; ++i) {
    const auto length = static_cast<std::size_t>(rng.uniform_int(200, 650));
    std::string sequence = "M";
    std::string stretch;
    while (sequence.size() < length) {
      const char residue = karvost::testing::draw_residue(rng);
      stretch += residue;
      if (residue != 'K' && residue != 'R') continue;
      if (original_stretches.count(stretch) == 0) sequence += stretch;
      stretch.clear();
    }
    add(std::move(sequence), "");
  }
}

void write_protein_truth(const fs::path& path, const std::vector<Protein>& proteins) {
  std::ofstream out(path, std::ios::binary);
  out << "accession\tentrapment\tpresent\tsource\n";
  for (const auto& p : proteins)
    out << p.accession << '\t' << (p.entrapment ? "true" : "false") << '\t' << (p.present ? "true" : "false") << '\t'
        << p.source << '\n';
  if (!out.flush()) throw karvost::OSError("cannot write " + path.string());
}

// The library settings of the example: the defaults, with the FASTA, the
// instrument (an mzML run names none) and the seed.
DIAWorkflowSettings library_settings(const fs::path& fasta, std::uint64_t seed, int threads) {
  DIAWorkflowSettings s;
  s.general.random_seed = static_cast<std::int64_t>(seed);
  s.general.n_threads = threads;
  s.general.use_hardware_acceleration = false;
  s.library.generate = true;
  s.library.fasta_files = std::vector<fs::path>{fasta};
  s.library.instrument = "Lumos";
  // Charges 2 and 3 keep the library (and its prediction) small.
  s.library.precursor_charge_range = {2, 3};
  return s;
}

// The planting of the example: the library's m/z range cut into n_windows
// windows, n_cycles cycles of 1.2 s, the 12 strongest fragments of each
// planted precursor (those of at least 5 % of its strongest), with the
// realism of a measured run.
karvost::testing::PlantedRunSpec example_spec(const DIAWorkflowSettings& s, std::uint64_t seed, int n_cycles,
                                              int n_windows) {
  karvost::testing::PlantedRunSpec spec;
  spec.n_cycles = static_cast<std::size_t>(n_cycles);
  spec.n_windows = static_cast<std::size_t>(n_windows);
  spec.first_window_mz = s.library.precursor_mz_range.first;
  spec.window_width =
      (s.library.precursor_mz_range.second - s.library.precursor_mz_range.first) / static_cast<double>(n_windows);
  spec.cycle_time = 1.2f;
  spec.ms1_scan_lower = s.library.precursor_mz_range.first - 20.0;
  spec.ms1_scan_upper = s.library.precursor_mz_range.second + 20.0;
  spec.ms2_scan_lower = s.library.fragment_mz_range.first - 50.0;
  spec.ms2_scan_upper = s.library.fragment_mz_range.second;
  spec.planted_fraction = 1.0;
  spec.max_fragments = 12;
  spec.min_fragment_intensity = 0.05;
  spec.seed = seed;
  return karvost::testing::realistic_spec(std::move(spec));
}

std::string settings_path_text(const fs::path& p, bool relative) {
  const fs::path abs = fs::absolute(p).lexically_normal();
  return relative ? fs::relative(abs, fs::current_path()).generic_string() : abs.generic_string();
}

// The settings file: the run, the output folder, the seed, and the library
// keys of `library` that differ from the defaults.
void write_settings(const fs::path& path, const fs::path& run, const fs::path& fasta, const fs::path& output,
                    const DIAWorkflowSettings& library, bool relative) {
  const std::int64_t seed = library.general.random_seed.value_or(0);
  YAML::Emitter y;
  y << YAML::Comment("The example analysis: one synthetic DIA run in which peptides of example.fasta are planted.")
    << YAML::Newline;
  y << YAML::Comment("Written by karvost_make_example; truth.tsv lists the planted precursors, truth_proteins.tsv")
    << YAML::Newline;
  y << YAML::Comment("the entrapment proteins (karvost_entrapment_check measures the analysis against both).")
    << YAML::Newline;
  y << YAML::BeginMap;
  y << YAML::Key << "ms_files" << YAML::Value << YAML::BeginSeq << settings_path_text(run, relative)
    << YAML::EndSeq;
  y << YAML::Key << "output_directory" << YAML::Value << settings_path_text(output, relative);
  y << YAML::Key << "general" << YAML::Value << YAML::BeginMap;
  y << YAML::Key << "random_seed" << YAML::Value << seed;
  y << YAML::EndMap;
  y << YAML::Key << "library" << YAML::Value << YAML::BeginMap;
  y << YAML::Key << "generate" << YAML::Value << true;
  y << YAML::Key << "fasta_files" << YAML::Value << YAML::BeginSeq << settings_path_text(fasta, relative)
    << YAML::EndSeq;
  y << YAML::Key << "instrument" << YAML::Value << library.library.instrument;
  y << YAML::Key << "precursor_charge_range" << YAML::Value << YAML::Flow << YAML::BeginSeq
    << library.library.precursor_charge_range.first << library.library.precursor_charge_range.second
    << YAML::EndSeq;
  y << YAML::EndMap;
  y << YAML::EndMap;
  std::ofstream out(path, std::ios::binary);
  out << y.c_str() << '\n';
  if (!out.flush()) throw karvost::OSError("cannot write " + path.string());
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  karvost::foundation::initialize();
  const int console = lg::reset_default_console(lg::Level::INFO);

  CLI::App app{"Writes the example analysis: a FASTA, a DIA run in which peptides of its library are planted, "
               "the list of planted precursors and the settings file.",
               "karvost_make_example"};
  fs::path folder = "example";
  std::uint64_t seed = 42;
  int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  int n_proteins = 36;
  double present_share = 2.0 / 3.0;
  int entrapment_ratio = 1;
  std::string entrapment_kind = "foreign";
  bool relative = false;
  bool keep_library = false;
  bool raw_run = false;
  int n_cycles = 600;
  int n_windows = 25;
  app.add_option("-o,--output", folder, "Folder to write (created when missing)");
  app.add_option("--seed", seed, "Seed of the proteins, the planting and the analysis");
  app.add_option("--threads", threads, "Threads for digestion and prediction")->check(CLI::PositiveNumber);
  app.add_option("--proteins", n_proteins, "Number of original proteins in the FASTA (their peptides are planted)")
      ->check(CLI::Range(1, 100000));
  app.add_option("--present", present_share, "Share of the original proteins in the sample")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--entrapment-ratio", entrapment_ratio,
                 "Entrapment proteins (absent from the run) per original protein")
      ->check(CLI::Range(1, 10));
  app.add_option("--entrapment-kind", entrapment_kind,
                 "foreign: made-up proteins unrelated to the originals; shuffled: shuffles of the originals "
                 "within each tryptic stretch (near-twins of the sample's peptides)")
      ->check(CLI::IsMember({"foreign", "shuffled"}));
  app.add_option("--cycles", n_cycles, "DIA cycles of 1.2 s in the run")->check(CLI::Range(100, 100000));
  app.add_option("--windows", n_windows, "MS2 windows per cycle")->check(CLI::Range(1, 400));
  app.add_flag("--relative", relative, "Write paths relative to the current folder into settings.yaml");
  app.add_flag("--keep-library", keep_library, "Keep the library built for planting (in library/)");
  app.add_flag("--raw", raw_run,
               "Write the run as a Thermo .raw file (the format the bundled stand-in assemblies read) "
               "instead of mzML");
  CLI11_PARSE(app, argc, argv);

  try {
    const auto t0 = std::chrono::steady_clock::now();
    fs::create_directories(folder);
    const fs::path fasta = folder / kFastaName;
    const fs::path run = folder / (raw_run ? kRawRunName : kRunName);
    const ScratchFolder scratch_folder(folder, keep_library);
    const fs::path& scratch = scratch_folder.path();

    auto proteins = make_proteins(n_proteins, seed);
    // The sample holds a share of the original proteins (drawn by the
    // seed); the others and the entrapment proteins are absent.
    const auto n_present = static_cast<std::size_t>(std::max<long>(1, std::lround(present_share * n_proteins)));
    Rng presence(seed ^ 0x70e5e47ULL);
    auto order = presence.permutation(proteins.size());
    for (std::size_t i = 0; i < n_present; ++i) proteins[static_cast<std::size_t>(order[i])].present = true;
    std::string original_residues, present_residues;  // the sequences, "|"-separated
    for (const auto& p : proteins) {
      original_residues += p.sequence + '|';
      if (p.present) present_residues += p.sequence + '|';
    }
    add_entrapment(proteins, entrapment_kind, entrapment_ratio, seed);
    karvost::testing::write_fasta(fasta, proteins);
    write_protein_truth(folder / kProteinTruthName, proteins);
    lg::info("Wrote {} proteins and {} entrapment proteins to {}", n_proteins, proteins.size() - n_proteins,
             fasta.string());

    const DIAWorkflowSettings settings = library_settings(fs::absolute(fasta), seed, threads);
    auto torch_threads = karvost::foundation::set_torch_n_threads(threads);
    const fs::path base = scratch / std::string(karvost::spectral_library::BASE_LIBRARY_FILE_NAME);
    const std::int64_t n_modified = karvost::spectral_library::create_base_library(base, {fasta}, settings);
    if (n_modified == 0) throw karvost::ValueError("the example FASTA gives no modified peptides");
    // One batch, as the analysis makes of so few modified peptides.
    const std::int64_t n_batches = (n_modified + settings.library.batch_size - 1) / settings.library.batch_size;
    if (n_batches != 1)
      throw karvost::ValueError(fmt::format("the example library needs {} batches; use fewer proteins", n_batches));
    auto batches = karvost::spectral_library::generate_library_batches(
        base, n_batches, scratch / std::string(karvost::spectral_library::BATCH_FOLDER_NAME), settings);
    const auto batch = batches.next();
    if (!batch) throw karvost::ValueError("the library batch was not built");
    lg::info("Built the library ({} modified peptides) in {:.1f} s", n_modified, seconds_since(t0));

    const auto rows = karvost::testing::read_library_precursors(*batch);
    // A precursor of a protein in the sample is planted; one found only in
    // entrapment proteins is entrapment.
    auto spec = example_spec(settings, seed, n_cycles, n_windows);
    spec.plantable = [&](const karvost::testing::LibraryPrecursor& r) {
      return present_residues.find(karvost::testing::stripped_sequence(r.modified_sequence)) != std::string::npos;
    };
    spec.entrapment = [&](const karvost::testing::LibraryPrecursor& r) {
      return original_residues.find(karvost::testing::stripped_sequence(r.modified_sequence)) == std::string::npos;
    };
    const auto planted = karvost::testing::make_planted_run(rows, spec);
    if (raw_run) {
      karvost::testing::write_planted_raw(run, planted);
    } else {
      karvost::testing::write_planted_mzml(run, planted);
    }
    karvost::testing::write_truth_tsv(folder / kTruthName, planted);
    std::size_t targets = 0, entrapment = 0;
    for (const auto& p : planted.truth) {
      targets += p.in_windows ? 1 : 0;
      entrapment += p.in_windows && p.entrapment ? 1 : 0;
    }
    lg::info("Planted {} of {} target precursors ({} entrapment) and {} interfering analytes into {} ({:.1f} MB); "
             "median fragment r to the prediction {:.2f}",
             planted.n_planted(), targets, entrapment, planted.n_interferers, run.string(),
             static_cast<double>(fs::file_size(run)) / 1e6, planted.median_fragment_r());

    write_settings(folder / kSettingsName, run, fasta, folder / kOutputName, settings, relative);
    // The settings file must load as the analysis will load it (quietly:
    // loading logs its own progress).
    lg::set_sink_level(console, lg::Level::WARNING);
    (void)DIAWorkflowSettings::from_file(folder / kSettingsName, /*silent=*/true);
    lg::set_sink_level(console, lg::Level::INFO);
    lg::success("Wrote the example to {} in {:.1f} s; run it with: karvost run {}", folder.string(),
                seconds_since(t0), (folder / kSettingsName).string());
    lg::flush();
    return 0;
  } catch (const std::exception& e) {
    lg::error("Making the example failed: {}", std::string(e.what()));
    lg::flush();
    return 1;
  }
}
