/*
 * Turns a timsTOF diaPASEF folder into spectra and groups them into per-window spectra maps. The
 * parser's constructor loads the tables, flat peak arrays and axes; a table with one row per
 * non-empty push is derived on first need and shared by the later lookups. A spectrum is cut out
 * of the peak arrays by its row in that table, and the run inverts the table's window index into
 * lists of rows, so fetching a window gathers those spectra in turn and converts the result to the
 * chosen layout. Row number, scan id and position in the derived table are the same number
 * throughout.
 */
#include "vyx/parsers/bruker_parser.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "vyx/layouts/spectra_map.h"

namespace karvost::vyx {

namespace fs = std::filesystem;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// DigitizerNumSamples sizes the m/z axis; TOF indices are 32-bit.
std::int64_t digitizer_samples(const BrukerMetaData& meta) {
  double v = bruker_meta_number(meta, "DigitizerNumSamples");
  // The last test also catches NaN, which passes both range tests but never equals its own floor.
  if (v < 1.0 || v > 1073741824.0 || v != std::floor(v))
    throw ValueError(fmt::format("DigitizerNumSamples {} is not a sample count between 1 and 1073741824", v));
  return static_cast<std::int64_t>(v);
}

// Keeps the first row for each precursor and start scan. A later row with the same pair is dropped
// even if its end scan, m/z, width or energy differs, and the output stays in table order.
std::vector<TimsWindow> distinct_windows(const foundation::Table& fragment) {
  const char* name = "the fragment table";
  auto precursor = bruker_int_column(fragment, "Precursor", name);
  auto begin = bruker_int_column(fragment, "ScanNumBegin", name);
  auto end = bruker_int_column(fragment, "ScanNumEnd", name);
  auto mz = bruker_float_column(fragment, "IsolationMz", name);
  auto width = bruker_float_column(fragment, "IsolationWidth", name);
  // Without a CollisionEnergy column each window gets energy 0.0, so its spectra end up with nce
  // 0.0.
  std::vector<double> energy = fragment.has_column("CollisionEnergy")
                                   ? bruker_float_column(fragment, "CollisionEnergy", name)
                                   : std::vector<double>(precursor.size(), 0.0);
  std::vector<TimsWindow> out;
  std::set<std::pair<std::int64_t, std::int64_t>> seen;
  for (std::size_t r = 0; r < precursor.size(); ++r)
    if (seen.emplace(precursor[r], begin[r]).second)
      out.push_back(TimsWindow{precursor[r], begin[r], end[r], mz[r], width[r], energy[r]});
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// TimsParser

TimsParser::TimsParser(const fs::path& folder, TimsParserOptions options)
    : folder_(fs::absolute(folder).lexically_normal()), options_(options) {
  BrukerSql sql = read_bruker_sql(folder_, /*add_zeroth_frame=*/true, options_.drop_polarity,
                                  options_.convert_polarity_to_int);
  acquisition_mode_ = std::move(sql.acquisition_mode);
  frames_ = std::move(sql.frames);
  fragment_frames_ = std::move(sql.fragment_frames);
  precursors_ = std::move(sql.precursors);

  // Row number doubles as frame number everywhere below, for times, corrections and push
  // arithmetic, so a gap or a reordering in Id would attach peaks to the wrong frame. The check
  // starts at row 1 because row 0 is the added zeroth frame.
  const auto ids = bruker_int_column(frames_, "Id", "Frames");
  for (std::size_t f = 1; f < ids.size(); ++f)
    if (ids[f] != static_cast<std::int64_t>(f))
      throw ValueError(fmt::format("Frames row {} has Id {}; frame Ids must run 1, 2, 3, ... in table order", f,
                                   ids[f]));
  const auto num_scans = bruker_int_column(frames_, "NumScans", "Frames");
  for (std::size_t f = 0; f < num_scans.size(); ++f)
    if (num_scans[f] < 0 || num_scans[f] > kMaxScansPerFrame)
      throw ValueError(fmt::format("Frame {} has NumScans {}, beyond {} scans per frame", f, num_scans[f],
                                   kMaxScansPerFrame));
  // One more than the largest NumScans, and the fixed number of pushes per frame: with at most 927
  // scans it is 928, and push numbers advance by 928 from one frame to the next.
  scan_max_index_ = *std::max_element(num_scans.begin(), num_scans.end()) + 1;
  const auto accumulation = bruker_float_column(frames_, "AccumulationTime", "Frames");
  for (std::size_t f = 0; f < accumulation.size(); ++f)
    if (!(accumulation[f] > 0.0) || !std::isfinite(accumulation[f]))
      throw ValueError(fmt::format("Frame {} has AccumulationTime {}; it must be positive", f, accumulation[f]));
  const double longest = *std::max_element(accumulation.begin(), accumulation.end());
  intensity_corrections_.resize(accumulation.size());
  // Scales each frame up to the longest accumulation: if the longest is 100 and this frame has 50,
  // its intensities are doubled. The factor is never below 1.
  for (std::size_t f = 0; f < accumulation.size(); ++f) intensity_corrections_[f] = longest / accumulation[f];
  if (fragment_frames_.has_column("Precursor")) {
    auto p = bruker_int_column(fragment_frames_, "Precursor", "the fragment table");
    // One past the largest precursor index, so 16 window groups numbered from 1 give 17. An empty
    // table gives 1, which keeps it usable as a divisor in get_spectrum.
    precursor_max_index_ = p.empty() ? 1 : *std::max_element(p.begin(), p.end()) + 1;
  } else {
    precursor_max_index_ = 1;
  }
  rts_ = bruker_float_column(frames_, "Time", "Frames");
  tics_ = bruker_float_column(frames_, "SummedIntensities", "Frames");
  if (acquisition_mode_ == "diaPASEF") cycle_ = get_quad_cycle(frames_, fragment_frames_, scan_max_index_);
  meta_data_ = read_bruker_meta_data(folder_);
  // Placed after the tables and metadata are loaded, so their own errors surface first, but before
  // peaks and axes are read for a mode that will be refused.
  if (acquisition_mode_ != "diaPASEF") throw ValueError("Only DIA-PASEF data is supported");

  const std::int64_t samples = digitizer_samples(meta_data_);
  const double compression = bruker_meta_number(meta_data_, "TimsCompressionType");
  if (compression != std::floor(compression))
    throw ValueError(fmt::format("TimsCompressionType {} is not an integer", compression));
  // The limit of samples + 1 equals the length requested for the m/z axis below, which
  // get_spectrum indexes directly with TOF indices. Change the two together.
  peaks_ = read_bruker_binary(frames_, folder_, static_cast<std::int64_t>(compression), 8,
                              static_cast<std::uint64_t>(samples) + 1);

  log::debug("Reading m/z values");
  auto mzs = read_mzs(folder_, samples + 1, meta_data_, options_.mz_estimation_from_frame);
  // The range is taken after narrowing to float, so its ends are values that spectra can actually
  // hold rather than doubles lying slightly outside them.
  std::vector<float> narrow(mzs.begin(), mzs.end());
  auto [lo, hi] = std::minmax_element(narrow.begin(), narrow.end());
  scan_mz_range_ = {*lo, *hi};
  mzs_ = SharedArray<float>(std::move(narrow));

  log::debug("Reading mobility values");
  auto mobilities = read_mobilities(folder_, scan_max_index_, meta_data_, options_.mobility_estimation_from_frame);
  mobilities_ = SharedArray<float>(std::vector<float>(mobilities.begin(), mobilities.end()));

  windows_ = distinct_windows(fragment_frames_);
}

std::string TimsParser::name() const { return folder_.stem().string(); }

std::int64_t TimsParser::n_spectra() const { return static_cast<std::int64_t>(scan_type_table().size()); }

const ScanTypeTable& TimsParser::scan_type_table() const {
  if (!scan_types_) build_scan_type_table();
  return *scan_types_;
}

// Fills a local table in stages: non-empty pushes first, then precursor, mobility, window and
// energy per row, and last the dense window index. Each stage reads columns set by the ones
// before, so their order matters.
void TimsParser::build_scan_type_table() const {
  ScanTypeTable t;
  const auto& indptr = peaks_.push_indptr;
  const std::size_t n_pushes = indptr.size() - 1;
  const auto smi = static_cast<std::size_t>(scan_max_index_);
  // The push of every peak: the first peak of each non-empty push starts a
  // spectrum. Push indices are bounded by the frames table, so no frame
  // index can fall outside the run here.
  for (std::size_t p = 0; p < n_pushes; ++p) {
    // Equal offsets mean an empty push. Offsets 0, 0, 3, 3, 5 describe four pushes, of which
    // pushes 1 and 3 become rows 0 and 1 with starts 0 and 3.
    if (indptr[p + 1] == indptr[p]) continue;
    t.start_indices.push_back(indptr[p]);
    // A push number is frame x scan_max_index + scan. With 928 scans per frame, push 2000 is frame
    // 2, scan 144.
    t.frame_indices.push_back(static_cast<std::uint32_t>(p / smi));
    t.scan_indices.push_back(static_cast<std::uint32_t>(p % smi));
  }
  const std::size_t n = t.size();

  QuadIndex quad = parse_quad_indptr(frames_, fragment_frames_, scan_max_index_, n_frames(), acquisition_mode_,
                                     indptr.span());
  // Finds the quadrupole segment holding each spectrum's first peak, which then stands for the
  // whole push. The result is checked before use because it indexes the segment's precursor
  // directly.
  auto segment = indptr_lookup_values(quad.boundaries, t.start_indices);
  t.precursor_indices.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (segment[i] < 0 || segment[i] >= static_cast<std::int64_t>(quad.precursors.size()))
      throw ValueError(fmt::format("Spectrum {} lies outside the quadrupole segments", i));
    t.precursor_indices[i] = quad.precursors[static_cast<std::size_t>(segment[i])];
  }

  t.mobility.resize(n);
  for (std::size_t i = 0; i < n; ++i) t.mobility[i] = mobilities_[t.scan_indices[i]];

  // Unisolated rows keep these defaults; the loop below skips precursor 0.
  t.window_rows.assign(n, -1);
  t.nce.assign(n, 0.0);
  // One precursor index can own several windows that cover different scan ranges, hence a list per
  // precursor, kept in windows_ order.
  std::unordered_map<std::int64_t, std::vector<std::int32_t>> windows_of;
  for (std::size_t w = 0; w < windows_.size(); ++w)
    windows_of[windows_[w].precursor].push_back(static_cast<std::int32_t>(w));
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t p = t.precursor_indices[i];
    if (p == 0) continue;
    const std::int64_t scan = t.scan_indices[i];
    std::int32_t found = -1;
    if (auto it = windows_of.find(p); it != windows_of.end()) {
      for (std::int32_t w : it->second) {
        const auto& win = windows_[static_cast<std::size_t>(w)];
        // The end scan is excluded, so with windows 100 to 400 and 400 to 700, scan 400 belongs to
        // the second. If ranges overlap, the earlier window wins.
        if (win.scan_begin <= scan && scan < win.scan_end) {
          found = w;
          break;
        }
      }
    }
    // The quadrupole segments and the fragment table must agree. Throwing here lets later code
    // rely on a non-zero precursor having a valid window row.
    if (found < 0)
      throw ValueError(fmt::format("Scan {} of frame {} has precursor {} but no window of it holds the scan", scan,
                                   t.frame_indices[i], p));
    t.window_rows[i] = found;
    t.nce[i] = windows_[static_cast<std::size_t>(found)].collision_energy / 100.0;
  }

