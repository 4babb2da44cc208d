/*
 * Turns FASTA files into protein records, one at a time. A reader pulls checked lines from its
 * stream and gathers sequence lines until the next header, which it must read to know that a
 * record is over; that header is kept in the reader and starts the following record. Header text
 * is split into its fields by a separate function that needs no reader. The loading functions
 * drive one reader per file and pass a single reused record to a callback.
 */
#include "spectral_library/fasta.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/logging.h"

namespace karvost::spectral_library {

namespace {

bool is_blank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view text) noexcept {
  // Unsigned bytes keep values from 0x80 up positive, so the comparison with 0x80 below works
  // where plain char is signed.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the continuation loop, which would otherwise read past the end when the
    // text stops inside a character.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Rejects a value written with more bytes than it needs: C0 AF decodes to 0x2F, which is below
    // 0x80 and so fits in one byte.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

void parse_fasta_header(std::string_view description, FastaRecord& record) {
  record.description.assign(description);

  // Record id: the first blank-separated word.
  std::size_t b = 0;
  while (b < description.size() && is_blank(description[b])) ++b;
  std::size_t e = b;
  while (e < description.size() && !is_blank(description[e])) ++e;
  const std::string_view id = description.substr(b, e - b);
  record.record_id.assign(id);

  // "|"-separated fields of the id.
  const std::size_t bar1 = id.find('|');
  if (bar1 == std::string_view::npos) {
    record.accession.assign(id);
    record.protein_name.assign(id);
  } else {
    // For "sp|P12345|ABC_HUMAN" the bars are at 2 and 9, so the accession is the 6 characters from
    // 3 and the name starts at 10. With "sp|P12345" there is no second bar: the accession runs to
    // the end and the name is the whole id.
    const std::size_t bar2 = id.find('|', bar1 + 1);
    record.accession.assign(id.substr(bar1 + 1, bar2 == std::string_view::npos ? std::string_view::npos : bar2 - bar1 - 1));
    if (bar2 == std::string_view::npos) {
      record.protein_name.assign(id);
    } else {
      const std::size_t bar3 = id.find('|', bar2 + 1);
      record.protein_name.assign(
          id.substr(bar2 + 1, bar3 == std::string_view::npos ? std::string_view::npos : bar3 - bar2 - 1));
    }
  }

  // Gene name: after the first " GN=" up to the next blank.
  const std::size_t gn = description.find(" GN=");
  if (gn == std::string_view::npos) {
    // The record may still hold the gene of the previous protein, so it has to be emptied here.
    record.gene_name.clear();
  } else {
    const std::size_t start = gn + 4;
    std::size_t stop = start;
    while (stop < description.size() && !is_blank(description[stop])) ++stop;
    record.gene_name.assign(description.substr(start, stop - start));
  }
}

FastaReader::FastaReader(const std::filesystem::path& fasta_file)
    : path_(fasta_file), file_name_(fasta_file.filename().string()) {
  // With an error code the check reports a failed lookup as false instead of throwing, so it ends
  // in the same FileNotFoundError.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path_, ec)) throw FileNotFoundError(fmt::format("FASTA file not found: {}", path_.string()));
  in_.open(path_, std::ios::binary);
  if (!in_) throw FileNotFoundError(fmt::format("FASTA file not found: {}", path_.string()));
}

bool FastaReader::read_line(std::string& line) {
  if (!std::getline(in_, line)) {
    // getline also fails at the normal end of the file; only a bad stream is a read error.
    if (in_.bad()) throw OSError(fmt::format("FASTA file {}: read failed after line {}", path_.string(), line_number_));
    return false;
  }
  ++line_number_;
  // A byte-order mark would hide the first header (the line would no longer
  // start with ">") and so lose the first record.
  if (line_number_ == 1 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (!valid_utf8(line))
    throw ValueError(fmt::format("FASTA file {}, line {}: not valid UTF-8 text", path_.string(), line_number_));
  return true;
}

bool FastaReader::next(FastaRecord& record) {
  while (!done_) {
    // Find the next header (lines before the first one belong to no record).
    while (!have_header_) {
      if (!read_line(line_)) {
        done_ = true;
        break;
      }
      if (!line_.empty() && line_[0] == '>') {
        pending_header_.assign(line_, 1);
        pending_header_line_ = line_number_;
        have_header_ = true;
      }
    }
    if (!have_header_) break;

    // Copied because reading the sequence overwrites the pending line number with that of the next
    // header, while the messages below need this record's own.
    const std::size_t header_line = pending_header_line_;
    parse_fasta_header(pending_header_, record);
    record.file_name = file_name_;
    record.sequence.clear();
    // Cleared before the loop so that afterwards the flag tells whether a new header or the end of
    // the file stopped it.
    have_header_ = false;
    while (read_line(line_)) {
      if (!line_.empty() && line_[0] == '>') {
        pending_header_.assign(line_, 1);
        pending_header_line_ = line_number_;
        have_header_ = true;
        break;
      }
      // Only ASCII letters change: the bytes of other UTF-8 characters stay
      // as they are (a peptide holding one is left out later, counted).
      std::transform(line_.begin(), line_.end(), std::back_inserter(record.sequence),
                     [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    }
    if (!have_header_) done_ = true;

    // Checked only after the sequence lines are consumed, so they are dropped along with the
    // header.
    if (record.record_id.empty()) {
      log::warning("FASTA file {}, line {}: header without a record id; record skipped", path_.string(), header_line);
      continue;
    }
    // Also true for an empty sequence, which covers a header followed directly by another.
    if (std::all_of(record.sequence.begin(), record.sequence.end(), is_blank))
      throw ValueError(fmt::format("FASTA file {}, line {}: record '{}' has no sequence", path_.string(), header_line,
                                   record.record_id));
    ++records_;
    return true;
  }
  // Skipped records are not counted, so a file holding nothing else ends here too.
  if (records_ == 0) throw ValueError(fmt::format("FASTA file {} holds no protein records", path_.string()));
  return false;
}

void load_fasta_file(const std::filesystem::path& fasta_file, const std::function<void(FastaRecord&)>& on_record) {
  FastaReader reader(fasta_file);
  FastaRecord record;
  while (reader.next(record)) on_record(record);
}

void load_fasta(std::span<const std::filesystem::path> fasta_files,
                const std::function<void(FastaRecord&)>& on_record) {
  for (const auto& file : fasta_files) load_fasta_file(file, on_record);
}

std::vector<FastaRecord> read_fasta(std::span<const std::filesystem::path> fasta_files) {
  std::vector<FastaRecord> records;
  // Moving is fine because the reader refills every field before the next callback.
  load_fasta(fasta_files, [&](FastaRecord& r) { records.push_back(std::move(r)); });
  return records;
}

}  // namespace karvost::spectral_library
