#pragma once
// The container file of converted runs ("converted.vyx").
//
// An HDF5 file with the root attributes `version` and `name` and the group
// "Runs", which holds one run group per stored run in the order of
// appending. A run group carries the run's attributes, `condition`,
// `replicate` and `file_format` (".raw" or ".d"), and the maps in the layout
// of its format (vyx_run_layout.h).
//
//   VYXExperiment out(path, "w", std::nullopt, /*swmr=*/true);  // converter
//   out.append(parsed_run);        // readable by other processes on return
//
//   VYXExperiment in(path, "r", std::nullopt, /*swmr=*/true);   // a reader
//   auto run = in[0];              // built when first asked for
//
// Opening reads the file's attributes and the list of run groups, and maps
// the whole file read-only; a run is built from its group only when it is
// asked for, and its maps are read only when they are fetched, as views of
// the memory map. A reader sees the runs that were complete when it opened
// the file; runs appended later are not in its list. One writer and many
// readers may work on the file at once (container_file.h says how).
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyx/layouts/run.h"
#include "vyx/container/container_file.h"
#include "vyx/container/dataset_codec.h"
#include "vyx/container/vyx_run_layout.h"

namespace karvost::vyx {

// The version written into new files, and the versions that can be read.
inline constexpr std::int64_t VERSION = 9;
inline constexpr std::array<std::int64_t, 5> SUPPORTED_VERSIONS = {5, 6, 7, 8, 9};

// What a run group holds besides its maps, read when a run is built.
struct StoredRunInfo {
  std::string name;               // the run group's name
  haddr_t address = HADDR_UNDEF;  // the run group's object address
  std::int64_t version = VERSION;
  std::string file_format;        // ".raw" or ".d"
  std::string condition;
  std::int64_t replicate = 0;
  // Every scalar attribute of the run group, in the order written
  // (condition, replicate and file_format included). Array attributes are
  // not copied here; they are `cycle`, `frame_rts` and `scan_mobilities`.
  RunAttrs attrs = RunAttrs::object();
  std::optional<NDArray<double>> cycle;           // ".d": the quadrupole cycle
  std::optional<SharedArray<float>> frame_rts;    // ".d": time of every frame
  std::optional<SharedArray<float>> scan_mobilities;  // ".d": 1/K0 of every scan
  std::vector<std::string> map_names;
};

// Reads a run group. ValueError "Unsupported File Format: {file_format}";
// TypeError "Expected a str, got {type}" for a condition that is no text;
// ValueError "Replicate must not be None" for a missing replicate.
StoredRunInfo read_run_info(hid_t file, const std::string& name, haddr_t address,
                            std::int64_t version);

// A run stored in the container: its maps are fetched from the run group
// on demand through the layout of its `file_format`.
class VYXRun : public Run {
 public:
  VYXRun(std::shared_ptr<ContainerFile> file, StoredRunInfo info, MemoryMapPtr memory_map);
  std::string class_name() const override { return "VYXRun"; }

  const StoredRunInfo& info() const noexcept { return info_; }
  const std::string& file_format() const noexcept { return info_.file_format; }
  std::int64_t version() const noexcept { return info_.version; }
  const std::vector<std::string>& map_names() const noexcept { return info_.map_names; }
  // The experiment's memory map, or none for runs the writer appended.
  const MemoryMapPtr& mmap() const noexcept { return memory_map_; }
  const Connector& connector() const noexcept { return *connector_; }

  // Reads map `item` (views of the memory map; plain reads without one).
  SpectraMapPtr fetch_item(std::size_t item) const override;
  // Built on first use and kept.
  WindowTable window_table() const override;
  // Retention times of all spectra of all maps, ascending; the first use
  // fetches every map into its slot.
  SharedArray<float> rts() const override;

 protected:
  // Fills every slot and the window table in one pass over the run group.
  void load_all_maps() const;
  // The place of a dataset of this run, for error messages.
  ReadContext context() const { return {info_.name, "/Runs/" + info_.name}; }

