#include "halvane/thermo_bridge_impl.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "halvane/raw_file.h"
#include "halvane/startup.h"

namespace karvost::halvane {

namespace th = vyx::thermo;

namespace {

// ---- records handed through to the parser's callers

class BridgedSampleInformation final : public th::SampleInformation {
 public:
  explicit BridgedSampleInformation(halvane::SampleInformation record) : record_(std::move(record)) {}
  const halvane::SampleInformation& record() const { return record_; }

 private:
  halvane::SampleInformation record_;
};

class BridgedFileHeader final : public th::FileHeader {
 public:
  explicit BridgedFileHeader(halvane::FileHeader record) : record_(std::move(record)) {}
  const halvane::FileHeader& record() const { return record_; }

 private:
  halvane::FileHeader record_;
};

class BridgedRunHeader final : public th::WrappedRunHeader {
 public:
  explicit BridgedRunHeader(halvane::WrappedRunHeader record) : record_(std::move(record)) {}
  const halvane::WrappedRunHeader& record() const { return record_; }

 private:
  halvane::WrappedRunHeader record_;
};

// ---- scan events

// One vendor event, shared by every scan that the vendor gives it for. The
// parser asks each scan's event for the same few values of MS step 0, so
// they are read from the vendor once, on first use.
//
// No lock is held while the runtime is called: a thread that waits on a lock
// of ours while attached to the runtime could stall the runtime's garbage
// collector, which must stop every attached thread. Two threads that miss
// at once both read the same value; the first one stored wins.
class BridgedScanEvent final : public th::ScanEvent {
 public:
  explicit BridgedScanEvent(halvane::ScanEvent event) : event_(std::move(event)) {}

  th::MsOrderType ms_order() const override {
    return cached(ms_order_, [&] { return event_.ms_order(); });
  }
  double get_mass(int index) const override {
    if (index != 0) return event_.get_mass(index);
    return cached(mass0_, [&] { return event_.get_mass(0); });
  }
  double get_isolation_width(int index) const override {
    if (index != 0) return event_.get_isolation_width(index);
    return cached(width0_, [&] { return event_.get_isolation_width(0); });
  }
  double get_energy(int index) const override {
    if (index != 0) return event_.get_energy(index);
    return cached(energy0_, [&] { return event_.get_energy(0); });
  }
  th::Range get_mass_range(int index) const override {
    auto read = [&] {
      halvane::Range r = event_.get_mass_range(index);
      return th::Range{r.low(), r.high()};
    };
    if (index != 0) return read();
    return cached(range0_, read);
  }
  std::string to_string() const override {
    return cached(text_, [&] { return event_.to_string(); });
  }

  const halvane::ScanEvent& event() const { return event_; }

 private:
  template <class T, class F>
  T cached(std::optional<T>& slot, F&& read) const {
    {
      std::lock_guard lock(mutex_);
      if (slot) return *slot;
    }
    T value = read();
    std::lock_guard lock(mutex_);
    if (!slot) slot = std::move(value);
    return *slot;
  }

  halvane::ScanEvent event_;
  mutable std::mutex mutex_;
  mutable std::optional<th::MsOrderType> ms_order_;
  mutable std::optional<double> mass0_, width0_, energy0_;
  mutable std::optional<th::Range> range0_;
  mutable std::optional<std::string> text_;
};

class BridgedRawFileAccess final : public th::RawFileAccess {
 public:
  explicit BridgedRawFileAccess(const halvane::RawFileAccess& access) : access_(access) {}

  std::vector<th::ScanEventPtr> get_scan_events(std::int64_t first, std::int64_t last) const override {
    std::vector<halvane::ScanEvent> events = access_.get_scan_events(static_cast<int>(first), static_cast<int>(last));
    // Scans of one programmed event share one vendor object: give them one
    // adapter too (the last one hit is the likeliest).
    std::vector<std::shared_ptr<const BridgedScanEvent>> unique;
    std::vector<th::ScanEventPtr> out;
    out.reserve(events.size());
    std::size_t last_hit = 0;
    for (auto& ev : events) {
      const NetObject& obj = ev.get_wrapped_object();
      std::shared_ptr<const BridgedScanEvent> hit;
      if (last_hit < unique.size() && unique[last_hit]->event().get_wrapped_object().same_as(obj)) {
        hit = unique[last_hit];
      } else {
        for (std::size_t k = 0; k < unique.size(); ++k)
          if (unique[k]->event().get_wrapped_object().same_as(obj)) {
            hit = unique[k];
            last_hit = k;
            break;
          }
      }
      if (!hit) {
        hit = std::make_shared<const BridgedScanEvent>(std::move(ev));
        unique.push_back(hit);
        last_hit = unique.size() - 1;
      }
      out.push_back(hit);
    }
    return out;
  }

