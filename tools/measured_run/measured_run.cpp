/*
 * Builds a DIA run whose contents are known: measured spectra and library precursors with
 * predicted fragments are planted into one mzML file, and tables record what went in.
 * write_measured_run drives the work in order: spectra become Measured entries, their peptides
 * become proteins, and the FASTA is rebuilt with filler proteins until the library has roughly the
 * size the asked share needs. Row numbers of the last LibraryTargets table then tie the steps
 * together, so background choice, Prediction and the truth files come after that table is final.
 * Random draws start from the one seed, so their order is part of the result.
 */
#include "measured_run/measured_run.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <tbb/task_arena.h>
#include <yaml-cpp/yaml.h>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/random.h"
#include "foundation/settings/settings_tree.h"
#include "foundation/torch/threads.h"
#include "planted_run/entrapment.h"
#include "planted_run/made_up_proteins.h"
#include "planted_run/planted_run.h"
#include "spectral_library/base_library.h"
#include "spectral_library/batches.h"
#include "spectral_library/library_prediction.h"
#include "spectral_library/precursor_rows.h"
#include "spectral_library/predictor_setup.h"
#include "spectral_library/store.h"

namespace karvost::testing {

namespace fs = std::filesystem;
using foundation::DIAWorkflowSettings;
using foundation::Rng;
using foundation::Table;

namespace {

constexpr std::string_view kAccessionPrefix = "MRUN";
constexpr int kAccessionDigits = 6;
// Background precursors are drawn this many at most from each protein
// taken (at least one).
constexpr std::int64_t kMostBackgroundPerProtein = 12;
// A sample shows most methionine peptides unoxidised: a background
// precursor with an oxidised M is taken with this probability only.
constexpr double kOxidisedShare = 0.3;
// Modified peptides whose iRT is predicted to find the gradient's iRT
// range, and the quantiles of their iRT that span it.
constexpr std::size_t kIrtSample = 5000;
constexpr double kIrtRangeQuantile = 0.005;
// Heavy isotopes per dalton of an averagine peptide: the mean of the
// Poisson model of the isotope envelope of signal the library lacks.
constexpr double kAveragineIsotopesPerDalton = 0.000533;

// A folder made for this run only, removed when the scope ends.
class ScratchFolder {
 public:
  // mkdtemp replaces the X characters in the buffer it is given, so the pattern is a writable
  // local string and becomes the path afterwards. The parent folder has to exist already.
  explicit ScratchFolder(const fs::path& parent) {
    std::string pattern = (parent / ".measured_run.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw OSError(fmt::format("cannot make a scratch folder in {}", parent.string()));
    path_ = pattern;
  }
  // The error_code overload reports a failed removal through ec instead of throwing, which matters
  // in a destructor that may run while another exception unwinds.
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Not copyable: a copy would remove the folder in its own destructor while the first object
  // still uses it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The seed, FASTA, instrument and charge range set here are written out again by write_settings. A
// new setting that shapes the library has to be added there too, or an analysis run from the YAML
// file builds another library than the truth tables describe.
DIAWorkflowSettings library_settings(const fs::path& fasta, const MeasuredRunOptions& o) {
  DIAWorkflowSettings s;
  s.general.random_seed = static_cast<std::int64_t>(o.seed);
  s.general.n_threads = o.threads;
  s.general.use_hardware_acceleration = false;
  s.library.generate = true;
  s.library.fasta_files = std::vector<fs::path>{fasta};
  s.library.instrument = "Lumos";
  s.library.precursor_charge_range = o.charge_range;
  return s;
}

// One measured spectrum and what becomes of it.
enum class Use { kLibrary, kSignal, kNone };
// Filled in stages: step 1 decides candidate and reason, step 2 finds row, step 5 sets use and
// analyte, and step 6 takes use back to kNone for a spectrum outside the windows.
struct Measured {
  std::size_t spectrum = 0;
  std::string modified_sequence;  // the library's form (empty: none)
  std::string reason;             // why it is not a library precursor
  bool candidate = false;         // a library precursor if the library holds it
  bool c_terminal = false;        // does not end in K or R: its protein ends with it
  std::size_t protein = 0;        // of the measured proteins (candidates only)
  // Stays -1 both for spectra that are no candidates and for candidates the built library does not
  // hold; step 5 plants either kind as extra signal.
  std::int64_t row = -1;          // its library precursor row
  Use use = Use::kNone;
  std::size_t analyte = 0;        // its measured analyte when planted
};

// Why the digestion of the library settings cannot give this peptide
// (empty when it can): its length or its missed cleavages.
std::string why_not_digested(const std::string& peptide, const foundation::Library& library) {
  const auto n = static_cast<int>(peptide.size());
  if (n < library.precursor_length_range.first || n > library.precursor_length_range.second)
    return fmt::format("length {} outside [{}, {}]", n, library.precursor_length_range.first,
                       library.precursor_length_range.second);
  int sites = 0;
  // The last residue is not counted, since a K or R there is the peptide's own end: AKCDR has one
  // missed cleavage, its K. Writing i + 1 < size() rather than i < size() - 1 keeps an empty
  // peptide from wrapping the unsigned size.
  for (std::size_t i = 0; i + 1 < peptide.size(); ++i) sites += peptide[i] == 'K' || peptide[i] == 'R' ? 1 : 0;
  if (sites > library.missed_cleavages) return fmt::format("{} missed cleavages", sites);
  return {};
}

// Residues ending in K or R, `length` in all.
std::string tryptic_flank(Rng& rng, std::size_t length) {
  // A length of 0 is treated as 1, which gives a lone K or R. The closing K or R puts a cleavage
  // site directly before whatever the caller appends next.
  std::string s;
  append_residues(s, std::max<std::size_t>(length, 1) - 1, rng);
  s += rng.uniform() < 0.5 ? 'K' : 'R';
  return s;
}

struct Protein {
  std::string accession;
  std::string header;
  std::string sequence;
  bool measured = false;
};

// The proteins of the measured peptides (distinct residue sequences, in
// the order given): shuffled by the seed, each in a protein of its own or,
// for multi_share of the proteins, two or three in one; a peptide that
// does not end in K or R ends its protein. Each peptide follows a K or R.
std::vector<Protein> measured_proteins(const std::vector<std::string>& peptides, double multi_share, Rng& rng,
                                       std::vector<std::size_t>& protein_of) {
  // Works on indices into peptides rather than on the strings, so that protein_of can be filled in
  // the caller's order although the peptides are placed in shuffled order.
  std::vector<std::size_t> order(peptides.size());
  std::iota(order.begin(), order.end(), 0);
  rng.shuffle(order);
  auto ends_tryptic = [&](std::size_t i) {
    const char last = peptides[i].back();
    return last == 'K' || last == 'R';
  };
  // Output for the caller: protein_of[i] is the position in the returned vector of the protein
  // that holds peptides[i].
  protein_of.assign(peptides.size(), 0);
  std::vector<Protein> out;
  std::size_t at = 0;
  while (at < order.size()) {
    // One peptide, or two or three; at most one that does not end in K or
    // R, and that one last.
    std::vector<std::size_t> members{order[at++]};
    const std::size_t wanted = rng.uniform() < multi_share ? static_cast<std::size_t>(rng.uniform_int(2, 3)) : 1;
    // A second peptide without a K or R end stops the group early, and since `at` is not advanced
    // it opens the next protein. A protein can therefore hold fewer peptides than were drawn, also
    // when the list runs out.
    while (members.size() < wanted && at < order.size()) {
      const bool c_terminal = !ends_tryptic(order[at]);
      if (c_terminal && std::any_of(members.begin(), members.end(), [&](std::size_t i) { return !ends_tryptic(i); }))
        break;
      members.push_back(order[at++]);
    }
    // Moves the one member without a K or R end, if there is one, to the back and keeps the others
    // in order: members ending in L, K, R become K, R, L.
    std::stable_partition(members.begin(), members.end(), ends_tryptic);
    Protein p;
    p.measured = true;
    const std::size_t number = out.size() + 1;
    // The number starts at 1 and is padded with zeros to the digit count, so the seventh protein
    // is MRUN000007.
    p.accession = fmt::format("{}{:0{}d}", kAccessionPrefix, number, kAccessionDigits);
    p.header = made_up_header(kAccessionPrefix, kAccessionDigits, number);
    // The flank in front ends in K or R, so the first peptide also starts right after a cleavage
    // site.
    p.sequence = "M" + tryptic_flank(rng, static_cast<std::size_t>(rng.uniform_int(15, 120)));
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (k > 0) p.sequence += tryptic_flank(rng, static_cast<std::size_t>(rng.uniform_int(8, 60)));
      p.sequence += peptides[members[k]];
      // out.size() is the index this protein gets, because it is pushed only after the loop.
      protein_of[members[k]] = out.size();
    }
    // Without this condition residues would follow a peptide that ends in neither K nor R, and
    // digestion would no longer cut at its end.
    if (ends_tryptic(members.back()))
      append_residues(p.sequence, p.sequence.size() + static_cast<std::size_t>(rng.uniform_int(15, 120)), rng);
    out.push_back(std::move(p));
  }
  return out;
}

// The library's target precursors, counted as the analysis builds them:
// the base library of the FASTA, each modified peptide at every charge of
// the range whose m/z lies in the m/z range, with its isotope envelope.
struct LibraryTargets {
  Table precursors;  // modified_sequence, n_aas, protein_accessions, precursor_charge, precursor_mz, isotope_*
  std::size_t n_modified = 0;
  fs::path base;
};

LibraryTargets library_targets(const fs::path& fasta, const DIAWorkflowSettings& settings, const fs::path& scratch) {
  LibraryTargets out;
  out.base = scratch / std::string(spectral_library::BASE_LIBRARY_FILE_NAME);
  // The rounds of step 2 reuse this path, so the database of the round before has to go before a
  // new one is created.
  spectral_library::remove_database_files(out.base);
  out.n_modified = static_cast<std::size_t>(spectral_library::create_base_library(out.base, {fasta}, settings));
  const spectral_library::LibraryStore store(out.base, /*read_only=*/true);
  // The fixed order makes row numbers repeatable for the same FASTA and settings; the seeded
  // shuffles of step 3 and step 4 start from this order.
  const Table modified = store.fetch_df(
      "SELECT modified_sequence, monoisotopic_mass, n_aas, protein_accessions FROM modified_peptide "
      "ORDER BY modified_peptide_index");
  out.precursors = spectral_library::get_precursor_df_with_isotopes(
      modified, settings.library.precursor_charge_range, settings.library.precursor_mz_range,
      settings.library.n_isotopes);
  return out;
}

// Predictors of the library's models, one per thread, used as the batch
// build uses them.
class Prediction {
 public:
  // Predictors and arena slots are both max(1, threads), so the arena does not run more threads at
  // once than there are predictors of each kind. The library settings are copied, and later
  // changes to the caller's settings do not reach this object.
  Prediction(const foundation::Library& library, int threads) : library_(library), arena_(std::max(1, threads)) {
    spectral_library::ModelChoice choice;
    choice.device = "cpu";
    choice.rt_model_type = library.rt_model_type;
    choice.ms2_model_type = library.ms2_model_type;
    choice.instrument = library.instrument;
    std::vector<std::unique_ptr<spectro::FragmentPredictor>> fragment;
    std::vector<std::unique_ptr<spectro::iRTPredictor>> irt;
    for (int i = 0; i < std::max(1, threads); ++i) {
      auto p = spectral_library::make_predictors(choice);
      fragment.push_back(std::move(p.fragment));
      irt.push_back(std::move(p.irt));
    }
    fragment_ = std::make_unique<spectral_library::FragmentPredictorPool>(std::move(fragment));
    irt_ = std::make_unique<spectral_library::IrtPredictorPool>(std::move(irt));
  }

