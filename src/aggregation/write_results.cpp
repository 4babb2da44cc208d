#include "aggregation/write_results.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <type_traits>

#include "foundation/errors.h"
#include "foundation/atomic_file.h"
#include "foundation/logging.h"
#include "foundation/utils.h"

namespace karvost::aggregation {

using foundation::Column;
using foundation::ColumnData;
using foundation::DType;
using foundation::Table;

namespace fs = std::filesystem;

// ---- Rounding and number text --------------------------------------------

double round_3(double value) {
  if (!std::isfinite(value)) return value;
  const double magnitude = std::fabs(value);
  if (magnitude >= 9007199254740992.0) return value;  // 2^53: no fraction left
  if (magnitude >= 4.0e12) {
    // value x 1000 passes 2^52 here, where the fast path below loses
    // exactness; the C library's conversion rounds the exact binary value,
    // ties to even.
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    return std::strtod(text, nullptr);
  }
  // p + err is value x 1000 exactly (err from the fused product), so a
  // product that rounded onto a half can be told from a true half.
  const double p = value * 1000.0;
  const double err = std::fma(value, 1000.0, -p);
  const double below = std::floor(p);
  double n;
  if (p - below == 0.5 && err != 0.0) {
    n = err > 0.0 ? below + 1.0 : below;
  } else {
    n = std::nearbyint(p);  // default rounding mode: ties to even
  }
  return n / 1000.0;
}

float round_3(float value) {
  return static_cast<float>(round_3(static_cast<double>(value)));
}

TableFormat table_format_from_name(std::string_view name) {
  if (name == "csv") return TableFormat::Csv;
  if (name == "tsv") return TableFormat::Tsv;
  if (name == "parquet") return TableFormat::Parquet;
  throw ValueError(fmt::format("Unknown file format: {}", name));
}

// ---- Rounded values --------------------------------------------------------

Table rounded_table(const Table& table, bool widen_float32) {
  Table out;
  for (std::size_t c = 0; c < table.num_columns(); ++c) {
    const auto& name = table.column_names()[c];
    const Column& col = table.column(c);
    if (col.dtype() == DType::Float32) {
      auto v = col.values<float>();
      if (widen_float32) {
        std::vector<double> r(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) r[i] = round_3(static_cast<double>(v[i]));
        out.add_column(name, Column(ColumnData(std::move(r)), col.validity()));
      } else {
        std::vector<float> r(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) r[i] = round_3(v[i]);
        out.add_column(name, Column(ColumnData(std::move(r)), col.validity()));
      }
    } else if (col.dtype() == DType::Float64) {
      auto v = col.values<double>();
      std::vector<double> r(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) r[i] = round_3(v[i]);
      out.add_column(name, Column(ColumnData(std::move(r)), col.validity()));
    } else {
      out.add_column(name, table.column_ptr(name));
    }
  }
  return out;
}

// ---- CSV text ---------------------------------------------------------------

namespace {

// The platform's line ending.
#ifdef _WIN32
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

void append_field_text(std::string& out, std::string_view text, char separator) {
  const bool needs_quotes = text.find_first_of(std::string_view("\"\n\r")) != std::string_view::npos ||
                            text.find(separator) != std::string_view::npos;
  if (!needs_quotes) {
    out += text;
    return;
  }
  out.push_back('"');
  for (char ch : text) {
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  out.push_back('"');
}

// The text of a double that round_3 gave, when it is n / 1000 for an
// integer n of at most 15 digits: then its shortest form is the decimal
// n / 1000 without trailing zeros (a decimal of 15 digits or fewer is the
// only one of its length that reads back as that double), printed here
// without the general conversion. False for any other value.
bool append_thousandths(std::string& out, double rounded) {
  const double scaled = rounded * 1000.0;
  if (!(std::fabs(scaled) < 1.0e15)) return false;
  const double n = std::nearbyint(scaled);
  if (n / 1000.0 != rounded) return false;
  const auto magnitude = static_cast<std::uint64_t>(std::fabs(n));
  char text[32];
  char* p = text;
  if (std::signbit(rounded)) *p++ = '-';
  p = std::to_chars(p, text + sizeof text, magnitude / 1000).ptr;
  *p++ = '.';
  const auto fraction = static_cast<unsigned>(magnitude % 1000);
  if (fraction == 0) {
    *p++ = '0';
  } else {
    p[0] = static_cast<char>('0' + fraction / 100);
    p[1] = static_cast<char>('0' + fraction / 10 % 10);
    p[2] = static_cast<char>('0' + fraction % 10);
    p += fraction % 100 == 0 ? 1 : fraction % 10 == 0 ? 2 : 3;
  }
  out.append(text, static_cast<std::size_t>(p - text));
  return true;
}

void append_rounded(std::string& out, double value) {
  const double rounded = round_3(value);
  if (!append_thousandths(out, rounded)) append_float(out, rounded);
}

// Appends the text of one cell of a column (nothing for a missing value).
// The column's storage is resolved once, so that a cell costs no look-up
// of its type; the texts of a dictionary column are quoted once.
class CellWriter {
 public:
  CellWriter(const Column& column, bool widen_float32, char separator)
      : col_(column), widen_(widen_float32), sep_(separator) {
    if (col_.dtype() == DType::Text && col_.data().index() == foundation::kDictTextIndex) {
      const auto& dict = std::get<foundation::DictText>(col_.data());
      codes_ = dict.codes.data();
      quoted_.reserve(dict.dictionary->size());
      for (const auto& text : *dict.dictionary) {
        std::string q;
        append_field_text(q, text, sep_);
        quoted_.push_back(std::move(q));
      }
    }
  }

  void append(std::string& out, std::size_t row) const {
    if (!col_.is_valid(row)) return;
    if (codes_) {
      out += quoted_[codes_[row]];
      return;
    }
    std::visit([&](const auto& data) { append_value(out, data, row); }, col_.data());
  }

 private:
  const Column& col_;
  bool widen_;
  char sep_;
  const std::uint32_t* codes_ = nullptr;
  std::vector<std::string> quoted_;

  template <typename T>
  void append_value(std::string& out, const std::vector<T>& data, std::size_t row) const {
    const T& v = data[row];
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      out += v ? "True" : "False";
    } else if constexpr (std::is_same_v<T, float>) {
      if (std::isnan(v)) return;
      if (widen_) append_rounded(out, static_cast<double>(v));
      else append_float(out, round_3(v));
    } else if constexpr (std::is_same_v<T, double>) {
      if (std::isnan(v)) return;
      append_rounded(out, v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      append_field_text(out, v, sep_);
    } else {
      out += fmt::format_int(v).c_str();
    }
  }

  void append_value(std::string& out, const foundation::DictText& data, std::size_t row) const {
    append_field_text(out, data[row], sep_);
  }

  template <typename T>
  void append_value(std::string& out, const foundation::ListData<T>&, std::size_t row) const {
    append_field_text(out, col_.cell_text(row), sep_);
  }
};

struct FileCloser {
  void operator()(std::FILE* f) const noexcept {
    if (f) std::fclose(f);
  }
};

[[noreturn]] void throw_write_error(const fs::path& path, int err) {
  // Only a partial regular file is removed, never a device or anything else
  // the path may name.
  std::error_code ignored;
  if (fs::is_regular_file(path, ignored)) fs::remove(path, ignored);
  throw OSError(fmt::format("Failed to write '{}': {}", path.string(), std::strerror(err)));
}

void append_header(std::string& header, const Table& table, char separator) {
  for (std::size_t c = 0; c < table.num_columns(); ++c) {
    if (c > 0) header.push_back(separator);
    append_field_text(header, table.column_names()[c], separator);
  }
  header += kLineEnd;
}

// Writes the table's rows (no header) to an open file. Rows are formatted in
// parallel, a block of chunks at a time, and written in order; only one
// block of text is held at once.
void write_rows(std::FILE* file, const fs::path& path, const Table& table, char separator, bool widen_float32) {
  auto put = [&](const std::string& text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size())
      throw_write_error(path, errno ? errno : EIO);
  };
  std::vector<CellWriter> writers;
  writers.reserve(table.num_columns());
  for (std::size_t c = 0; c < table.num_columns(); ++c)
    writers.emplace_back(table.column(c), widen_float32, separator);

  constexpr std::size_t kChunkRows = 8192;
  constexpr std::size_t kChunksPerBlock = 64;
  const std::size_t rows = table.num_rows();
  const std::size_t chunks = (rows + kChunkRows - 1) / kChunkRows;
  // The chunks' texts keep their room from block to block.
  std::vector<std::string> texts(std::min(chunks, kChunksPerBlock));
  for (std::size_t first = 0; first < chunks; first += kChunksPerBlock) {
    const std::size_t last = std::min(chunks, first + kChunksPerBlock);
    tbb::parallel_for(first, last, [&](std::size_t chunk) {
      std::string& out = texts[chunk - first];
      out.clear();
      const std::size_t begin = chunk * kChunkRows;
      const std::size_t end = std::min(rows, begin + kChunkRows);
      for (std::size_t r = begin; r < end; ++r) {
        for (std::size_t c = 0; c < writers.size(); ++c) {
          if (c > 0) out.push_back(separator);
          writers[c].append(out, r);
        }
        out += kLineEnd;
      }
    });
    for (std::size_t k = 0; k < last - first; ++k) put(texts[k]);
  }
}

using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr open_for_writing(const fs::path& path) {
  FilePtr file(std::fopen(path.c_str(), "wb"));
  if (!file) throw OSError(fmt::format("Failed to open '{}' for writing: {}", path.string(), std::strerror(errno)));
  return file;
}

void close_written(FilePtr file, const fs::path& path) {
  if (std::fflush(file.get()) != 0) throw_write_error(path, errno ? errno : EIO);
  std::FILE* raw = file.release();
  if (std::fclose(raw) != 0) throw_write_error(path, errno ? errno : EIO);
}

void write_delimited(const Table& table, const fs::path& path, char separator, bool widen_float32) {
  FilePtr file = open_for_writing(path);
  std::string header;
  append_header(header, table, separator);
  if (std::fwrite(header.data(), 1, header.size(), file.get()) != header.size())
    throw_write_error(path, errno ? errno : EIO);
  write_rows(file.get(), path, table, separator, widen_float32);
  close_written(std::move(file), path);
}

// The parts one after another in one file: the header of the first part,
// then the rows of each.
void write_delimited_parts(const TableParts& parts, const fs::path& path, char separator, bool widen_float32) {
  FilePtr file = open_for_writing(path);
  try {
    bool first = true;
    std::vector<std::string> names;
    parts([&](const Table& part) {
      if (first) {
        names = part.column_names();
        std::string header;
        append_header(header, part, separator);
        if (std::fwrite(header.data(), 1, header.size(), file.get()) != header.size())
          throw_write_error(path, errno ? errno : EIO);
        first = false;
      } else if (part.column_names() != names) {
        throw ValueError(fmt::format("A part of '{}' has other columns than the first", path.string()));
      }
      write_rows(file.get(), path, part, separator, widen_float32);
    });
    if (first) throw ValueError(fmt::format("No part to write to '{}'", path.string()));
  } catch (const OSError&) {
    throw;  // the partial file is gone already
  } catch (...) {
    file.reset();
    std::error_code ignored;
    if (fs::is_regular_file(path, ignored)) fs::remove(path, ignored);
    throw;
  }
  close_written(std::move(file), path);
}

}  // namespace

namespace {

// Replaces the file now, or stages it in the set when one is given.
void replace_or_stage(const fs::path& path, foundation::StagedFiles* staged,
                      const std::function<void(const fs::path&)>& write) {
  if (staged)
    staged->write(path, write);
  else
    foundation::replace_file(path, write);
}

}  // namespace

void write_table(const Table& table, const fs::path& path, const WriteOptions& options,
                 foundation::StagedFiles* staged) {
  // Written under a temporary name and renamed when complete: a failure
  // leaves the earlier file whole.
  replace_or_stage(path, staged, [&](const fs::path& tmp) {
    switch (options.format) {
      case TableFormat::Csv:
        write_delimited(table, tmp, ',', options.widen_float32);
        break;
      case TableFormat::Tsv:
        write_delimited(table, tmp, '\t', options.widen_float32);
        break;
      case TableFormat::Parquet:
        foundation::write_parquet(rounded_table(table, options.widen_float32), tmp);
        break;
    }
  });
}

void write_table_parts(const TableParts& parts, const fs::path& path, const WriteOptions& options,
                       foundation::StagedFiles* staged) {
  if (options.format == TableFormat::Parquet)
    throw ValueError(fmt::format("A table given in parts is written as CSV or TSV, not parquet: {}", path.string()));
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // Like write_table: under a temporary name, renamed when complete.
  replace_or_stage(path, staged, [&](const fs::path& tmp) {
    write_delimited_parts(parts, tmp, options.format == TableFormat::Tsv ? '\t' : ',', options.widen_float32);
  });
}

void write_result_parts(const fs::path& output_folder, const std::string& name, const TableParts& parts,
                        bool widen_float32, foundation::StagedFiles* staged) {
  const fs::path path = output_folder / (name + ".csv");
  write_table_parts(parts, path, {.format = TableFormat::Csv, .widen_float32 = widen_float32}, staged);
  log::info("Saved {} to {}", name, path.string());
}

void write_results(const fs::path& output_folder, const std::vector<NamedTable>& tables,
                   foundation::StagedFiles* staged) {
  for (const auto& [name, table] : tables) {
    if (!table) continue;
    const fs::path path = output_folder / (name + ".csv");
    write_table(*table, path, {.format = TableFormat::Csv, .widen_float32 = true}, staged);
    log::info("Saved {} to {}", name, path.string());
  }
}

void write_mbr_results(const fs::path& output_folder, const std::vector<NamedTable>& tables,
                       std::string_view file_format, foundation::StagedFiles* staged) {
  for (const auto& [name, table] : tables) {
    if (!table) continue;
    const fs::path path = output_folder / (name + ".csv");
    const bool tab = name == "peptide.mbr.matrix" && file_format == "tsv";
    write_table(*table, path, {.format = tab ? TableFormat::Tsv : TableFormat::Csv, .widen_float32 = false}, staged);
    log::info("Saved {} to {}", name, path.string());
  }
}

}  // namespace karvost::aggregation