  th::InstrumentData get_instrument_data() const override {
    th::InstrumentData data;
    data.model = access_.get_instrument_data().model();
    return data;
  }

 private:
  const halvane::RawFileAccess& access_;
};

class BridgedRawFile final : public th::RawFile {
 public:
  explicit BridgedRawFile(std::unique_ptr<halvane::RawFile> raw)
      : raw_(std::move(raw)), access_(raw_->raw_file_access()) {}

  const std::string& filename() const override { return raw_->filename(); }
  const th::RawFileAccess& raw_file_access() const override { return access_; }

  // A finished file does not change: the stream's scan count is read once.
  // (No lock is held across the runtime call, as above.)
  std::int64_t number_of_scans() const override {
    std::int64_t n = n_scans_.load(std::memory_order_acquire);
    if (n < 0) {
      n = raw_->number_of_scans();
      n_scans_.store(n, std::memory_order_release);
    }
    return n;
  }
  std::int64_t first_scan() const override { return raw_->first_scan(); }
  std::int64_t last_scan() const override { return raw_->last_scan(); }

  th::ScanStatistics get_scan_stats_for_scan_number(std::int64_t scan_number) const override {
    auto record = std::make_shared<const halvane::ScanStatistics>(raw_->get_scan_stats_for_scan_number(scan_number));
    th::ScanStatistics s;
    s.start_time = record->start_time();
    s.is_centroid_scan = record->is_centroid_scan();
    s.low_mass = record->low_mass();
    s.high_mass = record->high_mass();
    s.base_peak_mass = record->base_peak_mass();
    s.base_peak_intensity = record->base_peak_intensity();
    s.tic = record->tic();
    s.cycle_number = record->cycle_number();
    s.bridge_record = record;
    return s;
  }

  th::LogEntry get_trailer_extra_information(std::int64_t scan_number) const override {
    halvane::LogEntry entry = raw_->get_trailer_extra_information(scan_number);
    return th::LogEntry{entry.labels(), entry.values()};
  }

  th::ScanPeaks get_scan_from_scan_number(std::int64_t scan_number, std::optional<bool> centroid,
                                          const th::ScanStatistics* stats) const override {
    // The parser's statistics carry our record when they came from this
    // bridge; otherwise the raw file reads the statistics itself.
    const halvane::ScanStatistics* record =
        stats ? static_cast<const halvane::ScanStatistics*>(stats->bridge_record.get()) : nullptr;
    ScanArrays arrays = raw_->get_scan_from_scan_number(scan_number, centroid, record);
    return th::ScanPeaks{std::move(arrays.masses), std::move(arrays.intensities), std::move(arrays.charges)};
  }

  std::shared_ptr<const th::SampleInformation> sample_information() const override {
    return std::make_shared<BridgedSampleInformation>(raw_->sample_information());
  }
  std::shared_ptr<const th::FileHeader> file_header() const override {
    auto header = raw_->file_header();
    if (!header) return nullptr;
    return std::make_shared<BridgedFileHeader>(std::move(*header));
  }
  std::shared_ptr<const th::WrappedRunHeader> run_header() const override {
    return std::make_shared<BridgedRunHeader>(raw_->run_header());
  }

 private:
  std::unique_ptr<halvane::RawFile> raw_;
  BridgedRawFileAccess access_;
  mutable std::atomic<std::int64_t> n_scans_{-1};
};

}  // namespace

std::unique_ptr<th::RawFile> ThermoBridgeImpl::open(const std::filesystem::path& path, th::Device device,
                                                    int instrument_index) const {
  return to_vyx_raw_file(std::make_unique<halvane::RawFile>(path, device, instrument_index));
}

std::unique_ptr<th::RawFile> to_vyx_raw_file(std::unique_ptr<RawFile> raw_file) {
  if (!raw_file) throw ValueError("to_vyx_raw_file needs an open raw file");
  return std::make_unique<BridgedRawFile>(std::move(raw_file));
}

std::shared_ptr<const th::ThermoBridge> load_thermo_bridge() {
  if (!thermo_available()) return nullptr;
  static const auto bridge = std::make_shared<const ThermoBridgeImpl>();
  return bridge;
}

}  // namespace karvost::halvane
