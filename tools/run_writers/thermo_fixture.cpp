#include "run_writers/thermo_fixture.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace karvost::testing {
namespace {

// Little-endian primitives as the reader's BinaryReader expects them; texts
// carry a 7-bit encoded byte length, then UTF-8.
class Out {
 public:
  void i32(std::int32_t v) { raw(&v, 4); }
  void i64(std::int64_t v) { raw(&v, 8); }
  void f64(double v) { raw(&v, 8); }
  // One byte, unlike the four of an i32.
  void flag(bool v) { buf_.push_back(v ? '\1' : '\0'); }
  // The length counts bytes, not characters, and goes out in groups of 7 bits, lowest first, with
  // the high bit set while more follow. 300 bytes give 0xAC 0x02; an empty text is a single 0
  // byte.
  void text(const std::string& s) {
    auto n = static_cast<std::uint32_t>(s.size());
    while (n >= 0x80) {
      buf_.push_back(static_cast<char>((n & 0x7F) | 0x80));
      n >>= 7;
    }
    buf_.push_back(static_cast<char>(n));
    buf_ += s;
  }
  void texts(const std::vector<std::string>& v) {
    i32(static_cast<std::int32_t>(v.size()));
    for (const auto& s : v) text(s);
  }
  // `n` values; an empty vector stands for n zeros.
  void array(const std::vector<double>& v, std::size_t n, const char* what) {
    // No count is written here, so the caller has to put n in front for the reader to know how far
    // the values go.
    if (!v.empty() && v.size() != n)
      throw std::runtime_error(fmt::format("thermo fixture: {} has {} values, expected {}", what, v.size(), n));
    for (std::size_t i = 0; i < n; ++i) f64(v.empty() ? 0.0 : v[i]);
  }
  // Seven 32-bit integers, 28 bytes in all.
  void date(const ThermoFixtureDate& d) {
    for (int v : {d.year, d.month, d.day, d.hour, d.minute, d.second, d.millisecond}) i32(v);
  }
  const std::string& bytes() const { return buf_; }

 private:
  // Copies the value's memory as it stands, so n has to be the exact width of the type passed in.
  void raw(const void* p, std::size_t n) {
    // The build targets little-endian machines only (x86-64, arm64).
    buf_.append(static_cast<const char*>(p), n);
  }
  std::string buf_;
};

// Serves both the MS instrument of the run and the instrument of each further device, so a field
// added here changes both records.
void put_instrument(Out& o, const ThermoFixtureInstrument& in) {
  o.text(in.name);
  o.text(in.model);
  o.text(in.serial_number);
  o.text(in.software_version);
  o.text(in.hardware_version);
  o.texts(in.channel_labels);
  o.i32(in.units);
  o.text(in.flags);
  o.text(in.axis_label_x);
  o.text(in.axis_label_y);
  o.flag(in.is_valid);
  o.flag(in.has_accurate_mass_precursors);
}

// The raw file name is the one field with a fallback: when empty it takes default_raw_name, the
// name of the file being written.
void put_sample(Out& o, const ThermoFixtureSample& s, const std::string& default_raw_name) {
  o.text(s.sample_name);
  o.text(s.sample_id);
  o.i32(s.sample_type);
  o.text(s.comment);
  o.i32(s.row_number);
  o.text(s.path);
  o.text(s.raw_file_name.empty() ? default_raw_name : s.raw_file_name);
  o.text(s.instrument_method_file);
  o.text(s.processing_method_file);
  o.text(s.calibration_file);
  o.text(s.calibration_level);
  o.text(s.vial);
  o.f64(s.injection_volume);
  o.f64(s.sample_volume);
  o.f64(s.sample_weight);
  o.f64(s.istd_amount);
  o.f64(s.dilution_factor);
  o.text(s.barcode);
  o.i32(s.barcode_status);
  if (s.user_text.size() > 20) throw std::runtime_error("thermo fixture: more than 20 user text columns");
  o.texts(s.user_text);
}

void put_file_header(Out& o, const ThermoFixtureFileHeader& h) {
  o.text(h.who_created_id);
  o.text(h.who_created_logon);
  o.text(h.who_modified_id);
  o.text(h.who_modified_logon);
  o.text(h.file_description);
  o.date(h.creation_date);
  o.date(h.modified_date);
  o.i32(h.revision);
  o.i32(h.number_of_times_modified);
  o.i32(h.number_of_times_calibrated);
  o.i32(h.file_type);
}

// The remaining fields are written even when present is false, so the record has the same sequence
// of fields either way.
void put_auto_sampler(Out& o, const ThermoFixtureAutoSampler& a) {
  o.flag(a.present);
  o.i32(a.tray_index);
  o.i32(a.vial_index);
  o.i32(a.vials_per_tray);
  o.i32(a.vials_per_tray_x);
  o.i32(a.vials_per_tray_y);
  o.i32(a.tray_shape);
  o.text(a.tray_name);
}

// Shared by the status log and the tune data. Labels and values go out as two separate lists, each
// with its own count, and are matched by position, hence the length check.
void put_log(Out& o, const std::vector<ThermoFixtureLogEntry>& log) {
  o.i32(static_cast<std::int32_t>(log.size()));
  for (const auto& e : log) {
    if (e.labels.size() != e.values.size())
      throw std::runtime_error("thermo fixture: a log entry has labels and values of different length");
    o.f64(e.rt_minutes);
    o.texts(e.labels);
    o.texts(e.values);
  }
}

}  // namespace

