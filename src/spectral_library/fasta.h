#pragma once
// FASTA reading.
//
// A FASTA file is read line by line (UTF-8 text, "\n" or "\r\n" line ends).
// A line starting with ">" opens a record; the lines after it, up to the
// next header, are its sequence, joined without separator, its letters in
// upper case (masked or annotated stretches are often written in lower case;
// they are residues all the same) and everything else kept as read (inner
// blanks, "*"). Lines before the first header belong to no record and are dropped; so is a record whose header is only ">"
// (with a warning), together with its sequence. A UTF-8 byte-order mark at
// the start of the file is skipped.
//
// Bad input is an error that names the file and the line or record:
//   - a missing or unreadable file: FileNotFoundError
//       "FASTA file not found: {path}";
//   - a file holding no record: ValueError "FASTA file {path} holds no protein records";
//   - a record without sequence lines (or only blank ones): ValueError
//       "FASTA file {path}, line {line}: record '{record_id}' has no sequence";
//   - a line that is not valid UTF-8: ValueError
//       "FASTA file {path}, line {line}: not valid UTF-8 text".
// An empty list of files is not an error: it gives no records.
//
// Thread safety: a FastaReader is used by one thread; distinct readers (also
// of the same file) may run on different threads. The free functions hold
// no shared state.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace karvost::spectral_library {

// One protein record, the seven texts in the order of the protein table.
struct FastaRecord {
  // Second "|"-separated field of the record id when there are at least
  // two, else the whole record id ("sp|P12345|ABC_HUMAN" -> "P12345").
  std::string accession;
  // First blank-separated word of the header.
  std::string record_id;
  // Text after the first " GN=" up to the next blank or the end; empty when
  // the header has none.
  std::string gene_name;
  // Third "|"-separated field of the record id when there are at least
  // three, else the whole record id.
  std::string protein_name;
  // Sequence lines joined, letters in upper case.
  std::string sequence;
  // The header without its leading ">".
  std::string description;
  // Name of the FASTA file (extension kept, folder dropped).
  std::string file_name;

  bool operator==(const FastaRecord&) const = default;
};

// Fills record_id, accession, gene_name, protein_name and description of a
// record from a header line without its ">". Exposed for tests and for
// callers that parse headers from elsewhere.
void parse_fasta_header(std::string_view description, FastaRecord& record);

// Reads the records of one file lazily, one per next() call.
class FastaReader {
 public:
  // Opens the file; FileNotFoundError when it is missing or unreadable.
  explicit FastaReader(const std::filesystem::path& fasta_file);

  // The next record into `record` (its buffers are reused); false at the end
  // of the file. Throws the ValueErrors listed above.
  bool next(FastaRecord& record);

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  bool read_line(std::string& line);

  std::filesystem::path path_;
  std::string file_name_;
  std::ifstream in_;
  std::string line_;
  std::size_t line_number_ = 0;
  // The header line already read for the next record, when there is one.
  bool have_header_ = false;
  std::string pending_header_;
  std::size_t pending_header_line_ = 0;
  std::size_t records_ = 0;
  bool done_ = false;
};

// Calls `on_record` for every record of one file, in file order. The record
// passed may be moved from.
void load_fasta_file(const std::filesystem::path& fasta_file,
                     const std::function<void(FastaRecord&)>& on_record);
// Calls `on_record` for every record of every file, files in the given order.
void load_fasta(std::span<const std::filesystem::path> fasta_files,
                const std::function<void(FastaRecord&)>& on_record);
// All records of all files, in file order then record order.
std::vector<FastaRecord> read_fasta(std::span<const std::filesystem::path> fasta_files);

}  // namespace karvost::spectral_library