  std::shared_ptr<ContainerFile> file_;
  StoredRunInfo info_;
  MemoryMapPtr memory_map_;
  const Connector* connector_ = nullptr;
  mutable std::optional<WindowTable> window_table_;
  mutable std::optional<SharedArray<float>> rts_;
};

using VYXRunPtr = std::shared_ptr<VYXRun>;

// The container file opened as an experiment of stored runs.
class VYXExperiment {
 public:
  // Modes: "r" (the file must exist; no name may be given), "w" (the file
  // must not exist; it is created with the given name or the file's stem),
  // "a" (created when missing, then opened for appending; a name is
  // required). `swmr` is the single-writer/multiple-reader flag: a reader
  // opens the file in SWMR read mode; a writer with or without it may have
  // readers in other processes at any time (container_file.h: the writer
  // does not use the HDF5 SWMR write mode, which cannot create groups
  // safely in HDF5 1.10.8). Errors: FileNotFoundError
  // "File not found: {file}", ValueError "Name must be None in read mode",
  // FileExistsError "File already exists: {file}", ValueError
  // "Unsupported mode: {mode}", ValueError "Name must not be None",
  // ValueError "Version attribute not found", ValueError
  // "Unsupported version of the file: {version}".
  explicit VYXExperiment(const std::filesystem::path& filename, std::string_view mode = "r",
                         std::optional<std::string> name = std::nullopt, bool swmr = false);
  virtual ~VYXExperiment();
  VYXExperiment(const VYXExperiment&) = delete;
  VYXExperiment& operator=(const VYXExperiment&) = delete;

  virtual std::string class_name() const { return "VYXExperiment"; }
  const std::string& name() const noexcept { return name_; }
  const std::filesystem::path& file() const noexcept { return path_; }
  const std::string& mode() const noexcept { return mode_; }
  bool swmr() const noexcept { return swmr_; }
  std::int64_t version() const noexcept { return version_; }
  // The read-only map of the whole file (none in mode "w").
  const MemoryMapPtr& memory_map() const noexcept { return memory_map_; }

  // Number of runs: those found on opening plus those appended since.
  std::size_t length() const;
  const std::vector<std::string>& run_names() const noexcept { return names_; }
  // Run `index` (negative counts from the end), built on first use and
  // kept. IndexError when out of range.
  VYXRunPtr operator[](std::int64_t index) const;
  VYXRunPtr run(std::int64_t index) const { return (*this)[index]; }
  // Distinct conditions and replicates of all runs, sorted (builds every run).
  std::vector<std::string> conditions() const;
  std::vector<std::int64_t> replicates() const;

  // Stores a parsed run as the next run group and returns it as a stored
  // run (read through the writer's file, without memory map). The layout
  // follows the run's kind (container_run_kinds.h). Errors, each before the
  // run becomes visible in the file: RuntimeError "Write mode is not
  // enabled"; ValueError "Condition must not be None", "Replicate must not
  // be None", "Unsupported run type"; a run name that is empty or contains
  // "/" or is already stored; the failures of the layouts ("Spectra maps
  // must have a name", a map without peaks, ...). A failed append leaves
  // every run stored before untouched and readable.
  VYXRunPtr append(const Run& run);

  // Ends access to the file (the HDF5 file is open only during reads and
  // writes); views of the memory map stay valid. Idempotent.
  void close();
  bool is_open() const;

  ReprAttrs repr_attrs() const;
  std::string to_string() const { return format_repr(class_name(), repr_attrs()); }

 protected:
  // Builds the run object for a run group; a subclass makes runs of its own
  // class (the search's view). `file` is open for the call.
  virtual VYXRunPtr make_run(hid_t file, StoredRunInfo info) const;

  const std::shared_ptr<ContainerFile>& container() const noexcept { return file_; }

 private:
  struct Entry {
    std::string name;
    haddr_t address = HADDR_UNDEF;
  };
  void load_entries(hid_t file);

  std::filesystem::path path_;
  std::string mode_;
  bool swmr_ = false;
  std::string name_;
  std::int64_t version_ = VERSION;
  std::shared_ptr<ContainerFile> file_;
  MemoryMapPtr memory_map_;
  std::vector<Entry> entries_;
  std::vector<std::string> names_;
  mutable std::vector<VYXRunPtr> runs_;
  mutable std::recursive_mutex mutex_;
};

}  // namespace karvost::vyx
