#pragma once
// Writing the report tables: the CSV form of the report files, and the same
// values as tab-separated text or parquet.
//
//   write_results(output_folder, {{"precursor.matrix", matrix}, {"precursors", report}, ...});
//   // -> <output_folder>/precursor.matrix.csv, <output_folder>/precursors.csv, ...
//
// CSV form: a header row of column names, no row-index column, missing
// values as empty fields, booleans as "True" / "False", a field quoted with
// double quotes only when it holds the separator, a quote or a line break
// (quotes inside doubled), UTF-8, the platform's line ending ("\n", "\r\n"
// on Windows). Floating-point values
// are rounded to 3 decimals (round_3) and printed in shortest form, always
// with a decimal point or an exponent (1.5, 2.0, 1e+16). List columns are
// written as their bracketed text ("[1, 2]").
//
// The parquet form holds exactly the values the CSV form prints: floats
// rounded by round_3, booleans as booleans, lists as lists.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aggregation/float_text.h"
#include "foundation/atomic_file.h"
#include "foundation/table.h"

namespace karvost::aggregation {

// The value rounded to 3 decimals, half to even on the exact stored value
// (0.1236 -> 0.124, 0.0625 -> 0.062, 0.1875 -> 0.188); NaN and infinities
// unchanged. The result is the double nearest to the rounded decimal.
double round_3(double value);
// The same for a 32-bit float: rounded on its exact value, the result the
// nearest 32-bit float.
float round_3(float value);


enum class TableFormat { Csv, Tsv, Parquet };

// "csv", "tsv", "parquet"; ValueError "Unknown file format: {text}" else.
TableFormat table_format_from_name(std::string_view name);

struct WriteOptions {
  TableFormat format = TableFormat::Csv;
  // Every 32-bit float column is widened to 64 bits before rounding (the
  // first pass's report files); off, 32-bit columns are rounded and printed
  // as 32-bit floats.
  bool widen_float32 = true;
};

// Writes one table in the given form, replacing the file; parent folders are
// created. A table with two columns of one name cannot exist (Table refuses
// it). OSError naming the file when it cannot be opened or written (disk
// full included): the partial file is removed.
//
// Every writer below takes an optional set of staged files: the file is
// then written under its temporary name into that set and put in place
// with the others when the set is published (StagedFiles), so that a set
// of reports is replaced whole or not at all.
void write_table(const foundation::Table& table, const std::filesystem::path& path, const WriteOptions& options = {},
                 foundation::StagedFiles* staged = nullptr);

// A table given as parts with the same columns: calls `emit` with each part
// in order.
using TableParts = std::function<void(const std::function<void(const foundation::Table&)>& emit)>;

// Writes the parts as one CSV or TSV file, exactly as write_table writes
// the parts concatenated: the header of the first part, then every part's
// rows; only one part is held at a time. ValueError (and no file) when no
// part comes or a part has other column names than the first, or for the
// parquet form; the write errors of write_table.
void write_table_parts(const TableParts& parts, const std::filesystem::path& path, const WriteOptions& options = {},
                       foundation::StagedFiles* staged = nullptr);

// The report file <output_folder>/<name>.csv from parts, in the CSV form of
// write_results (`widen_float32` as there; off for the match-between-runs
// pass), and INFO "Saved {} to {}".
void write_result_parts(const std::filesystem::path& output_folder, const std::string& name, const TableParts& parts,
                        bool widen_float32 = true, foundation::StagedFiles* staged = nullptr);

// The table as it is written: float columns rounded by round_3 (and widened
// with `widen_float32`), every other column unchanged.
foundation::Table rounded_table(const foundation::Table& table, bool widen_float32 = true);

// A named report table; none for a table that was not made (it is skipped).
using NamedTable = std::pair<std::string, std::optional<foundation::Table>>;

// For each name and table in order: skip a table that is none, write
// <output_folder>/<name>.csv in the CSV form with a comma, 32-bit floats
// widened, and log INFO "Saved {} to {}" with the name and the path.
void write_results(const std::filesystem::path& output_folder, const std::vector<NamedTable>& tables,
                   foundation::StagedFiles* staged = nullptr);

// The match-between-runs pass's report files: the same CSV form without
// widening, each <name>.csv; the table named "peptide.mbr.matrix" is
// tab-separated when `file_format` is "tsv". INFO "Saved {} to {}".
void write_mbr_results(const std::filesystem::path& output_folder, const std::vector<NamedTable>& tables,
                       std::string_view file_format, foundation::StagedFiles* staged = nullptr);

}  // namespace karvost::aggregation