  // Window index: rank of precursor x scan_max_index + scan among the
  // run's distinct values.
  std::vector<std::int64_t> keys(n);
  // Scan is below scan_max_index, so each pair gets its own key. With 928, precursor 2 and scan 5
  // give 1861.
  for (std::size_t i = 0; i < n; ++i)
    keys[i] = t.precursor_indices[i] * scan_max_index_ + static_cast<std::int64_t>(t.scan_indices[i]);
  // Ranks close the gaps between keys: 5, 1861, 5 become window indices 0, 1, 0. No index is left
  // without rows, and unisolated windows come first, ordered by scan.
  std::vector<std::int64_t> distinct = keys;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  t.window_index.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    t.window_index[i] = std::lower_bound(distinct.begin(), distinct.end(), keys[i]) - distinct.begin();
  // Stored only once complete, so a throw above leaves the cache empty and the next call starts
  // afresh.
  scan_types_ = std::move(t);
}

std::optional<Precursor> TimsParser::precursor(std::size_t row) const {
  const auto& t = scan_type_table();
  if (t.window_rows.at(row) < 0) return std::nullopt;
  const TimsWindow& w = windows_[static_cast<std::size_t>(t.window_rows[row])];
  return Precursor{w.isolation_mz, w.isolation_mz - w.isolation_width / 2.0,
                   w.isolation_mz + w.isolation_width / 2.0, static_cast<double>(t.mobility[row])};
}

