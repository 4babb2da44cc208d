/*
 * Builds shuffled entrapment sequences for proteins and measures how many of them a search wrongly
 * reports. The shuffling cuts a protein after K and R and permutes the residues inside each
 * stretch, so the copies keep the cleavage sites and the composition of the source. For the check,
 * read_entrapment_truth loads the truth tables and the ratios of entrapment to original entries,
 * and check_entrapment then sorts the reported targets and protein groups by that truth.
 * FdpEstimate turns the counts and the ratio into false discovery proportions, which
 * format_entrapment_check prints beside the recall.
 */
#include "planted_run/entrapment.h"

#include <algorithm>
#include <fstream>
#include <unordered_map>

#include <fmt/format.h>

#include "foundation/errors.h"

namespace karvost::testing {

namespace {

// The residue that follows is not looked at, so a P after K or R does not join two stretches here;
// shuffle_stretch deals with a leading P itself.
bool cleaves_after(char c) { return c == 'K' || c == 'R'; }

// One shuffle of a stretch: all but its last residue (and, for the first
// stretch, its first) are permuted; a P at the start, where it would block
// the cleavage after the previous stretch, is swapped with the first
// residue that is not a P.
std::string shuffle_stretch(const std::string& stretch, bool first_of_protein, foundation::Rng& rng) {
  std::string out = stretch;
  const std::size_t begin = first_of_protein ? 1 : 0;
  // A closing K or R stays in place so that the cleavage site survives: for PEPTIDEK the first 7
  // residues may move. A stretch at the end of a protein without K or R is permuted to its last
  // residue.
  const std::size_t end = !stretch.empty() && cleaves_after(stretch.back()) ? stretch.size() - 1 : stretch.size();
  // With fewer than two movable residues there is nothing to permute: AK comes back as it is, and
  // so does MAK at the start of a protein, where the M is held too.
  if (end <= begin + 1) return out;
  std::span<char> middle(out.data() + begin, end - begin);
  rng.shuffle(middle);
  if (!first_of_protein && out[0] == 'P') {
    // The search stops before the fixed last residue, so the K or R is not pulled to the front. A
    // stretch whose movable residues are all P stays as it is.
    for (std::size_t i = 1; i < end; ++i)
      if (out[i] != 'P') {
        std::swap(out[0], out[i]);
        break;
      }
  }
  return out;
}

// Inside quotes a comma is text and a doubled quote stands for one quote: a,"b,""c""" gives a and
// b,"c". The function sees a single line, so a quoted field cannot run over a line break.
std::vector<std::string> split_csv_line(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.push_back(std::move(field));
      field.clear();
    } else if (c != '\r') {
      field.push_back(c);
    }
  }
  // The last field has no comma after it and is added here, so an empty line gives one empty field
  // rather than none.
  out.push_back(std::move(field));
  return out;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The loop runs one step past the text so that the end closes the last field like a separator.
  // Empty fields are kept: "a;;b" gives three fields and an empty text gives one.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (!out.empty() && !out.back().empty() && out.back().back() == '\r') out.back().pop_back();
  return out;
}

// A delimited text table: its header's column positions, then its rows.
struct TextTable {
  std::unordered_map<std::string, std::size_t> columns;
  std::vector<std::vector<std::string>> rows;

  std::size_t at(const std::string& name, const std::filesystem::path& path) const {
    auto it = columns.find(name);
    if (it == columns.end()) throw ValueError(fmt::format("{} lacks the column '{}'", path.string(), name));
    return it->second;
  }
};

TextTable read_text_table(const std::filesystem::path& path, char sep) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError(fmt::format("cannot read {}", path.string()));
  TextTable t;
  std::string line;
  if (!std::getline(in, line)) throw ValueError(fmt::format("{} is empty", path.string()));
  const auto header = sep == ',' ? split_csv_line(line) : split(line, sep);
  // emplace keeps the first position when a column name occurs twice.
  for (std::size_t i = 0; i < header.size(); ++i) t.columns.emplace(header[i], i);
  while (std::getline(in, line)) {
    if (line.empty() || line == "\r") continue;
    auto fields = sep == ',' ? split_csv_line(line) : split(line, sep);
    // Refusing short rows here lets callers index a row with any position from at() without a
    // check of their own. Surplus fields are accepted and ignored.
    if (fields.size() < header.size())
      throw ValueError(fmt::format("{}: a row has {} fields where the header has {}", path.string(), fields.size(),
                                   header.size()));
    t.rows.push_back(std::move(fields));
  }
  return t;
}

