#include "spectral_library/mbr_library.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "foundation/atomic_file.h"
#include "foundation/duckdb.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "spectral_library/candidate_table.h"
#include "spectral_library/decoy_table.h"
#include "spectral_library/precursor_table.h"

namespace karvost::spectral_library {

namespace fs = std::filesystem;
using foundation::Column;
using foundation::DType;
using foundation::Table;

namespace {

// Any numeric column as doubles / integers (missing values as NaN / 0).
std::vector<double> as_double(const Column& c) {
  std::vector<double> out(c.size());
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::vector<std::string>> || std::is_same_v<V, foundation::DictText>) {
          throw TypeError("Expected a numeric column, got text");
        } else if constexpr (requires { v.offsets; }) {
          throw TypeError("Expected a numeric column, got a list");
        } else {
          for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<double>(v[i]);
        }
      },
      c.data());
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!c.is_valid(i)) out[i] = std::nan("");
  return out;
}

std::vector<std::int64_t> as_int64(const Column& c) {
  const auto d = as_double(c);
  std::vector<std::int64_t> out(d.size());
  for (std::size_t i = 0; i < d.size(); ++i) out[i] = std::isnan(d[i]) ? 0 : static_cast<std::int64_t>(d[i]);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The PSM rows at or below the FDR threshold that are targets.
Table passing_targets(const Table& psms, double fdr) {
  const auto q = as_double(psms.column("qval"));
  const auto decoy = as_int64(psms.column("decoy"));
  std::vector<std::uint8_t> keep(psms.num_rows());
  for (std::size_t i = 0; i < keep.size(); ++i) keep[i] = (q[i] <= fdr && decoy[i] == 0) ? 1 : 0;
  return psms.filter(keep);
}

// The elution-group column of the PSM rows.
std::string group_column(const Table& psms) {
  return psms.has_column("elution_group_index") ? "elution_group_index" : "original_index";
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// The library's peptides and modified peptides as they are, and the
// candidates of the identified elution groups with their observed
// retention times, copied inside the database: the candidates' fragment
// lists never pass through this process.
void from_store(const Table& psms, const fs::path& output_path, const LibraryStore& store) {
  const std::string key = group_column(psms);
  const Table rt = get_rt_map(psms, {key});
  Table observed;
  observed.add_column("original_index", as_int64(rt.column(key)));
  {
    const auto irts = rt.values<double>("irt");
    observed.add_column("irt", std::vector<double>(irts.begin(), irts.end()));
  }
  const Table source_columns = store.fetch_df("SELECT * FROM candidate LIMIT 0");
  const bool with_ccs = source_columns.has_column("ccs") && source_columns.has_column("mobility");

  const LibraryStore out(output_path);
  out.create_peptide_table(true);
  out.create_modified_peptide_table(true);
  out.create_candidate_table(true, with_ccs);
  auto con = out.connection();
  in_transaction_with_attached(con, fs::absolute(store.db_path()), "mbr_source", [&] {
    foundation::write_table(con, "mbr_observed_irt", observed, true, /*temporary=*/true);
    con.execute_script(fmt::format(
        "INSERT INTO peptide SELECT sequence, peptide_index, digest_type, protein_accession, position, "
        "protein_n_term, protein_c_term, monoisotopic_mass, n_missed_cleavages FROM mbr_source.peptide; "
        "INSERT INTO modified_peptide SELECT modified_sequence, monoisotopic_mass, n_aas, n_mods, peptide_indices, "
        "n_missed_cleavages FROM mbr_source.modified_peptide; "
        "INSERT INTO candidate SELECT c.candidate_index, c.modified_sequence, c.precursor_charge, c.decoy, o.irt, "
        "c.n_aas, c.n_mods, c.precursor_mz, c.isotope_ints, c.fragment_ids, c.fragment_mzs, c.fragment_ints, "
        "c.original_index{} FROM mbr_source.candidate c JOIN mbr_observed_irt o ON c.original_index = "
        "o.original_index ORDER BY c.candidate_index; "
        "DROP TABLE mbr_observed_irt;",
        with_ccs ? ", c.ccs, c.mobility" : ""));
  });
  log::info("MBR library created with {} modified peptides, {} candidates", out.get_count("modified_peptide"),
            out.get_count("candidate"));
}

// The builds for the identified peptides read in chunks of 4 x 2048 rows,
// as a batch library's builds do, and predict on a GPU when there is one.
constexpr int kChunkFactor = 4;
constexpr const char* kPredictorDevice = "auto";

// The base library's rows of the identified modified sequences and of the
// peptides they come from.
struct IdentifiedRows {
  Table modified_peptides;
  Table peptides;
};

IdentifiedRows identified_rows(const fs::path& base_path, const std::set<std::string>& identified) {
  const LibraryStore base(base_path, /*read_only=*/true);
  IdentifiedRows rows;
  rows.modified_peptides = base.get_modified_peptide_df();
  {
    const auto ms = rows.modified_peptides.values<std::string>("modified_sequence");
    std::vector<std::uint8_t> keep(rows.modified_peptides.num_rows());
    for (std::size_t i = 0; i < keep.size(); ++i) keep[i] = identified.count(ms[i]) ? 1 : 0;
    rows.modified_peptides = rows.modified_peptides.filter(keep);
  }
  if (rows.modified_peptides.empty()) throw ValueError("No identified peptides found in base library");
  std::set<std::int64_t> used;
  {
    const auto& lists = rows.modified_peptides.list<std::int64_t>("peptide_indices");
    for (std::size_t i = 0; i < rows.modified_peptides.num_rows(); ++i)
      for (auto v : lists.row(i)) used.insert(v);
  }
  rows.peptides = base.fetch_df("SELECT * FROM peptide");
  {
    const auto idx = as_int64(rows.peptides.column("peptide_index"));
    std::vector<std::uint8_t> keep(rows.peptides.num_rows());
    for (std::size_t i = 0; i < keep.size(); ++i) keep[i] = used.count(idx[i]) ? 1 : 0;
    rows.peptides = rows.peptides.filter(keep);
  }
  return rows;
}

// The generated forms keep their own columns, so the tables are made from
// the rows' own types; digest_type reads back as text.
void write_identified_rows(const LibraryStore& out, const IdentifiedRows& rows) {
  auto con = out.connection();
  con.execute_script("DROP TABLE IF EXISTS peptide; DROP TABLE IF EXISTS modified_peptide;");
  foundation::write_table(con, "peptide", rows.peptides);
  foundation::write_table(con, "modified_peptide", rows.modified_peptides);
}

PrecursorTableOptions precursor_options(const foundation::Library& lib, int threads) {
  PrecursorTableOptions popts;
  popts.ingest.charge_range = lib.precursor_charge_range;
  popts.ingest.n_isotopes = lib.n_isotopes;
  popts.ingest.precursor_mz_range = lib.precursor_mz_range;
  popts.ingest.fragment_mz_range = lib.fragment_mz_range;
  popts.ingest.chunk_factor = kChunkFactor;
  popts.ingest.ms2_batch_size = lib.predict_batch_size.ms2;
  popts.ingest.rt_batch_size = lib.predict_batch_size.rt_ccs;
  popts.ingest.nce = lib.nce;
  popts.instrument = lib.instrument;
  popts.ms2_model_type = lib.ms2_model_type;
  popts.rt_model_type = lib.rt_model_type;
  popts.ccs_model_type = lib.ccs_model_type;
  popts.device = kPredictorDevice;
  popts.overwrite = true;
  popts.n_threads = threads;
  return popts;
}

DecoyTableOptions decoy_options(const foundation::Library& lib, int threads) {
  DecoyTableOptions dopts;
  dopts.decoy_type = lib.decoy_type;
  dopts.chunk_factor = kChunkFactor;
  dopts.overwrite = true;
  dopts.with_ccs = lib.ccs_model_type.has_value();
  dopts.reverse.ms2_model_type = lib.ms2_model_type;
  dopts.reverse.batch_size = lib.predict_batch_size.ms2;
  dopts.reverse.nce = lib.nce;
  dopts.reverse.instrument = lib.instrument;
  dopts.reverse.fix_c_term = true;
  dopts.reverse.device = kPredictorDevice;
  dopts.n_threads = threads;
  return dopts;
}

// The observed irt of every candidate that keeps one (columns
// candidate_index, irt): targets by their own (sequence, charge), decoys by
// their target's elution group, whatever their own sequence is.
Table observed_candidate_irts(const LibraryStore& out, const Table& rt) {
  const Table cand = out.fetch_df("SELECT candidate_index, modified_sequence, precursor_charge, decoy, original_index "
                                  "FROM candidate");
  std::map<std::pair<std::string, std::int64_t>, double> observed;
  {
    const auto s = rt.values<std::string>("modified_sequence");
    const auto z = as_int64(rt.column("charge"));
    const auto v = rt.values<double>("irt");
    for (std::size_t i = 0; i < s.size(); ++i) observed.emplace(std::pair{s[i], z[i]}, v[i]);
  }
  const auto cs = cand.values<std::string>("modified_sequence");
  const auto cz = as_int64(cand.column("precursor_charge"));
  const auto cd = as_int64(cand.column("decoy"));
  const auto co = as_int64(cand.column("original_index"));
  const auto ci = as_int64(cand.column("candidate_index"));
  std::unordered_map<std::int64_t, double> group_irt;
  for (std::size_t i = 0; i < cand.num_rows(); ++i) {
    if (cd[i] != 0) continue;
    const auto it = observed.find({cs[i], cz[i]});
    if (it != observed.end()) group_irt.emplace(co[i], it->second);
  }
  std::vector<std::int64_t> keep_index;
  std::vector<double> keep_irt;
  for (std::size_t i = 0; i < cand.num_rows(); ++i) {
    const auto it = group_irt.find(co[i]);
    if (it == group_irt.end()) continue;
    keep_index.push_back(ci[i]);
    keep_irt.push_back(it->second);
  }
  Table obs;
  obs.add_column("candidate_index", std::move(keep_index));
  obs.add_column("irt", std::move(keep_irt));
  return obs;
}

// Replaces `candidate` by the candidates with an observed irt: the
// predicted one kept as irt_original where irt stood, the observed one as
// the last column irt.
void keep_observed_candidates(const LibraryStore& out, const Table& observed) {
  const Table schema = out.fetch_df("SELECT * FROM candidate LIMIT 0");
  std::string select;
  for (const auto& name : schema.column_names()) {
    select += select.empty() ? "" : ", ";
    select += name == "irt" ? "c.irt AS irt_original" : "c." + foundation::quote_identifier(name);
  }
  auto con = out.connection();
  con.execute_script("DROP TABLE IF EXISTS mbr_observed_irt");
  foundation::write_table(con, "mbr_observed_irt", observed);
  con.execute_script(fmt::format(
      "BEGIN TRANSACTION; CREATE TABLE mbr_candidate AS SELECT {}, o.irt AS irt FROM candidate c "
      "JOIN mbr_observed_irt o ON c.candidate_index = o.candidate_index ORDER BY c.candidate_index; "
      "DROP TABLE candidate; ALTER TABLE mbr_candidate RENAME TO candidate; DROP TABLE mbr_observed_irt; COMMIT;",
      select));
}

// Precursors, decoys and candidates built again for the identified modified
// sequences only, with the observed retention times.
void from_base_library(const Table& psms, const fs::path& output_path, const foundation::DIAWorkflowSettings& settings,
                       const fs::path& base_path) {
  const auto seqs = psms.values<std::string>("modified_sequence");
  const std::set<std::string> identified(seqs.begin(), seqs.end());
  log::info("Building MBR library from base library for {} identified peptides", identified.size());
  const Table rt = get_rt_map(psms, {"modified_sequence", "charge"});
  const IdentifiedRows rows = identified_rows(base_path, identified);

  const LibraryStore out(output_path);
  write_identified_rows(out, rows);
  const auto& lib = settings.library;
  // As many predictors as the analysis has threads: a run's identified
  // peptides can be tens of thousands, predicted again with their decoys.
  const int threads = settings.general.n_threads.value_or(tbb::this_task_arena::max_concurrency());
  log::info("Generating precursor predictions for MBR library");
  build_precursor_table(out, precursor_options(lib, threads));
  log::info("Generating decoys for MBR library");
  build_decoy_table(out, decoy_options(lib, threads));
  log::info("Building candidate table for MBR library");
  build_candidate_table(out, true, lib.ccs_model_type.has_value());

  log::info("Updating RT values with observed medians");
  keep_observed_candidates(out, observed_candidate_irts(out, rt));
  log::info("MBR library created with {} modified peptides, {} candidates", rows.modified_peptides.num_rows(),
            out.get_count("candidate"));
}

}  // namespace

Table get_rt_map(const Table& psms, const std::vector<std::string>& identifier_columns) {
  const Table keys = psms.select(identifier_columns);
  const auto grouping = foundation::group_rows(keys, identifier_columns);
  const auto rt = as_double(psms.column("rt_observed"));
  std::vector<std::int64_t> first;
  std::vector<double> irt;
  for (std::size_t g = 0; g < grouping.group_count(); ++g) {
    std::vector<double> values;
    for (auto k = grouping.offsets[g]; k < grouping.offsets[g + 1]; ++k) values.push_back(rt[grouping.rows[k]]);
    first.push_back(grouping.rows[grouping.offsets[g]]);
    irt.push_back(median(std::move(values)));
  }
  Table out = keys.take(first);
  out.add_column("irt", std::move(irt));
  return out;
}

void write_mbr_library(const Table& psms, const fs::path& output_path, const foundation::DIAWorkflowSettings& settings,
                       const LibraryStore* store, const std::optional<fs::path>& base_library_path,
                       foundation::StagedFiles* staged) {
  if ((store != nullptr) == base_library_path.has_value())
    throw ValueError("Exactly one of 'store' or 'base_library_path' must be provided");
  const fs::path input = store ? store->db_path() : *base_library_path;
  if (same_file(input, output_path))
    throw ValueError(fmt::format("The match-between-runs library {} cannot be written over its own input library",
                                 output_path.string()));
  const Table targets = passing_targets(psms, settings.fdr.fdr);
  // Built under a temporary name, checkpointed, and renamed over the
  // earlier library only when complete: a failure (a full disk) leaves the
  // earlier one whole, and never a library split between file and log.
  auto build = [&](const fs::path& tmp) {
    try {
      if (store)
        from_store(targets, tmp, *store);
      else
        from_base_library(targets, tmp, settings, *base_library_path);
    } catch (const foundation::DuckDBError& e) {
      // The database refused a write (a full disk): the library could not
      // be written, told by its final name.
      throw OSError(fmt::format("Failed to write '{}': {}", tmp.string(), e.what()));
    }
    foundation::checkpoint_database_file(tmp);
  };
  if (staged)
    staged->write(output_path, build);
  else
    foundation::replace_file(output_path, build);
}

}  // namespace karvost::spectral_library
