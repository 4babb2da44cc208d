#pragma once
// A small writer of indexed mzML files for tests and benchmarks.
//
// It streams spectra to disk (so multi-gigabyte files need no memory),
// computes the byte offsets of the spectrum and chromatogram index, and
// gives spectra the Thermo native ids "controllerType=0 controllerNumber=1
// scan=N" (N the 1-based position) unless a spectrum names its own id.
// Arrays are written as 32- or 64-bit floats, zlib-compressed or plain, or
// MS-Numpress encoded (optionally followed by zlib). Options also write the
// file as other converters do: without filter strings, without optional
// terms, with the index list offset pointing at the line break before it.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace karvost::testing {

struct MzmlFixturePrecursor {
  double target_mz = 0.0;
  double lower_offset = 0.0;
  double upper_offset = 0.0;
  double collision_energy = 27.0;
};

struct MzmlFixtureSpectrum {
  int level = 1;
  double rt_seconds = 0.0;  // written in the writer's time unit
  std::string filter;       // filter string; empty: a Thermo-like one is made
  double scan_lower = 100.0;
  double scan_upper = 2000.0;
  std::vector<MzmlFixturePrecursor> precursors;
  std::vector<double> mzs;
  std::vector<double> ints;
  std::optional<std::string> id;  // default: the Thermo native id of its position
};

enum class MzmlNumpress { NONE, LINEAR, PIC, SLOF };

struct MzmlWriterOptions {
  // Compresses the arrays with zlib (after numpress, when both).
  bool zlib = true;
  int zlib_level = 6;
  bool mz_64bit = true;
  bool int_64bit = false;
  // Unit of the scan start time: "minute", "second", or "" for no unit
  // attributes at all.
  std::string time_unit = "minute";
  // false writes a plain mzML file without the index wrapper.
  bool indexed = true;
  // Puts the array encoding terms into referenceable parameter groups that
  // the arrays refer to, instead of writing them in each array.
  bool use_param_groups = false;
  // MS-Numpress encoding of the m/z and the intensity arrays. With zlib the
  // array names one term for both ("... followed by zlib compression"), or
  // the numpress and the zlib term apart when `numpress_zlib_one_term` is
  // false, as converters write it either way.
  MzmlNumpress mz_numpress = MzmlNumpress::NONE;
  MzmlNumpress int_numpress = MzmlNumpress::NONE;
  bool numpress_zlib_one_term = true;
  // Replaces the compression term of every peak array (accession, name),
  // for instance one of a compression the reader does not know.
  std::optional<std::pair<std::string, std::string>> compression_term{};
  // The instrument model term (accession, name) of the instrument
  // configuration, given through a referenceable parameter group when
  // `model_in_group`; none writes the generic "instrument model" term
  // without a value.
  std::optional<std::pair<std::string, std::string>> instrument_model{};
  bool model_in_group = false;
  // Writes a TIC chromatogram after the spectra (and indexes it).
  bool write_chromatogram = true;
  // The optional terms of every spectrum, as converters other than the
  // vendor's leave them out: the scan window list of the scan, the base peak
  // (m/z and intensity) and the total ion current.
  bool write_scan_window = true;
  bool write_base_peak = true;
  bool write_tic = true;
  // The filter string of every scan (MS:1000512).
  bool write_filter_string = true;
  // Points the indexListOffset at the line break before <indexList>, as
  // some converters do, instead of at the element itself.
  bool index_offset_at_line_break = false;
};

std::string thermo_native_id(std::int64_t scan);

// The filter string a Thermo run gives such a spectrum.
std::string thermo_filter(const MzmlFixtureSpectrum& s);

class MzmlWriter {
 public:
  MzmlWriter(const std::filesystem::path& path, MzmlWriterOptions options = {});
  ~MzmlWriter();
  MzmlWriter(const MzmlWriter&) = delete;
  MzmlWriter& operator=(const MzmlWriter&) = delete;

  void add(const MzmlFixtureSpectrum& spectrum);
  // Writes the spectrum list's end, the chromatogram and the index. Called
  // by the destructor when not called before.
  void finish();

  std::uint64_t bytes_written() const { return written_; }
  std::size_t n_spectra() const { return offsets_.size(); }

 private:
  void put(std::string_view text);
  void flush_buffer();
  std::string encode(const std::vector<double>& values, bool wide,
                     MzmlNumpress numpress = MzmlNumpress::NONE) const;
  // The encoding terms of one peak array.
  std::string array_terms(bool wide, MzmlNumpress numpress, std::string_view indent) const;

  std::filesystem::path path_;
  MzmlWriterOptions opt_;
  std::FILE* file_ = nullptr;
  std::string buf_;
  std::uint64_t written_ = 0;
  std::uint64_t count_field_ = 0;  // byte offset of the padded spectrum count
  std::vector<std::pair<std::string, std::uint64_t>> offsets_;
  std::vector<double> tic_times_;
  std::vector<double> tic_values_;
  bool finished_ = false;
};

void write_mzml(const std::filesystem::path& path, const std::vector<MzmlFixtureSpectrum>& spectra,
                MzmlWriterOptions options = {});

// A DIA acquisition: every cycle one MS1 scan followed by one MS2 scan per
// isolation window; windows of equal width side by side from `first_mz`.
struct DiaFixture {
  int n_cycles = 3;
  int n_windows = 4;
  double first_mz = 400.0;
  double window_width = 25.0;
  int peaks = 20;            // peaks per spectrum
  double scan_interval = 0.05;  // seconds between consecutive scans
  double start_rt = 10.0;       // seconds
  std::uint64_t seed = 1;
};

// Calls `sink` with every spectrum of the acquisition in file order, made
// one at a time (peaks: ascending random m/z inside the scan range, random
// intensities, deterministic for a seed).
void for_each_dia_spectrum(const DiaFixture& dia,
                           const std::function<void(const MzmlFixtureSpectrum&)>& sink);
std::vector<MzmlFixtureSpectrum> make_dia_spectra(const DiaFixture& dia);

// Replaces the first occurrence of `from` by `to` in a file (test surgery on
// written fixtures). Returns false when `from` does not occur.
bool replace_in_file(const std::filesystem::path& path, const std::string& from,
                     const std::string& to);
std::string read_file(const std::filesystem::path& path);

}  // namespace karvost::testing
