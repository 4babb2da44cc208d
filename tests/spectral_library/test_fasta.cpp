// FASTA reading: header forms, record assembly, and bad input.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "spectral_library/fasta.h"
#include "support/temp_dir.h"

namespace karvost::spectral_library {
namespace {

// Puts FASTA text on disk and checks what comes back through three entry points:
// parse_fasta_header on a bare header, read_fasta over a list of files, and FastaReader pulling
// one record at a time. Tests that read files each own a TempDir. This helper writes in binary
// mode, so line endings and malformed bytes reach the reader exactly as spelled in the test.
std::filesystem::path write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return path;
}

TEST(FastaHeader, Forms) {
  struct Case {
    const char* header;
    const char* accession;
    const char* record_id;
    const char* protein_name;
    const char* gene_name;
  };
  // With three parts between bars, the second is the accession and the third the protein name.
  // With two, as in "gi|12345", the accession is still the second part, but the protein name is
  // the whole id. A header without a gene gives an empty string.
  const std::vector<Case> cases = {
      {"sp|P12345|ABC_HUMAN Some protein OS=Homo sapiens GN=ABC PE=1 SV=2", "P12345", "sp|P12345|ABC_HUMAN",
       "ABC_HUMAN", "ABC"},
      {"tr|A0A024R161|A0A024R161_HUMAN Guanine nucleotide OS=Homo sapiens OX=9606 GN=DNAJC25-GNG10", "A0A024R161",
       "tr|A0A024R161|A0A024R161_HUMAN", "A0A024R161_HUMAN", "DNAJC25-GNG10"},
      {"sp|Q9XYZ1|XYZ_MOUSE Protein without gene OS=Mus musculus PE=2", "Q9XYZ1", "sp|Q9XYZ1|XYZ_MOUSE",
       "XYZ_MOUSE", ""},
      {"sp|P1|N_HUMAN desc GN=XYZ", "P1", "sp|P1|N_HUMAN", "N_HUMAN", "XYZ"},
      {"myprotein", "myprotein", "myprotein", "myprotein", ""},
      {"gi|12345 two fields", "12345", "gi|12345", "gi|12345", ""},
      // "GN=" not preceded by a blank is not a gene field.
      {"prot1 XGN=ABC", "prot1", "prot1", "prot1", ""},
  };
  for (const auto& c : cases) {
    // A new record per case, so a gene left by one header cannot pass for the gene of the next.
    FastaRecord r;
    parse_fasta_header(c.header, r);
    EXPECT_EQ(r.accession, c.accession) << c.header;
    EXPECT_EQ(r.record_id, c.record_id) << c.header;
    EXPECT_EQ(r.protein_name, c.protein_name) << c.header;
    EXPECT_EQ(r.gene_name, c.gene_name) << c.header;
    EXPECT_EQ(r.description, c.header);
  }
}

TEST(FastaReader, RecordsAcrossFilesInOrder) {
  testing::TempDir dir;
  const auto a = write_file(dir / "a.fasta",
                            "stray line before any header\n"
                            ">sp|P1|ONE_HUMAN first GN=ONE\r\n"
                            "MKT\r\n"
                            "AY K\r\n"
                            ">\n"
                            "DROPPED\n"
                            ">plain\n"
                            "pepTI dE*\n");
  const auto b = write_file(dir / "b.fa", ">tr|Q2|TWO_HUMAN second\nGGG");  // no final newline
  const std::vector<std::filesystem::path> files = {a, b};
  const auto records = read_fasta(files);
  // The stray line and the sequence under the bare ">" yield no record: P1 and plain come from the
  // first file, Q2 from the second.
  ASSERT_EQ(records.size(), 3u);
  // Fields go in by position, gene before protein name, the reverse of the Case table above. The
  // blank inside "AY K" stays while the carriage returns go, so "MKT" and "AY K" join to "MKTAY
  // K".
  EXPECT_EQ(records[0], (FastaRecord{"P1", "sp|P1|ONE_HUMAN", "ONE", "ONE_HUMAN", "MKTAY K",
                                     "sp|P1|ONE_HUMAN first GN=ONE", "a.fasta"}));
  EXPECT_EQ(records[1].accession, "plain");
  // Letters in upper case whatever case they are written in; the rest as read.
  EXPECT_EQ(records[1].sequence, "PEPTI DE*");
  EXPECT_EQ(records[2], (FastaRecord{"Q2", "tr|Q2|TWO_HUMAN", "", "TWO_HUMAN", "GGG", "tr|Q2|TWO_HUMAN second",
                                     "b.fa"}));
  // An empty list of files is no error, unlike a file without records.
  EXPECT_TRUE(read_fasta({}).empty());
}

TEST(FastaReader, BadInputNamesFileAndLine) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string text;
    std::string message;  // after "FASTA file <path>"
  };
  const std::vector<Case> cases = {
      {"empty.fasta", "", " holds no protein records"},
      {"headers_only.fasta", ">\n>\n", " holds no protein records"},
      {"nosequence.fasta", ">p1\nAAA\n>p2\n\n>p3\nKKK\n", ", line 3: record 'p2' has no sequence"},
      {"nosequence_last.fasta", ">p1\nAAA\n>p2", ", line 3: record 'p2' has no sequence"},
      {"blanksequence.fasta", ">p1\n  \t\n", ", line 1: record 'p1' has no sequence"},
      {"latin1.fasta", ">p1\nAAA\n>p2 caf\xe9\nKKK\n", ", line 3: not valid UTF-8 text"},
      {"badseq.fasta", ">p1\nAA\xff\n", ", line 2: not valid UTF-8 text"},
  };
  for (const auto& c : cases) {
    const auto path = write_file(dir / c.name, c.text);
    try {
      // Construction and reading share one try block, so the error may come from either.
      FastaReader reader(path);
      FastaRecord r;
      while (reader.next(r)) {
      }
      ADD_FAILURE() << c.name << " raised nothing";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "FASTA file " + path.string() + c.message) << c.name;
    }
  }
  try {
    FastaReader reader(dir / "missing.fasta");
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "FASTA file not found: " + (dir / "missing.fasta").string());
  }
  // A folder is not a FASTA file either.
  EXPECT_THROW(FastaReader{dir.path()}, FileNotFoundError);
}

TEST(FastaReader, UnicodeHeaderAndByteOrderMark) {
  testing::TempDir dir;
  // The mark must not cost the first record.
  const auto path = write_file(dir / "u.fasta", "\xef\xbb\xbf>p1 caf\xc3\xa9 GN=\xc3\x9f\nAAA\n>p2\nKK\n");
  const auto records = read_fasta(std::vector{path});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].accession, "p1");
  EXPECT_EQ(records[0].gene_name, "\xc3\x9f");
}

}  // namespace
}  // namespace karvost::spectral_library