Spectrum TimsParser::get_spectrum(std::int64_t scan_id) const {
  const auto& t = scan_type_table();
  const auto n = static_cast<std::int64_t>(t.size());
  if (scan_id < 0 || scan_id >= n)
    throw IndexError(fmt::format("scan id {} is out of range (0 to {})", scan_id, n - 1));
  const auto row = static_cast<std::size_t>(scan_id);
  const auto begin = static_cast<std::size_t>(t.start_indices[row]);
  // The next row's start serves as this row's end because the pushes skipped between them hold no
  // peaks. The last row runs to the end of the peak arrays.
  const auto end = row + 1 < t.size() ? static_cast<std::size_t>(t.start_indices[row + 1])
                                      : peaks_.tof_indices.size();
  const std::uint32_t frame = t.frame_indices[row];
  const double correction = intensity_corrections_[frame];

  std::vector<std::pair<float, float>> peaks(end - begin);
  for (std::size_t k = begin; k < end; ++k)
    peaks[k - begin] = {mzs_[peaks_.tof_indices[k]],
                        static_cast<float>(static_cast<double>(peaks_.intensities[k]) * correction)};
  // The merge below compares only neighbours, so equal m/z values must be adjacent. The stable
  // sort keeps their original order, which fixes the order in which floats are summed.
  if (!std::is_sorted(peaks.begin(), peaks.end(), [](const auto& a, const auto& b) { return a.first < b.first; }))
    std::stable_sort(peaks.begin(), peaks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<float> mzs;
  std::vector<float> ints;
  mzs.reserve(peaks.size());
  ints.reserve(peaks.size());
  for (const auto& [mz, intensity] : peaks) {
    // Peaks whose m/z is the same float are added together: 10 and 5 at one m/z leave a single
    // peak of 15. The resulting m/z values are strictly ascending.
    if (!mzs.empty() && mzs.back() == mz) {
      ints.back() += intensity;
    } else {
      mzs.push_back(mz);
      ints.push_back(intensity);
    }
  }

  SpectrumAttrs attrs;
  const std::int64_t p = t.precursor_indices[row];
  attrs.level = p == 0 ? 1 : 2;
  attrs.precursor = precursor(row);
  if (p == 0) {
    attrs.name = fmt::format("ms1 mobility={:.4f}", t.mobility[row]);
  } else {
    // Dereferencing is valid because building the table throws for any non-zero precursor without
    // a window.
    const Precursor& pr = *attrs.precursor;
    attrs.name = fmt::format("ms2 {:.4f}@hcd{:.2f} [{:.4f}-{:.4f}] mobility={:.4f}", pr.mz, t.nce[row] * 100.0,
                             pr.lower_mz, pr.upper_mz, t.mobility[row]);
  }
  attrs.scan_id = scan_id;
  attrs.centroided = false;
  attrs.nce = t.nce[row];
  attrs.scan_mz_range = scan_mz_range_;
  // This is the SummedIntensities of the whole frame, shared by all its scans and without the
  // accumulation correction applied to the peaks.
  attrs.tic = tics_[frame];
  // Integer division counted from the zeroth frame: with precursor_max_index_ 17, frame 16 is in
  // cycle 0 and frame 17 in cycle 1.
  attrs.cycle_index = static_cast<std::int64_t>(frame) / precursor_max_index_;
  attrs.window_index = t.window_index[row];
  attrs.precursor_index = p;
  attrs.scan_index = t.scan_indices[row];
  return Spectrum(SharedArray<float>(std::move(mzs)), SharedArray<float>(std::move(ints)), rts_[frame],
                  std::move(attrs));
}

std::string TimsParser::to_string() const { return fmt::format("TimsFileParser('{}')", folder_.string()); }

// ---------------------------------------------------------------------------
// TimsRun

namespace {

std::unique_ptr<TimsParser> open_tims(const fs::path& filename, const std::string& mode) {
  std::string suffix = filename.extension().string();
  std::string lower = suffix;
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values. The error below reports the suffix as it was given.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower != ".d") throw ValueError("unsupported file format: " + suffix);
  // Checked before the folder is read: reading a whole run for nothing is
  // the only thing a wrong mode could cost.
  if (mode != "canonical" && mode != "flat")
    throw ValueError(fmt::format("mode must be one of 'canonical', 'flat', not {}", mode));
  return std::make_unique<TimsParser>(filename);
}

// Inverts the row-to-window column. Rows are appended in ascending order, so each list follows
// frame order, and since window indices are dense no list is empty. A run without spectra gives no
// lists at all.
std::vector<std::vector<std::size_t>> rows_by_window(const TimsParser& parser) {
  const auto& t = parser.scan_type_table();
  std::int64_t n = 0;
  for (auto w : t.window_index) n = std::max(n, w + 1);
  std::vector<std::vector<std::size_t>> rows(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < t.size(); ++i) rows[static_cast<std::size_t>(t.window_index[i])].push_back(i);
  return rows;
}

}  // namespace

