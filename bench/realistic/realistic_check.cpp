// karvost_bench_realistic_check: measures an analysis of a realistic
// planted run (karvost_make_measured_run) against its truth, at the report
// and at the search level.
//
//   karvost_bench_realistic_check --output run/output --truth run/truth.tsv
//       [--search kept/] [--fdr 0.01] [--tsv]
//
// Report level: the target precursors of <output>/precursors.csv. Search
// level: the target precursors of the per-batch search results kept while
// the analysis ran (--search: a folder of one run's precursors_batch<k>.parquet
// files, and the fragments_batch<k>.parquet beside them), decided over all
// of them as the aggregation decides (each batch alone where the searches
// kept only their passing rows), i.e. before the protein-group filter. For both: the precursors reported, the planted measured and
// background precursors among them (recall of each set), and the exact
// false share (reported targets that were not planted over reported
// targets), with how many of the false ones have the residues and charge
// of a planted precursor (its other modification states) and how many of
// those are its positional isomers (the same modifications, one
// elsewhere: a twin of the same mass and nearly the same fragments), and,
// at the report level, how many of the false ones match the fragment peaks
// of another peptide's planted measured spectrum, on peaks that are not that
// peptide's own ions or through them (count_in_measured_spectra).
// Then how many
// precursors the protein filter removed (targets passing the search minus
// targets reported). --tsv prints one header line
// and one line of figures.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "aggregation/run_q_values.h"
#include "foundation/duckdb.h"
#include "foundation/errors.h"
#include "foundation/init.h"
#include "foundation/table.h"
#include "foundation/utils.h"
#include "planted_run/entrapment.h"
#include "planted_run/measured_spectra.h"

namespace fs = std::filesystem;
using karvost::foundation::Column;
using karvost::foundation::DType;
using karvost::foundation::Table;

namespace {

using Precursor = std::pair<std::string, int>;

enum class Planted { kNo, kMeasured, kBackground };

std::string residues_key(const std::string& modified_sequence, int charge) {
  return fmt::format("{}/{}", karvost::testing::stripped_sequence(modified_sequence), charge);
}

struct Truth {
  std::map<Precursor, Planted> precursors;
  std::set<std::string> planted_isomers;   // isomer keys of the planted precursors
  std::set<std::string> planted_residues;  // their residues and charges
  std::size_t n_measured = 0, n_background = 0;
};

Truth read_truth(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw karvost::OSError("cannot read " + path.string());
  std::string line;
  std::getline(in, line);
  std::vector<std::string> names;
  {
    std::stringstream ss(line);
    std::string n;
    while (std::getline(ss, n, '\t')) names.push_back(n);
  }
  auto at = [&](const char* name) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    throw karvost::ValueError(fmt::format("{} has no column {}", path.string(), name));
  };
  const std::size_t c_seq = at("modified_sequence"), c_charge = at("precursor_charge"), c_planted = at("planted");
  Truth t;
  std::vector<std::string> f;
  while (std::getline(in, line)) {
    f.clear();
    std::stringstream ss(line);
    std::string v;
    while (std::getline(ss, v, '\t')) f.push_back(v);
    if (f.size() <= std::max({c_seq, c_charge, c_planted})) continue;
    const Planted p = f[c_planted] == "measured" ? Planted::kMeasured
                      : f[c_planted] == "background" ? Planted::kBackground
                                                     : Planted::kNo;
    t.precursors[{f[c_seq], std::stoi(f[c_charge])}] = p;
    if (p != Planted::kNo) {
      t.planted_isomers.insert(karvost::testing::isomer_key(f[c_seq], std::stoi(f[c_charge])));
      t.planted_residues.insert(residues_key(f[c_seq], std::stoi(f[c_charge])));
    }
    t.n_measured += p == Planted::kMeasured ? 1 : 0;
    t.n_background += p == Planted::kBackground ? 1 : 0;
  }
  return t;
}