// The match is exact, so other spellings such as TRUE count as false.
bool truthy(const std::string& v) { return v == "true" || v == "True" || v == "1"; }

double share(std::size_t part, std::size_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

// Joined together, the stretches give the sequence back: MAKRPE becomes MAK, R and PE, the last
// being what is left without a K or R.
std::vector<std::string> tryptic_stretches(const std::string& sequence) {
  std::vector<std::string> out;
  std::string current;
  for (char c : sequence) {
    current.push_back(c);
    if (cleaves_after(c)) {
      out.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Makes ratio copies of the whole protein, each stretch shuffled in its place. The copies differ
// through the advancing state of rng, so the same seed gives the same result only with the same
// order of calls.
std::vector<std::string> shuffled_entrapment(const std::string& sequence, int ratio, foundation::Rng& rng,
                                             const std::set<std::string>& avoid) {
  if (ratio < 1) throw ValueError("the entrapment ratio must be at least 1");
  const auto stretches = tryptic_stretches(sequence);
  std::vector<std::string> out;
  for (int copy = 0; copy < ratio; ++copy) {
    std::string shuffled;
    for (std::size_t i = 0; i < stretches.size(); ++i) {
      const std::string& source = stretches[i];
      std::string s = shuffle_stretch(source, i == 0, rng);
      // A shuffle that equals its source or a sequence to avoid is drawn again, up to 8 times.
      // After that the last draw stands, because a stretch such as AAK has no other arrangement
      // and would loop forever.
      for (int attempt = 0; attempt < 8 && (s == source || avoid.count(s)); ++attempt)
        s = shuffle_stretch(source, i == 0, rng);
      shuffled += s;
    }
    out.push_back(std::move(shuffled));
  }
  return out;
}

// Text in brackets is skipped, also when nested, and outside them only capital letters are kept:
// AC(UniMod:4)DMK gives ACDMK, and the dot of .(UniMod:1)MAK is dropped. The depth stops at 0, so
// a stray closing bracket does not hide what follows.
std::string stripped_sequence(const std::string& modified_sequence) {
  std::string out;
  int depth = 0;
  for (char c : modified_sequence) {
    if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      depth = std::max(0, depth - 1);
    } else if (depth == 0 && c >= 'A' && c <= 'Z') {
      out.push_back(c);
    }
  }
  return out;
}

EntrapmentTruth read_entrapment_truth(const std::filesystem::path& truth_tsv,
                                      const std::filesystem::path& proteins_tsv) {
  EntrapmentTruth truth;
  const TextTable precursors = read_text_table(truth_tsv, '\t');
  const std::size_t seq = precursors.at("modified_sequence", truth_tsv);
  const std::size_t charge = precursors.at("precursor_charge", truth_tsv);
  const std::size_t in_windows = precursors.at("in_windows", truth_tsv);
  const std::size_t planted = precursors.at("planted", truth_tsv);
  const std::size_t entrapment = precursors.at("entrapment", truth_tsv);
  std::size_t n_original = 0, n_entrapment = 0;
  for (const auto& row : precursors.rows) {
    PrecursorTruth p{truthy(row[in_windows]), truthy(row[planted]), truthy(row[entrapment])};
    truth.precursors[{row[seq], std::stoi(row[charge])}] = p;
    truth.n_planted += p.planted ? 1 : 0;
    // Precursors outside the windows cannot be found by the search, so they are left out of the
    // ratio.
    if (p.in_windows) (p.entrapment ? n_entrapment : n_original) += 1;
  }
  const TextTable proteins = read_text_table(proteins_tsv, '\t');
  const std::size_t accession = proteins.at("accession", proteins_tsv);
  const std::size_t is_entrapment = proteins.at("entrapment", proteins_tsv);
  for (const auto& row : proteins.rows)
    (truthy(row[is_entrapment]) ? truth.entrapment_proteins : truth.original_proteins).insert(row[accession]);
  // Without entrapment the ratio would be 0 and combined() would return 0, which would read as a
  // search without false discoveries, so such a truth is refused.
  if (n_entrapment == 0 || truth.entrapment_proteins.empty())
    throw ValueError(fmt::format("{} lists no entrapment", truth_tsv.string()));
  truth.precursor_ratio = share(n_entrapment, n_original);
  truth.protein_ratio = share(truth.entrapment_proteins.size(), truth.original_proteins.size());
  return truth;
}

double FdpEstimate::lower_bound() const { return share(n_entrapment, n_original + n_entrapment); }

// Entrapment hits reveal only part of the false ones: for r entrapment entries per original, one
// hit stands for 1 / r more among the originals. With 98 original and 2 entrapment hits and r = 1,
// the lower bound is 2% and the combined estimate 4%.
double FdpEstimate::combined() const {
  return ratio > 0.0 ? (1.0 + 1.0 / ratio) * lower_bound() : 0.0;
}

double EntrapmentCheck::recall() const { return share(n_planted_found, n_planted); }

EntrapmentCheck check_entrapment(const std::filesystem::path& precursors_csv, const EntrapmentTruth& truth) {
  const TextTable report = read_text_table(precursors_csv, ',');
  const std::size_t seq = report.at("modified_sequence", precursors_csv);
  const std::size_t charge = report.at("precursor_charge", precursors_csv);
  const std::size_t decoy = report.at("is_decoy", precursors_csv);
  const std::size_t group = report.at("protein_group", precursors_csv);

  EntrapmentCheck check;
  check.n_planted = truth.n_planted;
  check.precursors.ratio = truth.precursor_ratio;
  check.protein_groups.ratio = truth.protein_ratio;
  std::set<std::pair<std::string, int>> seen;
  std::set<std::string> groups;
  for (const auto& row : report.rows) {
    // Decoys are skipped before their group is recorded, so a group that has nothing but decoy
    // rows is not counted.
    if (std::stod(row[decoy]) != 0.0) continue;
    auto key = std::pair{row[seq], std::stoi(row[charge])};
    // The group is recorded before the duplicate check, since a precursor may be reported again
    // with another group, and that group has to count too.
    groups.insert(row[group]);
    if (!seen.insert(key).second) continue;  // one row per precursor and run
    ++check.n_reported;
    auto it = truth.precursors.find(key);
    // A target that the truth does not know counts as reported and unknown but enters neither side
    // of the estimate.
    if (it == truth.precursors.end()) {
      ++check.n_unknown;
      continue;
    }
    if (it->second.entrapment) {
      ++check.precursors.n_entrapment;
    } else {
      ++check.precursors.n_original;
      check.n_planted_found += it->second.planted ? 1 : 0;
    }
  }
  for (const auto& g : groups) {
    // One accession outside the entrapment set, an unknown one included, makes the whole group
    // original, so a group shared by both kinds is not counted as a false discovery.
    bool all_entrapment = true;
    for (const auto& accession : split(g, ';'))
      all_entrapment = all_entrapment && truth.entrapment_proteins.count(accession) > 0;
    (all_entrapment ? check.protein_groups.n_entrapment : check.protein_groups.n_original) += 1;
  }
  return check;
}

std::string format_entrapment_check(const EntrapmentCheck& c) {
  auto level = [](const char* name, const FdpEstimate& e) {
    return fmt::format("{:<15} {:>6} original {:>5} entrapment (r {:.2f})  FDP lower bound {:.2f}%  combined {:.2f}%\n",
                       name, e.n_original, e.n_entrapment, e.ratio, 100.0 * e.lower_bound(), 100.0 * e.combined());
  };
  std::string out = level("precursors", c.precursors) + level("protein groups", c.protein_groups);
  out += fmt::format("recall          {} of {} planted precursors ({:.1f}%)", c.n_planted_found, c.n_planted,
                     100.0 * c.recall());
  if (c.n_unknown > 0) out += fmt::format("; {} reported targets not in the truth", c.n_unknown);
  out += '\n';
  return out;
}

}  // namespace karvost::testing