// FTMS, NSI, Full and hcd are fixed text: a scan with another analyzer, ionization mode or
// activation still gets them unless it brings its own filter. Any polarity other than 0 reads as
// "+".
std::string thermo_fixture_filter(const ThermoFixtureScan& scan) {
  const char* kind = scan.centroid ? "c" : "p";
  const char* pol = scan.polarity == 0 ? "-" : "+";
  std::string out = fmt::format("FTMS {} {} NSI Full ms", pol, kind);
  if (scan.ms_order >= 2) {
    out += std::to_string(scan.ms_order);
    for (const auto& r : scan.reactions) out += fmt::format(" {:.4f}@hcd{:.2f}", r.precursor_mass, r.collision_energy);
  }
  out += fmt::format(" [{:.4f}-{:.4f}]", scan.low_mass, scan.high_mass);
  return out;
}

void write_thermo_fixture(const std::filesystem::path& path, const ThermoFixtureRun& run) {
  // Resolve the numbers the run leaves to the scans.
  std::vector<std::int64_t> numbers;
  std::vector<std::int64_t> cycles;
  std::int64_t next = run.first_scan;
  std::int64_t cycle = 0;
  for (const auto& s : run.scans) {
    // An explicit number also resets the count: with first_scan 1, the settings 0, 0, 10, 0 become
    // 1, 2, 10, 11.
    std::int64_t n = s.scan_number != 0 ? s.scan_number : next;
    numbers.push_back(n);
    next = n + 1;
    // An MS1 scan opens a new cycle. The test for 0 puts MS2 scans ahead of any MS1 into cycle 1,
    // so MS2, MS2, MS1, MS2 gives 1, 1, 2, 2. An explicit cycle_number replaces the value for its
    // own scan and leaves the count alone.
    if (s.ms_order <= 1 || cycle == 0) ++cycle;
    cycles.push_back(s.cycle_number != 0 ? s.cycle_number : cycle);
  }
  // value_or evaluates its argument even when the optional is set, so the empty checks are needed
  // before back() and front(). A run without scans ends at first_scan - 1, an empty range.
  std::int64_t last = run.last_scan.value_or(numbers.empty() ? run.first_scan - 1 : numbers.back());
  double start = run.start_time.value_or(run.scans.empty() ? 0.0 : run.scans.front().rt_minutes);
  double end = run.end_time.value_or(run.scans.empty() ? 0.0 : run.scans.back().rt_minutes);
  double low = 0.0;
  double high = 0.0;
  for (std::size_t i = 0; i < run.scans.size(); ++i) {
    // The first scan seeds both limits; starting from 0.0 would pin the minimum at 0. Scans of all
    // levels count, so ranges of 400-1000 and 100-2000 give 100 and 2000.
    low = i == 0 ? run.scans[i].low_mass : std::min(low, run.scans[i].low_mass);
    high = i == 0 ? run.scans[i].high_mass : std::max(high, run.scans[i].high_mass);
  }
  low = run.low_mass.value_or(low);
  high = run.high_mass.value_or(high);

  // The magic goes first as raw bytes, then the records.
  std::string head(kThermoFixtureMagic);
  Out body;
  body.i32(kThermoFixtureVersion);
  body.date(run.creation_date);
  put_instrument(body, run.instrument);
  put_sample(body, run.sample, path.filename().string());
  put_file_header(body, run.file_header);
  put_auto_sampler(body, run.auto_sampler);
  body.text(run.instrument_method);

  // first_scan is written as the run gives it, even when the first scan carries an explicit
  // scan_number.
  body.i64(run.first_scan);
  body.i64(last);
  body.f64(start);
  body.f64(end);
  body.f64(low);
  body.f64(high);
  body.f64(run.mass_resolution);
  body.f64(run.expected_runtime);
  body.i32(run.tolerance_unit);
  body.text(run.comment_1);
  body.text(run.comment_2);
  body.flag(run.open_error);
  body.text(run.open_error_text);

  body.i32(static_cast<std::int32_t>(run.scans.size()));
  for (std::size_t i = 0; i < run.scans.size(); ++i) {
    const auto& s = run.scans[i];
    body.i64(numbers[i]);
    body.f64(s.rt_minutes);
    body.i32(s.ms_order);
    body.text(s.filter.empty() ? thermo_fixture_filter(s) : s.filter);
    // The count follows the reactions vector, not ms_order, so reactions set on an MS1 scan are
    // written too.
    body.i32(static_cast<std::int32_t>(s.reactions.size()));
    for (const auto& r : s.reactions) {
      body.f64(r.precursor_mass);
      body.f64(r.isolation_width);
      body.f64(r.collision_energy);
      body.i32(r.activation);
      body.flag(r.collision_energy_valid);
      body.f64(r.isolation_width_offset);
      body.flag(r.precursor_range_is_valid);
      body.f64(r.first_precursor_mass);
      body.f64(r.last_precursor_mass);
    }
    body.f64(s.low_mass);
    body.f64(s.high_mass);
    body.flag(s.centroid);
    body.i32(s.polarity);
    body.i32(s.mass_analyzer);
    body.i32(s.ionization_mode);
    body.i32(s.scan_mode);
    body.i64(cycles[i]);
    // masses sets the peak count for the whole scan. Intensities must match it even when empty,
    // while the other arrays may be left empty and are then written as zeros.
    std::size_t n = s.masses.size();
    if (s.intensities.size() != n)
      throw std::runtime_error(
          fmt::format("thermo fixture: scan {} has {} masses and {} intensities", numbers[i], n, s.intensities.size()));
    body.i32(static_cast<std::int32_t>(n));
    body.array(s.masses, n, "masses");
    body.array(s.intensities, n, "intensities");
    body.array(s.charges, n, "charges");
    body.array(s.noises, n, "noises");
    body.array(s.baselines, n, "baselines");
    body.array(s.resolutions, n, "resolutions");
    if (!s.flags.empty() && s.flags.size() != n)
      throw std::runtime_error(
          fmt::format("thermo fixture: scan {} has {} flags, expected {}", numbers[i], s.flags.size(), n));
    // Flags are 32-bit integers, so they cannot go through array(), which writes doubles; the same
    // rule of zeros for an empty vector is repeated here.
    for (std::size_t k = 0; k < n; ++k) body.i32(s.flags.empty() ? 0 : s.flags[k]);
    // Profile points have their own count, independent of the centroid peaks, and a scan may hold
    // both, either or neither.
    std::size_t np = s.profile_masses.size();
    if (s.profile_intensities.size() != np)
      throw std::runtime_error(
          fmt::format("thermo fixture: scan {} has profile arrays of different length", numbers[i]));
    body.i32(static_cast<std::int32_t>(np));
    body.array(s.profile_masses, np, "profile masses");
    body.array(s.profile_intensities, np, "profile intensities");
    body.i32(static_cast<std::int32_t>(s.trailer.size()));
    for (const auto& [label, value] : s.trailer) {
      body.text(label);
      body.text(value);
    }
  }
  put_log(body, run.status_log);
  put_log(body, run.tune_data);
  body.i32(static_cast<std::int32_t>(run.error_log.size()));
  for (const auto& e : run.error_log) {
    body.f64(e.rt_minutes);
    body.text(e.message);
  }
  body.i32(static_cast<std::int32_t>(run.other_devices.size()));
  for (const auto& d : run.other_devices) {
    // A single count is written for both arrays, so they have to agree before anything of the
    // device goes out.
    if (d.times.size() != d.values.size())
      throw std::runtime_error("thermo fixture: a device has times and values of different length");
    body.i32(d.device);
    put_instrument(body, d.instrument);
    body.i32(static_cast<std::int32_t>(d.times.size()));
    body.array(d.times, d.times.size(), "device times");
    body.array(d.values, d.values.size(), "device values");
  }
  // Closing marker, written as a text and so preceded by its length byte 5.
  body.text("KVEND");

  // Binary mode keeps newline translation from altering bytes on platforms that do it; trunc
  // replaces an existing file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  out.write(body.bytes().data(), static_cast<std::streamsize>(body.bytes().size()));
  // Closing flushes what is still buffered, so a full disk may show only here. Stream errors
  // stick, so the one check afterwards covers both writes and the close.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// scan_number and cycle_number stay 0, which leaves the numbering to write_thermo_fixture.
ThermoFixtureScan thermo_scan_from_spectrum(const MzmlFixtureSpectrum& spectrum) {
  ThermoFixtureScan s;
  // The spectrum counts in seconds and the raw format in minutes: 90 s becomes 1.5.
  s.rt_minutes = spectrum.rt_seconds / 60.0;
  s.ms_order = spectrum.level;
  s.filter = spectrum.filter.empty() ? thermo_filter(spectrum) : spectrum.filter;
  s.low_mass = spectrum.scan_lower;
  s.high_mass = spectrum.scan_upper;
  s.centroid = true;
  // Precursors are taken over only above MS1, so an MS1 scan has no reactions.
  if (spectrum.level >= 2) {
    for (const auto& p : spectrum.precursors) {
      ThermoFixtureReaction r;
      r.precursor_mass = p.target_mz;
      // The offsets are distances to either side of the target, so 12.5 and 12.5 give a width of
      // 25.
      r.isolation_width = p.lower_offset + p.upper_offset;
      r.collision_energy = p.collision_energy;
      s.reactions.push_back(r);
    }
  }
  s.masses = spectrum.mzs;
  s.intensities = spectrum.ints;
  // Trailer values are texts, numbers included, and only the resolution depends on the level.
  s.trailer = {{"Charge State:", "0"},
               {"Ion Injection Time (ms):", "22.000"},
               {"FT Resolution:", spectrum.level == 1 ? "120000" : "30000"},
               {"Scan Description:", ""}};
  return s;
}

// Scans are appended in the order the spectra arrive, and that order later decides their numbers:
// 3 cycles of 4 windows give scans 1 to 15. Everything else in the run keeps its defaults.
ThermoFixtureRun make_thermo_dia_run(const DiaFixture& dia) {
  ThermoFixtureRun run;
  for_each_dia_spectrum(dia, [&](const MzmlFixtureSpectrum& s) { run.scans.push_back(thermo_scan_from_spectrum(s)); });
  return run;
}

}  // namespace karvost::testing