double number_at(const Column& c, std::size_t i) {
  switch (c.dtype()) {
    case DType::Bool: return c.values<std::uint8_t>()[i];
    case DType::Int32: return c.values<std::int32_t>()[i];
    case DType::Int64: return static_cast<double>(c.values<std::int64_t>()[i]);
    case DType::UInt32: return c.values<std::uint32_t>()[i];
    case DType::Float32: return c.values<float>()[i];
    case DType::Float64: return c.values<double>()[i];
    default:
      throw karvost::ValueError(
          fmt::format("a column of type {} is not numeric", karvost::foundation::dtype_name(c.dtype())));
  }
}

const Column& one_of(const Table& t, std::initializer_list<const char*> names, const fs::path& file) {
  for (const char* n : names)
    if (t.has_column(n)) return t.column(n);
  std::string all;
  for (const auto& n : t.column_names()) all += (all.empty() ? "" : ", ") + n;
  throw karvost::ValueError(fmt::format("{} has none of the columns {} (it has {})", file.string(), *names.begin(), all));
}

// The distinct target precursors of a table (rows with qval <= fdr when
// fdr is given), and the number of decoy rows.
void collect(const Table& t, const fs::path& file, std::optional<double> fdr, std::set<Precursor>& targets,
             std::size_t& decoys) {
  const Column& seq = one_of(t, {"modified_sequence", "sequence"}, file);
  const Column& charge = one_of(t, {"precursor_charge", "charge"}, file);
  const Column& decoy = one_of(t, {"is_decoy", "decoy"}, file);
  const Column* q = fdr ? &one_of(t, {"qval", "precursor_qvalue"}, file) : nullptr;
  for (std::size_t i = 0; i < t.num_rows(); ++i) {
    if (q && !(q->is_valid(i) && number_at(*q, i) <= *fdr)) continue;
    if (number_at(decoy, i) != 0.0) {
      ++decoys;
      continue;
    }
    targets.insert({seq.text_at(i), static_cast<int>(std::lround(number_at(charge, i)))});
  }
}

struct Level {
  std::size_t reported = 0, measured = 0, background = 0, false_targets = 0, decoys = 0;
  // False targets with the residues and charge of a planted precursor
  // (other modifications or the same ones elsewhere), and among them the
  // positional isomers (the same modifications elsewhere).
  std::size_t false_variants = 0, false_isomers = 0;
  double false_share() const { return reported ? static_cast<double>(false_targets) / static_cast<double>(reported) : 0.0; }
};

Level measure(const std::set<Precursor>& targets, std::size_t decoys, const Truth& truth) {
  Level l;
  l.reported = targets.size();
  l.decoys = decoys;
  for (const auto& p : targets) {
    const auto it = truth.precursors.find(p);
    const Planted kind = it == truth.precursors.end() ? Planted::kNo : it->second;
    l.measured += kind == Planted::kMeasured ? 1 : 0;
    l.background += kind == Planted::kBackground ? 1 : 0;
    l.false_targets += kind == Planted::kNo ? 1 : 0;
    if (kind == Planted::kNo && truth.planted_residues.count(residues_key(p.first, p.second))) {
      ++l.false_variants;
      if (truth.planted_isomers.count(karvost::testing::isomer_key(p.first, p.second))) ++l.false_isomers;
    }
  }
  return l;
}