// Mode is copied rather than moved into the delegated call, because open_tims reads it in the same
// argument list and the evaluation order is unspecified.
TimsRun::TimsRun(const fs::path& filename, std::optional<std::string> name, std::optional<std::string> condition,
                 std::optional<std::int64_t> replicate, std::optional<bool> centroid, std::string mode,
                 TrimZeros trim_zeros)
    : TimsRun(open_tims(filename, mode), std::move(name), std::move(condition), replicate, centroid, mode,
              trim_zeros) {}

// The base class is initialised first and needs the name and window count, so it reads the
// parameter before ownership moves to parser_; window_rows_ must then use the member. The first
// grouping builds the scan type table, so its errors appear at construction, and the second reuses
// it.
TimsRun::TimsRun(std::unique_ptr<TimsParser> parser, std::optional<std::string> name,
                 std::optional<std::string> condition, std::optional<std::int64_t> replicate,
                 std::optional<bool> centroid, std::string mode, TrimZeros trim_zeros)
    : Run(name ? *name : parser->name(), rows_by_window(*parser).size(), std::move(condition), replicate),
      parser_(std::move(parser)),
      mode_(std::move(mode)),
      trim_threshold_(trim_threshold_of(trim_zeros)),
      window_rows_(rows_by_window(*parser_)) {
  if (centroid.value_or(false)) log::warning("Centroiding is not supported for TIMS-TOF data, ignoring the option");
}

