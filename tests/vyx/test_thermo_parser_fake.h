/*
 * Serves scripted scans through the parser's own interface and records what was asked of it. A
 * test fills the path map, and opening a path copies its scans into a new raw file, which lends
 * them by pointer to its access object. Callers number scans from 1, so scan n is read at index n
 * - 1. The call counters and the last centroid choice belong to one opened file and start afresh
 * with each open.
 */
#pragma once
// An in-memory stand-in for the Thermo raw-file bridge: scripted scans with
// their events, statistics, peaks and trailers, served through the same
// interface the Thermo parser uses.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "vyx/parsers/thermo_bridge.h"

namespace karvost::testing {

namespace th = karvost::vyx::thermo;

class FakeScanEvent : public th::ScanEvent {
 public:
  th::MsOrderType order = th::MsOrderType::Ms;
  double mass = 0.0;
  double width = 0.0;
  double energy = 0.0;
  th::Range range{100.0, 2000.0};
  std::string text;

  th::MsOrderType ms_order() const override { return order; }
  // The index is ignored here and in the next three getters, so an event has one mass, width,
  // energy and range whatever is asked for.
  double get_mass(int) const override { return mass; }
  double get_isolation_width(int) const override { return width; }
  double get_energy(int) const override { return energy; }
  th::Range get_mass_range(int) const override { return range; }
  std::string to_string() const override { return text; }
};

struct FakeScan {
  std::shared_ptr<FakeScanEvent> event;
  th::ScanStatistics stats;
  std::vector<double> masses;
  std::vector<double> intensities;
  // Labels and values are parallel lists: "FT Resolution:" pairs with "60000". Scans that set no
  // trailer share this one.
  th::LogEntry trailer{{"FT Resolution:"}, {"60000"}};
};

// An MS1 event and an MS2 event of a given window.
inline std::shared_ptr<FakeScanEvent> ms1_event(std::string text = "FTMS + p NSI Full ms [380.0000-980.0000]") {
  auto e = std::make_shared<FakeScanEvent>();
  e->order = th::MsOrderType::Ms;
  e->range = {380.0, 980.0};
  e->text = std::move(text);
  return e;
}
inline std::shared_ptr<FakeScanEvent> ms2_event(double mass, double width = 20.0, double energy = 27.0) {
  auto e = std::make_shared<FakeScanEvent>();
  e->order = th::MsOrderType::Ms2;
  e->mass = mass;
  e->width = width;
  e->energy = energy;
  e->range = {145.0, 1450.0};
  e->text = fmt::format("FTMS + c NSI d Full ms2 {:.4f}@hcd{:.2f} [145.0000-1450.0000]", mass, energy);
  return e;
}

class FakeAccess : public th::RawFileAccess {
 public:
  // Borrowed from the owning raw file, which must set it before events are requested.
  const std::vector<FakeScan>* scans = nullptr;
  std::string model;
  std::vector<th::ScanEventPtr> get_scan_events(std::int64_t first, std::int64_t last) const override {
    std::vector<th::ScanEventPtr> out;
    // Both ends are included: 2 to 3 reads indices 1 and 2. Callers keep the numbers within the
    // scripted scans; first above last gives an empty list.
    for (std::int64_t i = first; i <= last; ++i) out.push_back((*scans)[static_cast<std::size_t>(i - 1)].event);
    return out;
  }
  th::InstrumentData get_instrument_data() const override { return {model}; }
};

class FakeRawFile : public th::RawFile {
 public:
  FakeRawFile(std::string filename, std::vector<FakeScan> scans, std::string model = "Orbitrap Exploris 480")
      : filename_(std::move(filename)), scans_(std::move(scans)) {
    // The pointer refers to this object's own member, so the object has to stay where it was
    // built. Handing it out by unique_ptr keeps it in place.
    access_.scans = &scans_;
    access_.model = std::move(model);
  }
  const std::string& filename() const override { return filename_; }
  const th::RawFileAccess& raw_file_access() const override { return access_; }
  std::int64_t number_of_scans() const override { return static_cast<std::int64_t>(scans_.size()); }
  std::int64_t first_scan() const override { return 1; }
  // Equals the count because numbering starts at 1. With no scans it is 0, below first_scan(), so
  // every peak request is out of bounds.
  std::int64_t last_scan() const override { return number_of_scans(); }
  th::ScanStatistics get_scan_stats_for_scan_number(std::int64_t n) const override {
    // Counted before the lookup, so a request that throws is counted too.
    ++stats_calls;
    return scans_.at(static_cast<std::size_t>(n - 1)).stats;
  }
  th::LogEntry get_trailer_extra_information(std::int64_t n) const override {
    return scans_.at(static_cast<std::size_t>(n - 1)).trailer;
  }
  th::ScanPeaks get_scan_from_scan_number(std::int64_t n, std::optional<bool> centroid,
                                          const th::ScanStatistics* stats) const override {
    ++peak_calls;
    last_centroid = centroid;
    if (n < first_scan() || n > last_scan())
      throw ValueError(fmt::format("The scan number {} is out of bounds. Valid range {} - {}.", n,
                                   first_scan(), last_scan()));
    const FakeScan& s = scans_[static_cast<std::size_t>(n - 1)];
    // Statistics passed by the caller win over the scripted ones.
    bool is_centroid = (stats ? *stats : s.stats).is_centroid_scan;
    // Only an explicit false is refused on a centroid scan; true or no choice returns the scripted
    // peaks.
    if (is_centroid && centroid && !*centroid) throw ValueError("No profile data available for the scans");
    return {s.masses, s.intensities, std::vector<double>(s.masses.size(), 0.0)};
  }
  std::shared_ptr<const th::SampleInformation> sample_information() const override { return nullptr; }
  std::shared_ptr<const th::FileHeader> file_header() const override { return nullptr; }
  std::shared_ptr<const th::WrappedRunHeader> run_header() const override { return nullptr; }

  mutable int stats_calls = 0;
  // Peak requests and the centroid choice of the latest one, so that tests
  // can tell what the parser asked of the bridge.
  mutable int peak_calls = 0;
  // Empty before the first request and also after one that left the choice open; peak_calls tells
  // the two apart.
  mutable std::optional<bool> last_centroid;

 private:
  std::string filename_;
  std::vector<FakeScan> scans_;
  FakeAccess access_;
};

// A bridge that serves scripted files by path.
class FakeBridge : public th::ThermoBridge {
 public:
  // Path to scans and instrument model.
  std::map<std::string, std::pair<std::vector<FakeScan>, std::string>> files;
  std::unique_ptr<th::RawFile> open(const std::filesystem::path& path, th::Device, int) const override {
    // Paths match as exact text: "a.raw" does not find "./a.raw".
    auto it = files.find(path.string());
    if (it == files.end())
      throw FileNotFoundError(fmt::format("No raw file with path \"{}\" found.", path.string()));
    // The scan list is copied, but the events inside are shared pointers, so changing an event
    // shows in every opened file.
    return std::make_unique<FakeRawFile>(path.string(), it->second.first, it->second.second);
  }
};

}  // namespace karvost::testing