// Reads a tab-separated file with a header into rows of named fields.
std::vector<std::map<std::string, std::string>> read_tsv(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw karvost::OSError("cannot read " + path.string());
  std::vector<std::map<std::string, std::string>> rows;
  std::string line, v;
  std::vector<std::string> names;
  std::getline(in, line);
  for (std::stringstream ss(line); std::getline(ss, v, '\t');) names.push_back(v);
  while (std::getline(in, line)) {
    std::map<std::string, std::string> row;
    std::size_t k = 0;
    for (std::stringstream ss(line); k < names.size() && std::getline(ss, v, '\t'); ++k) row[names[k]] = v;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Of the reported false targets, those that match the fragment signal of
// another peptide's planted measured spectrum: at least 2, and at least
// half, of their matched fragments (fragments.csv) lie within 20 ppm of the
// peaks of a measured spectrum planted with its apex within 20 s of the
// target's retention time. Measured spectra are planted with every peak,
// and many are chimeric: they carry the fragments of peptides that were
// co-isolated when they were measured, without those peptides' MS1 signal.
// A library target of such a peptide then matches real fragment signal, and
// the truth counts it as false. Counted there only when the peaks are not
// the spectrum's own peptide's b and y ions; a target that matches the
// spectrum through those (a peptide of nearly the same mass and some of the
// same fragments, or one that shares only a y1 or a b2) is counted apart.
// None (no counts) without fragments.csv or truth_measured.tsv beside the
// truth.
struct InSpectra {
  std::size_t co_isolated = 0;  // on peaks that are not the planted peptide's own ions
  std::size_t own_ions = 0;     // the others: through the planted peptide's own ions
};

std::optional<InSpectra> count_in_measured_spectra(const Table& report, const fs::path& output,
                                                   const fs::path& truth_path, const Truth& truth,
                                                   karvost::foundation::Connection& con) {
  const fs::path fragments_csv = output / "fragments.csv";
  const fs::path measured_tsv = truth_path.parent_path() / "truth_measured.tsv";
  if (!fs::exists(fragments_csv) || !fs::exists(measured_tsv)) return std::nullopt;
  const auto folder = karvost::testing::measured_spectra_folder();
  struct Peaks {
    std::vector<double> all, others;  // every peak; those that are not the peptide's own ions
  };
  auto has_peak = [](const std::vector<double>& mzs, double mz) {
    const double tol = mz * 20e-6;
    const auto it = std::lower_bound(mzs.begin(), mzs.end(), mz - tol);
    return it != mzs.end() && *it <= mz + tol;
  };
  std::map<std::string, Peaks> peaks;
  for (auto& m : karvost::testing::read_measured_spectra(folder / "massivekb_a.mgf", folder / "massivekb_a.peprec")) {
    Peaks p;
    const std::vector<double> ions = karvost::testing::fragment_ions(m);
    for (double mz : m.mzs)
      if (!has_peak(ions, mz)) p.others.push_back(mz);
    p.all = std::move(m.mzs);
    peaks[m.spec_id] = std::move(p);
  }
  struct PlantedSpectrum {
    double apex = 0.0;
    const Peaks* peaks = nullptr;
  };
  std::vector<PlantedSpectrum> planted;
  for (const auto& row : read_tsv(measured_tsv)) {
    const auto apex = row.find("apex_rt");
    const auto id = row.find("spec_id");
    if (apex == row.end() || apex->second.empty() || id == row.end()) continue;
    const auto it = peaks.find(id->second);
    if (it != peaks.end()) planted.push_back({std::stod(apex->second), &it->second});
  }
  const Table fragments = con.execute("SELECT precursor_index, fragment_mz FROM read_csv(?, header = true)",
                                      {fs::absolute(fragments_csv).string()})
                              .to_table();
  std::map<std::int64_t, std::vector<double>> matched;
  for (std::size_t i = 0; i < fragments.num_rows(); ++i)
    matched[std::llround(number_at(fragments.column("precursor_index"), i))].push_back(
        number_at(fragments.column("fragment_mz"), i));
  const fs::path csv = output / "precursors.csv";
  const Column& seq = one_of(report, {"modified_sequence"}, csv);
  const Column& charge = one_of(report, {"precursor_charge"}, csv);
  const Column& decoy = one_of(report, {"is_decoy"}, csv);
  const Column& rt = one_of(report, {"rt"}, csv);
  const Column& index = one_of(report, {"precursor_index"}, csv);
  InSpectra n;
  for (std::size_t i = 0; i < report.num_rows(); ++i) {
    if (number_at(decoy, i) != 0.0) continue;
    const auto it = truth.precursors.find({seq.text_at(i), static_cast<int>(std::lround(number_at(charge, i)))});
    if (it != truth.precursors.end() && it->second != Planted::kNo) continue;
    const auto& mzs = matched[std::llround(number_at(index, i))];
    std::size_t best_other = 0, best_any = 0;
    for (const auto& p : planted) {
      if (std::abs(p.apex - number_at(rt, i)) > 20.0) continue;
      std::size_t other = 0, any = 0;
      for (double mz : mzs) {
        other += has_peak(p.peaks->others, mz) ? 1 : 0;
        any += has_peak(p.peaks->all, mz) ? 1 : 0;
      }
      best_other = std::max(best_other, other);
      best_any = std::max(best_any, any);
    }
    auto enough = [&](std::size_t hits) { return hits >= 2 && 2 * hits >= mzs.size(); };
    if (enough(best_other)) ++n.co_isolated;
    else if (enough(best_any)) ++n.own_ions;
  }
  return n;
}

double share(std::size_t a, std::size_t b) { return b ? static_cast<double>(a) / static_cast<double>(b) : 0.0; }

// A recall as a TSV field: empty for an empty set.
std::string recall_field(std::size_t found, std::size_t total) {
  return total ? fmt::format("{:.4f}", share(found, total)) : std::string();
}

// A recall for people: "(47.1%)", "(-)" for an empty set.
std::string recall_text(std::size_t found, std::size_t total) {
  return total ? fmt::format("({:.1f}%)", 100.0 * share(found, total)) : std::string("(-)");
}

}  // namespace

int main(int argc, char** argv) {
  karvost::foundation::initialize();
  CLI::App app{"Measures an analysis of a realistic planted run against its truth, at the report and the search "
               "level.",
               "karvost_bench_realistic_check"};
  fs::path output, truth_path, search;
  double fdr = 0.01;
  bool tsv = false;
  app.add_option("--output", output, "The analysis's output folder (holding precursors.csv)")->required();
  app.add_option("--truth", truth_path, "truth.tsv of the run")->required();
  app.add_option("--search", search, "Folder of the kept precursors_batch<k>.parquet files");
  app.add_option("--fdr", fdr, "q-value cut of the search-level rows");
  app.add_flag("--tsv", tsv, "One header line and one line of figures");
  CLI11_PARSE(app, argc, argv);
  try {
    const Truth truth = read_truth(truth_path);
    const fs::path csv = output / "precursors.csv";
    if (!fs::exists(csv)) throw karvost::FileNotFoundError("No such file: " + csv.string());
    auto db = karvost::foundation::Database::in_memory({.threads = 1});
    karvost::foundation::Connection con(db);
    const Table report = con.execute("SELECT * FROM read_csv(?, header = true)", {fs::absolute(csv).string()}).to_table();
    std::set<Precursor> reported_targets;
    std::size_t reported_decoys = 0;
    collect(report, csv, std::nullopt, reported_targets, reported_decoys);
    const Level rep = measure(reported_targets, reported_decoys, truth);
    const auto in_spectra = count_in_measured_spectra(report, output, truth_path, truth, con);
    const std::string in_spectra_field =
        in_spectra ? fmt::format("{}\t{}", in_spectra->co_isolated, in_spectra->own_ions) : std::string("\t");

    std::optional<Level> srch;
    std::size_t n_files = 0;
    if (!search.empty()) {
      std::set<Precursor> targets;
      std::size_t decoys = 0;
      std::vector<Table> batches;
      std::vector<fs::path> precursor_files, fragment_files;
      bool beyond_fdr = false;
      for (const auto& entry : fs::directory_iterator(search)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("precursors_batch", 0) != 0 || entry.path().extension() != ".parquet") continue;
        Table t = karvost::foundation::read_parquet(entry.path());
        const Column& q = one_of(t, {"qval"}, entry.path());
        for (std::size_t i = 0; i < t.num_rows() && !beyond_fdr; ++i) beyond_fdr = q.is_valid(i) && number_at(q, i) > fdr;
        batches.push_back(std::move(t));
        precursor_files.push_back(entry.path());
        const fs::path fragments = search / ("fragments" + name.substr(std::string("precursors").size()));
        if (fs::exists(fragments)) fragment_files.push_back(fragments);
        ++n_files;
      }
      if (n_files == 0) throw karvost::FileNotFoundError("no precursors_batch*.parquet in " + search.string());
      // Searches that keep rows beyond the FDR leave the decision to the
      // aggregation, over all of the run's batches (the competition across
      // batches where the fragment files were kept beside them, then the
      // run's q-values); searches that kept only their passing rows decided
      // per batch.
      if (beyond_fdr) {
        namespace agg = karvost::aggregation;
        if (fragment_files.size() != precursor_files.size()) fragment_files.clear();
        const agg::RunTableSource passing = agg::passing_precursor_source(
            agg::parquet_source({precursor_files}), agg::parquet_source({fragment_files}), {fdr, false, true});
        collect(passing.load(0), search, std::nullopt, targets, decoys);
      } else {
        for (const auto& t : batches) collect(t, search, fdr, targets, decoys);
      }
      srch = measure(targets, decoys, truth);
    }
    if (tsv) {
      fmt::print("reported\tmeasured_recall\tbackground_recall\tfalse\tfalse_share\tfalse_variants\tfalse_isomers\t"
                 "search_reported\tsearch_measured_recall\tsearch_background_recall\tsearch_false\t"
                 "search_false_share\tsearch_false_variants\tsearch_false_isomers\tsearch_decoys\t"
                 "removed_by_protein_filter\tfalse_in_measured_spectra\tfalse_on_measured_own_ions\n");
      fmt::print("{}\t{}\t{}\t{}\t{:.4f}\t{}\t{}", rep.reported, recall_field(rep.measured, truth.n_measured),
                 recall_field(rep.background, truth.n_background), rep.false_targets, rep.false_share(),
                 rep.false_variants, rep.false_isomers);
      if (srch)
        fmt::print("\t{}\t{}\t{}\t{}\t{:.4f}\t{}\t{}\t{}\t{}\t{}\n", srch->reported,
                   recall_field(srch->measured, truth.n_measured), recall_field(srch->background, truth.n_background),
                   srch->false_targets, srch->false_share(), srch->false_variants, srch->false_isomers, srch->decoys,
                   static_cast<long long>(srch->reported) - static_cast<long long>(rep.reported), in_spectra_field);
      else
        fmt::print("\t\t\t\t\t\t\t\t\t\t{}\n", in_spectra_field);
      return 0;
    }
    auto print = [&](const char* label, const Level& l) {
      fmt::print("{}: {} target precursors ({} decoys); measured {} / {} {}, background {} / {} {}; "
                 "not planted {} / {} = {:.2f}% ({} with the residues and charge of a planted one, {} of them "
                 "positional isomers)\n",
                 label, l.reported, l.decoys, l.measured, truth.n_measured, recall_text(l.measured, truth.n_measured),
                 l.background, truth.n_background, recall_text(l.background, truth.n_background), l.false_targets,
                 l.reported, 100.0 * l.false_share(), l.false_variants, l.false_isomers);
    };
    print("reported", rep);
    if (in_spectra)
      fmt::print("  of the {} not planted, {} match fragment peaks of another peptide's planted measured spectrum "
                 "eluting with them that are not that peptide's own ions (measured spectra carry co-isolated "
                 "peptides' fragments), {} more match it through that peptide's own fragment ions\n",
                 rep.false_targets, in_spectra->co_isolated, in_spectra->own_ions);
    if (srch) {
      print(fmt::format("search (q <= {}, {} batch file(s))", fdr, n_files).c_str(), *srch);
      fmt::print("removed by the protein filter: {} target precursors\n",
                 static_cast<long long>(srch->reported) - static_cast<long long>(rep.reported));
    }
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "karvost_bench_realistic_check: {}\n", e.what());
    return 1;
  }
}
