// Conversion library for timsTOF ".d" folders: TOF index to m/z and scan
// number to 1/K0, computed from the folder's own acquisition metadata.
//
// The conversions are the first-order instrument relations, without any
// calibration table: a time-of-flight digitizer sample i of N
// (= DigitizerNumSamples + 1) samples spanning the acquisition range
// [MzAcqRangeLower, MzAcqRangeUpper] has
//     m/z = (sqrt(lower) + i (sqrt(upper) - sqrt(lower)) / N)^2,
// flight time growing with the square root of m/z; and scan s of a frame
// with S scans (= its NumScans + 1) on a linear mobility ramp from
// OneOverK0AcqRangeUpper down to OneOverK0AcqRangeLower has
//     1/K0 = upper - (upper - lower) / S x s.
//
// Entry points: handles are non-zero on success and 0 on failure;
// conversions return 1 on success and 0 for an unknown handle or frame.
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#define TIMSDATA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Folder {
  double mz_lower = 0.0;
  double mz_upper = 0.0;
  double samples = 0.0;  // N, the number of TOF indices
  double k0_lower = 0.0;
  double k0_upper = 0.0;
  std::map<std::int64_t, std::int64_t> num_scans;  // frame Id -> NumScans
};

struct Registry {
  std::mutex mutex;
  std::uint64_t next = 1;
  std::map<std::uint64_t, Folder> folders;
  std::uint32_t n_threads = 1;  // the conversions are cheap and run on the caller's thread
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string file_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + "?mode=ro";
}

bool to_number(std::string_view v, double& out) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return !v.empty() && ec == std::errc() && ptr == v.data() + v.size() && std::isfinite(out);
}

// Reads the metadata and the scan counts; false when anything is missing.
bool load(const std::string& folder, Folder& out) {
  std::string path = folder + "/analysis.tdf";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file_uri(path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  bool ok = true;
  std::map<std::string, std::string> meta;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT Key, Value FROM GlobalMetaData", -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* k = sqlite3_column_text(stmt, 0);
      const auto* v = sqlite3_column_text(stmt, 1);
      if (k && v) meta[reinterpret_cast<const char*>(k)] = reinterpret_cast<const char*>(v);
    }
  } else {
    ok = false;
  }
  sqlite3_finalize(stmt);
  stmt = nullptr;
  if (ok && sqlite3_prepare_v2(db, "SELECT Id, NumScans FROM Frames", -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW)
      out.num_scans[sqlite3_column_int64(stmt, 0)] = sqlite3_column_int64(stmt, 1);
  } else {
    ok = false;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (!ok) return false;

  auto number = [&](const char* key, double& value) {
    auto it = meta.find(key);
    return it != meta.end() && to_number(it->second, value);
  };
  double digitizer = 0.0;
  if (!number("MzAcqRangeLower", out.mz_lower) || !number("MzAcqRangeUpper", out.mz_upper) ||
      !number("DigitizerNumSamples", digitizer) || !number("OneOverK0AcqRangeLower", out.k0_lower) ||
      !number("OneOverK0AcqRangeUpper", out.k0_upper))
    return false;
  if (out.mz_lower < 0.0 || out.mz_upper < 0.0 || digitizer < 0.0) return false;
  out.samples = digitizer + 1.0;
  return true;
}

const Folder* find(std::uint64_t handle) {
  auto& r = registry();
  auto it = r.folders.find(handle);
  return it == r.folders.end() ? nullptr : &it->second;
}

}  // namespace

TIMSDATA_EXPORT std::uint64_t tims_open(const char* utf8_path, std::uint32_t /*use_recalibration*/) {
  if (!utf8_path) return 0;
  Folder folder;
  if (!load(utf8_path, folder)) return 0;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::uint64_t handle = r.next++;
  r.folders.emplace(handle, std::move(folder));
  return handle;
}

TIMSDATA_EXPORT void tims_close(std::uint64_t handle) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.folders.erase(handle);
}

TIMSDATA_EXPORT void tims_set_num_threads(std::uint32_t n_threads) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.n_threads = n_threads;
}

TIMSDATA_EXPORT std::uint32_t tims_index_to_mz(std::uint64_t handle, std::int64_t frame_id, const double* in,
                                               double* out, std::uint32_t count) {
  std::lock_guard lock(registry().mutex);
  const Folder* f = find(handle);
  if (!f || !f->num_scans.count(frame_id) || (count > 0 && (!in || !out))) return 0;
  const double lo = std::sqrt(f->mz_lower);
  const double span = std::sqrt(f->mz_upper) - lo;
  for (std::uint32_t i = 0; i < count; ++i) {
    double r = lo + in[i] * span / f->samples;
    out[i] = r * r;
  }
  return 1;
}

TIMSDATA_EXPORT std::uint32_t tims_scannum_to_oneoverk0(std::uint64_t handle, std::int64_t frame_id,
                                                        const double* in, double* out, std::uint32_t count) {
  std::lock_guard lock(registry().mutex);
  const Folder* f = find(handle);
  if (!f || (count > 0 && (!in || !out))) return 0;
  auto it = f->num_scans.find(frame_id);
  if (it == f->num_scans.end() || it->second < 0) return 0;
  const double step = (f->k0_upper - f->k0_lower) / static_cast<double>(it->second + 1);
  for (std::uint32_t i = 0; i < count; ++i) out[i] = f->k0_upper - step * in[i];
  return 1;
}