  std::vector<double> irt(const std::vector<std::string>& sequences) {
    std::vector<double> out;
    // Running inside the arena bounds the parallel work of the call to its slots. execute returns
    // once the lambda has finished, so capturing locals by reference holds.
    arena_.execute([&] { out = spectral_library::predict_irt(*irt_, sequences, library_.predict_batch_size.rt_ccs); });
    return out;
  }

  spectral_library::FragmentLists fragments(const std::vector<std::string>& sequences,
                                            const std::vector<std::int64_t>& charges,
                                            const std::vector<std::int32_t>& n_aas) {
    spectral_library::FragmentLists out;
    const auto members = fragment_->members();
    arena_.execute([&] {
      out = spectral_library::predict_fragment_lists(members, sequences, charges, n_aas,
                                                     library_.predict_batch_size.ms2, library_.nce,
                                                     library_.fragment_mz_range);
    });
    return out;
  }

 private:
  foundation::Library library_;
  tbb::task_arena arena_;
  std::unique_ptr<spectral_library::FragmentPredictorPool> fragment_;
  std::unique_ptr<spectral_library::IrtPredictorPool> irt_;
};

// The sequence the iRT network gets for signal the library lacks: its
// residues with carbamidomethylated C and its oxidised M (the other
// modifications dropped).
std::string irt_sequence(const MeasuredSpectrum& s) {
  // Positions count from 1, as the lookup at position - 1 shows. Position 0, positions past the
  // end and oxidation on a residue other than M are dropped, and the set merges repeated entries.
  std::set<int> oxidised;
  for (const auto& m : s.modifications)
    if (m.name == "Oxidation" && m.position >= 1 && static_cast<std::size_t>(m.position) <= s.peptide.size() &&
        s.peptide[static_cast<std::size_t>(m.position - 1)] == 'M')
      oxidised.insert(m.position);
  // For example ACMK with an oxidation at position 3 becomes AC(UniMod:4)M(UniMod:35)K. C gets its
  // tag whether or not the spectrum lists the modification.
  std::string out;
  for (std::size_t i = 0; i < s.peptide.size(); ++i) {
    out += s.peptide[i];
    if (s.peptide[i] == 'C') out += "(UniMod:4)";
    if (oxidised.count(static_cast<int>(i + 1))) out += "(UniMod:35)";
  }
  return out;
}

// Poisson (averagine) isotope envelope of a precursor: n isotopes, their
// m/z and intensities summing to 1.
void averagine_envelope(double mz, int charge, int n, std::vector<double>& mzs, std::vector<double>& ints) {
  // Neutral mass: the proton mass is taken off the m/z before multiplying by the charge. A mass of
  // 2000 gives a lambda of 1.066, so the second isotope comes out slightly higher than the first.
  const double mass = (mz - foundation::MASS_PROTON) * charge;
  const double lambda = kAveragineIsotopesPerDalton * mass;
  double p = std::exp(-lambda), total = 0.0;
  for (int k = 0; k < n; ++k) {
    // Each Poisson term follows from the one before, p(k) = p(k-1) * lambda / k, which needs
    // neither powers nor factorials.
    if (k > 0) p *= lambda / k;
    mzs.push_back(mz + k * foundation::DELTA_C12_C13 / charge);
    ints.push_back(p);
    total += p;
  }
  // total covers the n isotopes of this call, while the loop scales whatever ints holds, so both
  // vectors must be empty on entry. Scaling makes up for the tail cut off after n isotopes.
  for (double& v : ints) v /= total;
}

std::string path_text(const fs::path& p, bool relative) {
  // A relative path is taken from the current working directory, not from the folder of the
  // settings file; the settings therefore have to be used from the directory this ran in.
  const fs::path abs = fs::absolute(p).lexically_normal();
  return relative ? fs::relative(abs, fs::current_path()).generic_string() : abs.generic_string();
}


// Writes the few settings that differ for this run and leaves the rest to the reader's defaults.
// Thread count and hardware acceleration are not written, so the machine that analyses the run
// chooses its own.
void write_settings(const fs::path& path, const fs::path& run, const fs::path& fasta, const fs::path& output,
                    const DIAWorkflowSettings& s, std::optional<int> batch_size, bool relative) {
  YAML::Emitter y;
  y << YAML::Comment("A realistic planted run: measured spectra of identified peptides and library precursors")
    << YAML::Newline;
  y << YAML::Comment("planted into a 40-minute DIA run. Written by karvost_make_measured_run; truth.tsv lists every")
    << YAML::Newline;
  y << YAML::Comment("target precursor of the library and whether it is planted.") << YAML::Newline;
  y << YAML::BeginMap;
  y << YAML::Key << "ms_files" << YAML::Value << YAML::BeginSeq << path_text(run, relative) << YAML::EndSeq;
  y << YAML::Key << "output_directory" << YAML::Value << path_text(output, relative);
  y << YAML::Key << "general" << YAML::Value << YAML::BeginMap;
  y << YAML::Key << "random_seed" << YAML::Value << s.general.random_seed.value_or(0);
  y << YAML::EndMap;
  y << YAML::Key << "library" << YAML::Value << YAML::BeginMap;
  y << YAML::Key << "generate" << YAML::Value << true;
  y << YAML::Key << "fasta_files" << YAML::Value << YAML::BeginSeq << path_text(fasta, relative) << YAML::EndSeq;
  y << YAML::Key << "instrument" << YAML::Value << s.library.instrument;
  y << YAML::Key << "precursor_charge_range" << YAML::Value << YAML::Flow << YAML::BeginSeq
    << s.library.precursor_charge_range.first << s.library.precursor_charge_range.second << YAML::EndSeq;
  // Left out when no batch count was asked for; step 8 then counts batches with the batch size the
  // settings already had.
  if (batch_size) y << YAML::Key << "batch_size" << YAML::Value << *batch_size;
  y << YAML::EndMap;
  y << YAML::EndMap;
  std::ofstream out(path, std::ios::binary);
  out << y.c_str() << '\n';
  // Also catches a file that could not be opened: writes to a failed stream do nothing and the
  // failure lasts until this check.
  if (!out.flush()) throw OSError("cannot write " + path.string());
}

std::string joined(std::span<const std::string> items, char separator) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += separator;
    out += s;
  }
  return out;
}

}  // namespace