// Spectra are gathered anew on each call and not kept here. Since the rows ascend, the map follows
// frame order before its layout is converted.
SpectraMapPtr TimsRun::fetch_item(std::size_t item) const {
  if (item >= window_rows_.size() || window_rows_[item].empty())
    throw ValueError(fmt::format("no scan type window found with window index {}", item));
  std::vector<Spectrum> spectra;
  spectra.reserve(window_rows_[item].size());
  for (auto row : window_rows_[item]) spectra.push_back(parser_->get_spectrum(static_cast<std::int64_t>(row)));
  SpectraMap flat(std::move(spectra));
  log::debug("Loaded {} spectra for {}", flat.length(), window_rows_[item].front());
  if (mode_ != "flat" && mode_ != "canonical") throw ValueError(fmt::format("unsupported mode: {}", mode_));
  return convert_spectra_map(flat, mode_, trim_threshold_);
}

WindowTable TimsRun::window_table() const {
  if (window_table_) return *window_table_;
  const auto& t = parser_->scan_type_table();
  const auto& frame_times = parser_->rts();
  std::vector<std::int64_t> start, frame, scan, precursor_index, level, labels;
  std::vector<float> mobility;
  std::vector<double> nce, p_mz, p_lower, p_upper, first_rt;
  for (std::size_t w = 0; w < window_rows_.size(); ++w) {
    // The first row can speak for the window: precursor, scan, mobility, energy and isolation
    // range are the same in all its rows. Start index, frame and first_rt describe only the
    // earliest spectrum.
    const std::size_t row = window_rows_[w].front();
    labels.push_back(static_cast<std::int64_t>(w));
    start.push_back(t.start_indices[row]);
    frame.push_back(t.frame_indices[row]);
    scan.push_back(t.scan_indices[row]);
    precursor_index.push_back(t.precursor_indices[row]);
    mobility.push_back(t.mobility[row]);
    nce.push_back(t.nce[row]);
    level.push_back(t.precursor_indices[row] == 0 ? 1 : 2);
    auto p = parser_->precursor(row);
    p_mz.push_back(p ? p->mz : kNaN);
    p_lower.push_back(p ? p->lower_mz : kNaN);
    p_upper.push_back(p ? p->upper_mz : kNaN);
    first_rt.push_back(frame_times[t.frame_indices[row]]);
  }
  WindowTable table;
  table.add_column("start_indices", std::move(start));
  table.add_column("frame_indices", std::move(frame));
  table.add_column("scan_indices", std::move(scan));
  table.add_column("precursor_indices", std::move(precursor_index));
  table.add_column("precursor_mobility", std::move(mobility));
  table.add_column("nce", std::move(nce));
  table.add_column("level", std::move(level));
  table.add_column("precursor_mz", std::move(p_mz));
  table.add_column("precursor_lower_mz", std::move(p_lower));
  table.add_column("precursor_upper_mz", std::move(p_upper));
  table.add_column("first_rt", std::move(first_rt));
  table.set_labels(std::move(labels), "window_index");
  // Kept for later calls, which get a copy of the stored table instead of rebuilding it.
  window_table_ = std::move(table);
  return *window_table_;
}

SharedArray<float> TimsRun::rts() const {
  // The double times are narrowed on the first call and the float array is kept. Index it by frame
  // number, not by spectrum or window.
  if (!rts_) {
    const auto& times = parser_->rts();
    rts_ = SharedArray<float>(std::vector<float>(times.begin(), times.end()));
  }
  return *rts_;
}

ReprAttrs TimsRun::repr_attrs() const {
  ReprAttrs attrs = Run::repr_attrs();
  attrs.emplace_back("mode", repr_value(mode_));
  attrs.emplace_back("n_spectra_maps", repr_value(length()));
  return attrs;
}

}  // namespace karvost::vyx