MeasuredRunSummary write_measured_run(const MeasuredRunOptions& o) {
  // The ranges are tested as negated conditions so that NaN, for which each comparison is false,
  // is refused as well. Both ends are excluded: a share of 0 would divide by zero below, and a
  // share of 1 would leave no absent target.
  if (!(o.present_share > 0.0 && o.present_share < 1.0))
    throw ValueError(fmt::format("the present share must lie in (0, 1), not {}", o.present_share));
  if (!(o.multi_share >= 0.0 && o.multi_share <= 1.0))
    throw ValueError(fmt::format("the share of proteins with several planted peptides must lie in [0, 1], not {}",
                                 o.multi_share));
  if (o.batches < 0) throw ValueError(fmt::format("the number of library batches must not be negative, not {}", o.batches));
  // Has to come before the scratch folder, which is made inside this one.
  fs::create_directories(o.folder);
  const ScratchFolder scratch(o.folder);
  const fs::path fasta = fs::absolute(o.folder / kMeasuredFastaName);
  DIAWorkflowSettings settings = library_settings(fasta, o);
  const foundation::Library& lib = settings.library;
  auto torch_threads = foundation::set_torch_n_threads(std::max(1, o.threads));
  MeasuredRunSummary summary;

  auto spectra = read_measured_spectra(o.spectra_folder / "massivekb_a.mgf", o.spectra_folder / "massivekb_a.peprec");
  // Zero means no limit. A limit keeps the first spectra of the file, and n_spectra counts what is
  // left after it.
  if (o.max_spectra > 0 && spectra.size() > o.max_spectra) spectra.resize(o.max_spectra);
  if (spectra.empty()) throw ValueError("no measured spectrum to plant");
  summary.n_spectra = spectra.size();

  // 1. Which measured spectra can be library precursors.
  std::vector<Measured> measured(spectra.size());
  std::set<std::pair<std::string, int>> seen;
  std::vector<std::string> peptides;  // distinct residue sequences of the candidates
  std::map<std::string, std::size_t> peptide_index;
  // The checks form a chain, so reason names the first one that fails, and a spectrum enters seen
  // only after passing the others. Of several spectra of one precursor the first is the candidate;
  // later ones are not dropped but planted as extra signal.
  for (std::size_t i = 0; i < spectra.size(); ++i) {
    const MeasuredSpectrum& s = spectra[i];
    Measured& m = measured[i];
    m.spectrum = i;
    const LibraryForm form = library_form(s, lib.max_var_mod_num);
    if (!form.modified_sequence) {
      m.reason = form.reason;
    } else if (s.charge < lib.precursor_charge_range.first || s.charge > lib.precursor_charge_range.second) {
      m.reason = fmt::format("charge {} outside [{}, {}]", s.charge, lib.precursor_charge_range.first,
                             lib.precursor_charge_range.second);
    } else if (auto why = why_not_digested(s.peptide, lib); !why.empty()) {
      m.reason = why;
    } else if (!seen.insert({*form.modified_sequence, s.charge}).second) {
      m.reason = "an earlier spectrum is this precursor";
    } else {
      m.candidate = true;
      m.modified_sequence = *form.modified_sequence;
      m.c_terminal = s.peptide.back() != 'K' && s.peptide.back() != 'R';
      // Peptides are keyed by residues alone, so one peptide measured at charges 2 and 3, or with
      // different modifications, gives several candidates but a single entry and a single protein.
      auto [it, added] = peptide_index.emplace(s.peptide, peptides.size());
      if (added) peptides.push_back(s.peptide);
    }
  }
  if (peptides.empty()) log::warning("None of the {} measured spectra can be a library precursor", spectra.size());
  // The seed is combined with a different constant for the proteins, the filler, the background
  // and the iRT sample. An added draw in one of them then leaves the others unchanged.
  Rng protein_rng(o.seed ^ 0x6d65617375726564ULL);
  std::vector<std::size_t> protein_of_peptide;
  const std::vector<Protein> planted_proteins = measured_proteins(peptides, o.multi_share, protein_rng, protein_of_peptide);
  for (auto& m : measured)
    if (m.candidate) m.protein = protein_of_peptide[peptide_index.at(spectra[m.spectrum].peptide)];
  summary.n_measured_proteins = planted_proteins.size();

  // 2. Filler proteins until the planted precursors are the present share
  // of the library's targets: build, count, correct the filler count from
  // the targets per filler protein, build again.
  auto make_fasta = [&](std::size_t n_filler) {
    // The planted proteins are the same in each round; only the filler count changes. Filler
    // numbering is passed on from planted_proteins.size() + 1, as a shared accession would make
    // filler count as measured.
    std::vector<Protein> all = planted_proteins;
    for (auto& p : make_proteins(static_cast<int>(n_filler), o.seed ^ 0x66696c6c6572ULL, kAccessionPrefix,
                                 kAccessionDigits, planted_proteins.size() + 1))
      all.push_back(Protein{std::move(p.accession), std::move(p.header), std::move(p.sequence), false});
    write_fasta(fasta, all);
    return all;
  };
  std::set<std::string> measured_accessions;
  for (const auto& p : planted_proteins) measured_accessions.insert(p.accession);
  std::size_t n_candidates = 0;
  for (const auto& m : measured) n_candidates += m.candidate ? 1 : 0;
  // First guess, taking 120 targets per filler protein: 400 candidates and 2000 background
  // precursors at a share of 0.2 need 12000 targets, so 100 filler proteins. At least one is kept
  // because the correction below divides by this count.
  std::size_t n_filler = std::max<std::size_t>(
      1, static_cast<std::size_t>(static_cast<double>(n_candidates + o.background) / o.present_share / 120.0));
  LibraryTargets targets;
  std::vector<Protein> proteins;
  std::size_t n_planted_wanted = 0;
  // Ends when the size is close enough, after the fifth build, or when the count would not change.
  // n_filler is updated only when another round follows, so after the loop n_filler, proteins and
  // targets describe the same build.
  for (int round = 0;; ++round) {
    proteins = make_fasta(n_filler);
    targets = library_targets(fasta, settings, scratch.path());
    const auto seqs = targets.precursors.values<std::string>("modified_sequence");
    const auto charges = targets.precursors.values<std::int32_t>("precursor_charge");
    const auto& accessions = targets.precursors.list<std::string>("protein_accessions");
    std::map<std::pair<std::string, int>, std::int64_t> row_of;
    // Holds the candidates' precursors alone, preset to -1, so the pass over the library fills in
    // those it finds and the at() lookup below cannot miss.
    for (const auto& m : measured)
      if (m.candidate) row_of[{m.modified_sequence, spectra[m.spectrum].charge}] = -1;
    std::size_t n_measured_targets = 0;  // targets of the measured proteins only
    for (std::size_t r = 0; r < seqs.size(); ++r) {
      // A target shared with a filler protein is not counted here, since all its accessions must
      // be measured ones.
      const auto accs = accessions.row(r);
      if (std::all_of(accs.begin(), accs.end(), [&](const std::string& a) { return measured_accessions.count(a) > 0; }))
        ++n_measured_targets;
      if (auto it = row_of.find({seqs[r], charges[r]}); it != row_of.end()) it->second = static_cast<std::int64_t>(r);
    }
    std::size_t n_library_measured = 0;
    // Looked up again in each round, because a different filler count gives a new table with other
    // row numbers.
    for (auto& m : measured) {
      if (!m.candidate) continue;
      m.row = row_of.at({m.modified_sequence, spectra[m.spectrum].charge});
      n_library_measured += m.row >= 0 ? 1 : 0;
    }
    // Candidates the library turned out not to hold are left out, so the wanted size can differ
    // from the first guess even when the filler estimate was right.
    n_planted_wanted = n_library_measured + o.background;
    const auto wanted = static_cast<double>(n_planted_wanted) / o.present_share;
    const auto n_targets = static_cast<double>(seqs.size());
    log::info("Library of {} measured and {} filler proteins: {} target precursors ({} wanted for a share of {})",
              planted_proteins.size(), n_filler, seqs.size(), static_cast<std::size_t>(std::llround(wanted)),
              o.present_share);
    // Within one per cent is enough: for 12000 wanted targets the loop stops between 11880 and
    // 12120.
    if (std::abs(n_targets - wanted) <= 0.01 * wanted || round >= 4) break;
    // Targets that do not grow with the filler are taken out first. With 9000 targets, 600 of them
    // measured, and 70 filler proteins, each filler gives 120; for 12000 wanted the next count is
    // (12000 - 600) / 120 = 95.
    const double per_filler = (n_targets - static_cast<double>(n_measured_targets)) / static_cast<double>(n_filler);
    const auto next = std::max<std::size_t>(
        1, static_cast<std::size_t>(std::llround((wanted - static_cast<double>(n_measured_targets)) / per_filler)));
    // The same count with the same seed would only build the same library again.
    if (next == n_filler) break;
    n_filler = next;
  }
  summary.n_filler_proteins = n_filler;
  summary.n_modified_peptides = targets.n_modified;
  const Table& prec = targets.precursors;
  const std::size_t n_rows = prec.num_rows();
  summary.n_library_targets = n_rows;
  // Columns of the last round's table. background_rows, Measured::row and the line order of the
  // target truth all index them.
  const auto seqs = prec.values<std::string>("modified_sequence");
  const auto charges = prec.values<std::int32_t>("precursor_charge");
  const auto mzs = prec.values<double>("precursor_mz");
  const auto& accessions = prec.list<std::string>("protein_accessions");
  const auto& iso_mzs = prec.list<double>("isotope_mzs");
  const auto& iso_ints = prec.list<double>("isotope_ints");
  // Such a spectrum remains a candidate and its protein stays in the FASTA, but with no row it is
  // planted as signal.
  for (auto& m : measured)
    if (m.candidate && m.row < 0) m.reason = "not a precursor of the library (m/z outside its range)";

  // 3. The background: precursors of filler proteins inside the windows, a
  // few from each protein taken at random. A precursor with a positional
  // isomer in the library (the same residues, charge and modifications,
  // one of them elsewhere) is left out: the twin has its mass, its
  // retention and all its fragments but those around the moved
  // modification, so no search tells the two apart.
  const double lo_mz = lib.precursor_mz_range.first, hi_mz = lib.precursor_mz_range.second;
  std::vector<std::int64_t> background_rows;
  {
    std::map<std::string, std::size_t> isomers;
    // Counted over the whole library before any filter, so a twin from a measured protein or
    // outside the windows also rules a precursor out.
    for (std::size_t r = 0; r < n_rows; ++r) ++isomers[isomer_key(seqs[r], charges[r])];
    std::map<std::string, std::vector<std::int64_t>> by_protein;
    for (std::size_t r = 0; r < n_rows; ++r) {
      const auto accs = accessions.row(r);
      // The upper bound is excluded, which matches windows that start at lo_mz and end at hi_mz.
      if (accs.empty() || !(mzs[r] >= lo_mz && mzs[r] < hi_mz)) continue;
      if (isomers[isomer_key(seqs[r], charges[r])] > 1) continue;
      if (std::any_of(accs.begin(), accs.end(), [&](const std::string& a) { return measured_accessions.count(a) > 0; }))
        continue;
      // A precursor shared by several filler proteins is filed under its first accession only; in
      // more than one list it could be drawn twice.
      by_protein[accs.front()].push_back(static_cast<std::int64_t>(r));
    }
    std::vector<std::vector<std::int64_t>*> lists;
    // Pointers into by_protein, so shuffling does not move the lists themselves. The map is sorted
    // by accession, which gives the shuffle a repeatable starting order.
    for (auto& [accession, rows] : by_protein) lists.push_back(&rows);
    Rng pick(o.seed ^ 0x6261636b67726fULL);
    pick.shuffle(lists);
    for (auto* rows : lists) {
      if (background_rows.size() >= o.background) break;
      pick.shuffle(*rows);
      // Between 1 and 12 from this protein, but no more than are still missing, so the total never
      // exceeds o.background.
      const auto want = std::min<std::size_t>(static_cast<std::size_t>(pick.uniform_int(1, kMostBackgroundPerProtein)),
                                              o.background - background_rows.size());
      std::size_t taken = 0;
      for (auto r : *rows) {
        if (taken >= want) break;
        const bool oxidised = seqs[static_cast<std::size_t>(r)].find("(UniMod:35)") != std::string_view::npos;
        // A refused precursor does not count as taken and the next one is tried. A protein can
        // still give fewer than wanted when its list ends first.
        if (oxidised && !(pick.uniform() < kOxidisedShare)) continue;
        background_rows.push_back(r);
        ++taken;
      }
    }
    // Must happen before anything uses a position in this list: from here on entry k belongs to
    // rows[k], planted.truth[k] and the k-th background iRT.
    std::sort(background_rows.begin(), background_rows.end());
    if (background_rows.size() < o.background)
      log::warning("Only {} filler precursors lie inside the windows; {} background precursors were asked for",
                   background_rows.size(), o.background);
  }
  summary.n_background = background_rows.size();

  // 4. Predictions with the library's models: iRT of the planted and of a
  // sample of the library (for the gradient's iRT range), fragments of the
  // background.
  Prediction prediction(lib, o.threads);
  // Shuffling all row numbers and keeping the front draws without repeats. A library smaller than
  // the sample size is used whole.
  std::vector<std::int64_t> sample(n_rows);
  std::iota(sample.begin(), sample.end(), 0);
  {
    Rng draw(o.seed ^ 0x69727473616dULL);
    draw.shuffle(sample);
    sample.resize(std::min(sample.size(), kIrtSample));
  }
  std::vector<std::string> irt_input;
  for (auto r : sample) irt_input.emplace_back(seqs[static_cast<std::size_t>(r)]);
  // Where the sample ends in irt_input. Background follows, then the measured spectra: with 5000
  // sampled and 2000 background rows, background k is at 5000 + k and spectrum k at 7000 + k. The
  // loops that fill irt_input and those that read irts must keep this order.
  const std::size_t first_planted = irt_input.size();
  for (auto r : background_rows) irt_input.emplace_back(seqs[static_cast<std::size_t>(r)]);
  for (const auto& m : measured)
    irt_input.push_back(m.row >= 0 ? m.modified_sequence : irt_sequence(spectra[m.spectrum]));
  const std::vector<double> irts = prediction.irt(irt_input);
  std::vector<double> sample_irt(irts.begin(), irts.begin() + static_cast<std::ptrdiff_t>(first_planted));
  std::sort(sample_irt.begin(), sample_irt.end());
  // Kept as it is when the library has no targets and there is nothing to take quantiles from.
  std::pair<double, double> irt_range{0.0, 1.0};
  if (!sample_irt.empty()) {
    const auto at = [&](double q) {
      // The nearest sorted value, without interpolation: for 5000 values the two quantiles fall on
      // indices 25 and 4974, so a few extreme predictions do not stretch the range.
      return sample_irt[static_cast<std::size_t>(std::llround(q * static_cast<double>(sample_irt.size() - 1)))];
    };
    irt_range = {at(kIrtRangeQuantile), at(1.0 - kIrtRangeQuantile)};
  }

  std::vector<LibraryPrecursor> rows;
  {
    std::vector<std::string> fs_seqs;
    std::vector<std::int64_t> fs_charges;
    std::vector<std::int32_t> fs_n_aas;
    for (auto r : background_rows) {
      const auto i = static_cast<std::size_t>(r);
      fs_seqs.emplace_back(seqs[i]);
      fs_charges.push_back(charges[i]);
      fs_n_aas.push_back(static_cast<std::int32_t>(stripped_sequence(fs_seqs.back()).size()));
    }
    const auto fragments = prediction.fragments(fs_seqs, fs_charges, fs_n_aas);
    for (std::size_t k = 0; k < background_rows.size(); ++k) {
      const auto i = static_cast<std::size_t>(background_rows[k]);
      LibraryPrecursor p;
      // Both indices are the library row, not the position in rows.
      p.candidate_index = background_rows[k];
      p.original_index = background_rows[k];
      p.modified_sequence = seqs[i];
      p.charge = charges[i];
      p.precursor_mz = mzs[i];
      p.irt = irts[first_planted + k];
      const auto im = iso_mzs.row(i), ii = iso_ints.row(i);
      p.isotope_mzs.assign(im.begin(), im.end());
      p.isotope_intensities.assign(ii.begin(), ii.end());
      const auto ids = fragments.ids.row(k);
      const auto fm = fragments.mzs.row(k), fi = fragments.ints.row(k);
      p.fragment_ids.assign(ids.begin(), ids.end());
      p.fragment_mzs.assign(fm.begin(), fm.end());
      p.fragment_intensities.assign(fi.begin(), fi.end());
      rows.push_back(std::move(p));
    }
  }

  // 5. The measured analytes: library precursors with the library row's
  // isotopes, the rest with an averagine envelope; every peak as measured.
  std::vector<MeasuredAnalyte> analytes;
  // Goes through all spectra, not just the candidates, so analyte k belongs to spectrum k and its
  // iRT sits behind the sample and the background.
  for (std::size_t k = 0; k < measured.size(); ++k) {
    Measured& m = measured[k];
    const MeasuredSpectrum& s = spectra[m.spectrum];
    MeasuredAnalyte a;
    a.charge = s.charge;
    a.irt = irts[first_planted + background_rows.size() + k];
    a.peak_mzs = s.mzs;
    a.peak_intensities = s.intensities;
    if (m.row >= 0) {
      const auto i = static_cast<std::size_t>(m.row);
      a.label = m.modified_sequence;
      // The library's m/z is used here instead of the measured one; the spectra table reports the
      // difference between them.
      a.precursor_mz = mzs[i];
      const auto im = iso_mzs.row(i), ii = iso_ints.row(i);
      a.isotope_mzs.assign(im.begin(), im.end());
      a.isotope_intensities.assign(ii.begin(), ii.end());
      m.use = Use::kLibrary;
    } else {
      // Named by its spectrum id, as there may be no library sequence for it.
      a.label = s.spec_id;
      a.precursor_mz = s.precursor_mz;
      averagine_envelope(s.precursor_mz, s.charge, lib.n_isotopes, a.isotope_mzs, a.isotope_intensities);
      m.use = Use::kSignal;
    }
    m.analyte = analytes.size();
    analytes.push_back(std::move(a));
  }

  // 6. The run.
  PlantedRunSpec spec;
  spec.n_cycles = o.n_cycles;
  spec.n_windows = o.n_windows;
  spec.first_window_mz = lo_mz;
  // Equal windows that together cover the precursor range: 400 to 1000 in 60 windows would be 10
  // m/z each.
  spec.window_width = (hi_mz - lo_mz) / static_cast<double>(o.n_windows);
  spec.cycle_time = o.cycle_time;
  // The MS1 scans reach past the windows on both sides; heavier isotopes of a precursor just below
  // hi_mz lie above it and would otherwise be cut off.
  spec.ms1_scan_lower = lo_mz - 20.0;
  spec.ms1_scan_upper = hi_mz + 20.0;
  spec.ms2_scan_lower = lib.fragment_mz_range.first - 50.0;
  spec.ms2_scan_upper = lib.fragment_mz_range.second;
  // rows holds just the precursors chosen for planting, and the truth table marks each of them as
  // background.
  spec.planted_fraction = 1.0;
  spec.max_fragments = 12;
  spec.min_fragment_intensity = 0.05;
  spec.fwhm_rt = o.fwhm_rt;
  spec.irt_range = irt_range;
  spec.seed = o.seed;
  // Applied after the fields above, so a value it changes wins over the one set here.
  spec = realistic_spec(std::move(spec));
  const PlantedRun planted = make_planted_run(rows, spec, analytes);
  const fs::path run = o.folder / kMeasuredRunName;
  write_planted_mzml(run, planted);
  summary.n_interferers = planted.n_interferers;
  for (const auto& map : planted.run.maps)
    if (map.level == 2) summary.n_ms2_spectra += map.rts.size();
  // Whether a spectrum lies in the windows is known only once the run is made. Those outside lose
  // their use here, before the counts and before measured_of is filled.
  for (auto& m : measured) {
    if (!planted.measured[m.analyte].in_windows) m.use = Use::kNone;
    if (m.use == Use::kLibrary) ++summary.n_measured_library;
    if (m.use == Use::kSignal) ++summary.n_measured_signal;
  }
  // The share reached, which can differ from the one asked for; max keeps an empty library from
  // dividing by zero.
  summary.present_share =
      static_cast<double>(summary.n_measured_library + summary.n_background) / static_cast<double>(std::max<std::size_t>(1, n_rows));

  // 7. The truth.
  std::vector<std::int64_t> background_of(n_rows, -1), measured_of(n_rows, -1);
  for (std::size_t k = 0; k < background_rows.size(); ++k) background_of[static_cast<std::size_t>(background_rows[k])] = static_cast<std::int64_t>(k);
  for (std::size_t k = 0; k < measured.size(); ++k)
    if (measured[k].use == Use::kLibrary) measured_of[static_cast<std::size_t>(measured[k].row)] = static_cast<std::int64_t>(k);
  {
    const fs::path path = o.folder / kMeasuredTruthName;
    std::ofstream out(path, std::ios::binary);
    out << "modified_sequence\tprecursor_charge\tprecursor_mz\tproteins\tplanted\twindow\tirt\trt\tapex_rt\theight\t"
           "n_peaks\tfragment_r\tspec_id\n";
    std::string line;
    for (std::size_t r = 0; r < n_rows; ++r) {
      const auto accs = accessions.row(r);
      line = fmt::format("{}\t{}\t{:.6f}\t{}\t", seqs[r], charges[r], mzs[r], joined(accs, ';'));
      if (measured_of[r] >= 0) {
        const Measured& m = measured[static_cast<std::size_t>(measured_of[r])];
        const PlantedAnalyte& a = planted.measured[m.analyte];
        line += fmt::format("measured\t{}\t{:.4f}\t{:.3f}\t{:.3f}\t{:.1f}\t{}\t\t{}\n", a.window, analytes[m.analyte].irt,
                            a.rt, a.apex_rt, a.height, a.n_peaks_planted, spectra[m.spectrum].spec_id);
      } else if (background_of[r] >= 0) {
        const auto k = static_cast<std::size_t>(background_of[r]);
        const PlantedPrecursor& p = planted.truth[k];
        line += fmt::format("background\t{}\t{:.4f}\t{:.3f}\t{:.3f}\t{:.1f}\t{}\t{:.3f}\t\n", p.window, rows[k].irt, p.rt,
                            p.apex_rt, p.height, p.n_fragments_planted, p.fragment_r);
      } else {
        // Tabs alone, so that an absent target still has the header's columns.
        line += "no\t\t\t\t\t\t\t\t\n";
      }
      out << line;
    }
    if (!out.flush()) throw OSError("cannot write " + path.string());
  }
  {
    // A planted precursor is entered under each protein that contains it, so the counts of this
    // table can add up to more than were planted.
    std::map<std::string, std::vector<std::string>> planted_of;
    std::map<std::string, std::pair<std::size_t, std::size_t>> counts;
    for (std::size_t r = 0; r < n_rows; ++r) {
      if (measured_of[r] < 0 && background_of[r] < 0) continue;
      for (const auto& a : accessions.row(r)) {
        planted_of[a].push_back(fmt::format("{}/{}", seqs[r], charges[r]));
        (measured_of[r] >= 0 ? counts[a].first : counts[a].second) += 1;
      }
    }
    const fs::path path = o.folder / kMeasuredProteinTruthName;
    std::ofstream out(path, std::ios::binary);
    out << "accession\tkind\tn_measured\tn_background\tplanted\n";
    for (const auto& p : proteins) {
      // Indexing the map creates an entry with zeros for a protein without planted precursors, so
      // it is still listed, with an empty last column.
      const auto c = counts[p.accession];
      out << fmt::format("{}\t{}\t{}\t{}\t{}\n", p.accession, p.measured ? "measured" : "filler", c.first, c.second,
                         joined(planted_of[p.accession], ','));
    }
    if (!out.flush()) throw OSError("cannot write " + path.string());
  }
  {
    const fs::path path = o.folder / kMeasuredSpectraTruthName;
    std::ofstream out(path, std::ios::binary);
    out << "spec_id\tpeptide\tmodifications\tcharge\tpepmass\tuse\treason\tmodified_sequence\tlibrary_mz\t"
           "mz_error_ppm\tprotein\twindow\tirt\tapex_rt\theight\tn_peaks\n";
    for (const auto& m : measured) {
      const MeasuredSpectrum& s = spectra[m.spectrum];
      const PlantedAnalyte& a = planted.measured[m.analyte];
      const char* use = m.use == Use::kLibrary ? "library" : m.use == Use::kSignal ? "signal" : "none";
      std::string library_mz, error, protein;
      if (m.row >= 0) {
        const double mz = mzs[static_cast<std::size_t>(m.row)];
        library_mz = fmt::format("{:.6f}", mz);
        // Positive when the measured m/z is the higher one: 500.005 against a library value of
        // 500.000 gives 10.00 ppm.
        error = fmt::format("{:.2f}", (s.precursor_mz - mz) / mz * 1e6);
      }
      // Given for candidates even when the library lacks the precursor, since their peptide is in
      // the FASTA all the same.
      if (m.candidate) protein = planted_proteins[m.protein].accession;
      out << fmt::format("{}\t{}\t{}\t{}\t{:.6f}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{:.4f}\t{:.3f}\t{:.1f}\t{}\n", s.spec_id,
                         s.peptide, modifications_text(s), s.charge, s.precursor_mz, use, m.reason, m.modified_sequence,
                         library_mz, error, protein, a.window, analytes[m.analyte].irt, a.apex_rt, a.height,
                         a.n_peaks_planted);
    }
    if (!out.flush()) throw OSError("cannot write " + path.string());
  }

  // 8. The settings, and the library batches when they are kept.
  std::optional<int> batch_size;
  if (o.batches > 0) {
    // Rounded up so that the batches suffice for all modified peptides. The count can come out
    // below the one asked for: 10 peptides in 6 batches give a size of 2, hence 5 batches.
    batch_size = static_cast<int>((targets.n_modified + static_cast<std::size_t>(o.batches) - 1) /
                                  static_cast<std::size_t>(o.batches));
    settings.library.batch_size = std::max(1, *batch_size);
  }
  const auto n_modified = static_cast<std::int64_t>(targets.n_modified);
  summary.n_batches = (n_modified + settings.library.batch_size - 1) / settings.library.batch_size;
  write_settings(o.folder / kMeasuredSettingsName, run, fasta, o.folder / "output", settings, batch_size, o.relative);
  if (o.keep_library) {
    // Cleared first, so that batch files of an earlier run with more batches do not stay among the
    // new ones.
    const fs::path folder = o.folder / "library";
    fs::remove_all(folder);
    // Reads the base library in the scratch folder, so the batches have to be drawn before this
    // function returns and the folder is removed. The loop ends when next() has no further file.
    auto batches = spectral_library::generate_library_batches(targets.base, summary.n_batches, folder, settings);
    while (auto file = batches.next()) summary.library_files.push_back(*file);
  }
  return summary;
}

}  // namespace karvost::testing
