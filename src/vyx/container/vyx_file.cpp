/*
 * Reads and writes an HDF5 container of runs. Opening an experiment checks the root version and
 * collects a name and an object address for each run group; indexing turns such a pair into a run
 * object, which then fetches its maps through the connector chosen by its file format. File access
 * goes through read sessions and write units of one shared container object, and handles are
 * opened inside them. Appending works in stages: build the group under "Pending", let the
 * connector fill it, move it into "Runs", then read it back as a stored run.
 */
#include "vyx/container/vyx_file.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "foundation/logging.h"
#include "vyx/parsers/container_run_kinds.h"

namespace karvost::vyx {

namespace {

// Runs being written, moved into "Runs" when complete.
constexpr const char* PENDING_GROUP = "Pending";

// Gives Python-style type names for error messages. The last return covers what remains after the
// scalar kinds, which is an array.
std::string type_name_of(const h5::AttrValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return "NoneType";
  if (std::holds_alternative<std::int64_t>(v)) return "int";
  if (std::holds_alternative<double>(v)) return "float";
  if (std::holds_alternative<bool>(v)) return "bool";
  if (std::holds_alternative<std::string>(v)) return "str";
  return "ndarray";
}

// Arrays arrive as doubles with a flag telling whether they were integers, so the flag decides the
// JSON number type: 3.0 becomes 3 when it is set. Only the values are used, not the shape, so a 2
// x 3 array turns into a flat list of six. A missing value becomes JSON null.
RunAttrs attr_to_json(const h5::AttrValue& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* a = std::get_if<h5::ArrayValue>(&v)) {
    RunAttrs arr = RunAttrs::array();
    for (double x : a->values) {
      if (a->integer)
        arr.push_back(static_cast<std::int64_t>(x));
      else
        arr.push_back(x);
    }
    return arr;
  }
  return nullptr;
}

// Stores one JSON value as an HDF5 attribute of the matching type. Null, objects, and arrays
// holding anything but numbers end in the ValueError at the bottom, which names the key and the
// run.
void write_json_attribute(hid_t group, const std::string& key, const RunAttrs& value,
                          const std::string& run) {
  switch (value.type()) {
    case RunAttrs::value_t::string:
      h5::write_attribute(group, key, value.get<std::string>());
      return;
    case RunAttrs::value_t::boolean:
      h5::write_attribute(group, key, value.get<bool>());
      return;
    case RunAttrs::value_t::number_integer:
      h5::write_attribute(group, key, value.get<std::int64_t>());
      return;
    case RunAttrs::value_t::number_unsigned:
      // Attributes are written as signed 64-bit integers, so an unsigned value up to
      // 9223372036854775807 is converted and a larger one is refused instead of wrapping to a
      // negative number.
      if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        h5::write_attribute(group, key, static_cast<std::int64_t>(value.get<std::uint64_t>()));
        return;
      }
      break;
    case RunAttrs::value_t::number_float:
      h5::write_attribute(group, key, value.get<double>());
      return;
    case RunAttrs::value_t::array: {
      // One pass decides the element type for the whole array: [1, 2] is stored as integers, while
      // [1, 2.5] is stored as the doubles 1.0 and 2.5. Booleans and nested arrays do not count as
      // numbers.
      bool all_int = true, all_num = true;
      for (const auto& x : value) {
        all_num = all_num && x.is_number();
        all_int = all_int && x.is_number_integer();
      }
      if (!all_num) break;
      std::vector<std::int64_t> shape = {static_cast<std::int64_t>(value.size())};
      // Both flags stay true for an empty array, so the explicit test sends it to the double
      // branch, where it is written with shape {0}.
      if (all_int && !value.empty()) {
        std::vector<std::int64_t> ints;
        for (const auto& x : value) ints.push_back(x.get<std::int64_t>());
        h5::write_array_attribute(group, key, ints, shape);
      } else {
        std::vector<double> dbl;
        for (const auto& x : value) dbl.push_back(x.get<double>());
        h5::write_array_attribute(group, key, dbl, shape);
      }
      return;
    }
    default:
      break;
  }
  throw ValueError(fmt::format("Run attribute '{}' of run '{}' cannot be stored: {} values are not supported",
                               key, run, value.type_name()));
}

// Returns an empty string when the name is missing or is not text; in read mode the constructor
// then uses the file's stem.
std::string read_root_name(hid_t file) {
  auto v = h5::read_attribute(file, "name");
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return {};
}

std::int64_t read_root_version(hid_t file) {
  auto v = h5::read_attribute(file, "version");
  if (std::holds_alternative<std::monostate>(v)) throw ValueError("Version attribute not found");
  std::optional<std::int64_t> version;
  if (auto* i = std::get_if<std::int64_t>(&v)) version = *i;
  // A version stored as a float counts when it is whole: 9.0 is read as 9, while 9.5 leaves the
  // version unset and is rejected below.
  if (auto* d = std::get_if<double>(&v); d && *d == std::floor(*d)) version = static_cast<std::int64_t>(*d);
  if (!version || std::find(SUPPORTED_VERSIONS.begin(), SUPPORTED_VERSIONS.end(), *version) ==
                      SUPPORTED_VERSIONS.end()) {
    // Without an integer version the raw attribute is shown as JSON, so 9.5 appears as 9.5 and a
    // text value appears in quotes.
    std::string shown = version ? std::to_string(*version) : attr_to_json(v).dump();
    throw ValueError(fmt::format("Unsupported version of the file: {}", shown));
  }
  return *version;
}

}  // namespace

// ---------------------------------------------------------------------------
// Run groups

StoredRunInfo read_run_info(hid_t file, const std::string& name, haddr_t address,
                            std::int64_t version) {
  StoredRunInfo info;
  info.name = name;
  info.address = address;
  info.version = version;
  // The group is opened by address, so the name serves only for the result and for error messages.
  ReadContext where{name, "/Runs/" + name};
  auto group = h5::open_by_address(file, address);
  if (h5::object_kind(group) != h5::ObjectKind::Group)
    throw TypeError(fmt::format("Run '{}' must be a group, found a {}", name,
                                h5::object_kind_name(h5::object_kind(group))));
  // These three are kept as raw variants because they are checked after the loop, whatever order
  // the attributes come in. They are also copied into the attributes like other scalars.
  h5::AttrValue condition, replicate, file_format;
  for (auto& [key, value] : h5::read_all_attributes(group).items) {
    if (key == "condition") condition = value;
    if (key == "replicate") replicate = value;
    if (key == "file_format") file_format = value;
    if (auto* array = std::get_if<h5::ArrayValue>(&value)) {
      if (key == "cycle") {
        // A shape such as {2, 3, 4, 2} passes; {2, 3, 4} or {2, 3, 4, 3} fails.
        if (array->shape.size() != 4 || array->shape[3] != 2)
          where.fail("attribute 'cycle' must have 4 dimensions, the last of length 2");
        info.cycle = NDArray<double>(std::move(array->values), array->shape);
        // Skips the copy into the attributes, which must not happen here because the values have
        // just been moved out.
        continue;
      }
      if (key == "frame_rts" || key == "scan_mobilities") {
        if (array->shape.size() != 1) where.fail(fmt::format("attribute '{}' must be one-dimensional", key));
        std::vector<float> values(array->values.begin(), array->values.end());
        (key == "frame_rts" ? info.frame_rts : info.scan_mobilities) = SharedArray<float>(std::move(values));
        continue;
      }
    }
    // Reached by scalars and by arrays under other names; the latter are stored as flat JSON
    // lists.
    info.attrs[key] = attr_to_json(value);
  }

  // For version 5 the format is raw by definition and a stored file_format is ignored. In later
  // versions a missing file_format also means raw, but one that is present and not text is an
  // error.
  if (version == 5) {
    info.file_format = std::string(RAW_FILE_FORMAT);
  } else if (auto* s = std::get_if<std::string>(&file_format)) {
    info.file_format = *s;
  } else if (std::holds_alternative<std::monostate>(file_format)) {
    info.file_format = std::string(RAW_FILE_FORMAT);
  } else {
    throw ValueError(fmt::format("Unsupported File Format: {}", attr_to_json(file_format).dump()));
  }
  const Connector& connector = connector_for(info.file_format);

  auto* cond = std::get_if<std::string>(&condition);
  if (!cond) throw TypeError(fmt::format("Expected a str, got {}", type_name_of(condition)));
  info.condition = *cond;
  // A finite float is accepted and truncated toward zero, so 2.0 gives 2 and 2.7 also gives 2. NaN
  // and infinity fall through to the TypeError, and a missing value gets its own ValueError.
  if (auto* i = std::get_if<std::int64_t>(&replicate)) {
    info.replicate = *i;
  } else if (auto* d = std::get_if<double>(&replicate); d && std::isfinite(*d)) {
    info.replicate = static_cast<std::int64_t>(*d);
  } else if (std::holds_alternative<std::monostate>(replicate)) {
    throw ValueError(fmt::format("Replicate must not be None (run '{}')", name));
  } else {
    throw TypeError(fmt::format("Expected an int, got {} (replicate of run '{}')", type_name_of(replicate), name));
  }
  // The number of names found here becomes the length of the run, and a map's index is its
  // position in this list.
  info.map_names = connector.get_spectra_map_names(group, where);
  return info;
}

// The base class copies its fields out of `info` before `info` is moved into the member. The
// connector is therefore looked up from `info_`, which must stay declared ahead of `connector_`.
VYXRun::VYXRun(std::shared_ptr<ContainerFile> file, StoredRunInfo info, MemoryMapPtr memory_map)
    : Run(info.name, info.map_names.size(), info.condition, info.replicate, info.attrs),
      file_(std::move(file)),
      info_(std::move(info)),
      memory_map_(std::move(memory_map)),
      connector_(&connector_for(info_.file_format)) {}

SpectraMapPtr VYXRun::fetch_item(std::size_t item) const {
  if (item >= info_.map_names.size()) throw IndexError("Spectra map index out of range");
  // The session is declared before the group so that it is destroyed after it; the group handle is
  // valid only while the session holds the file open.
  auto session = file_->read();
  auto group = h5::open_by_address(session.file(), info_.address);
  return connector_->fetch_item(item, group, info_.map_names, memory_map_, context());
}

WindowTable VYXRun::window_table() const {
  // The table may already be here if load_all_maps ran first, and then the file is not touched.
  if (!window_table_) {
    auto session = file_->read();
    auto group = h5::open_by_address(session.file(), info_.address);
    window_table_ = connector_->load_window_table(group, info_.map_names, context());
  }
  return *window_table_;
}

void VYXRun::load_all_maps() const {
  auto session = file_->read();
  auto group = h5::open_by_address(session.file(), info_.address);
  auto loaded = connector_->load_all(group, info_.map_names, memory_map_, context());
  auto& slots = const_cast<std::vector<SpectraMapPtr>&>(slots_);
  // Only empty slots are filled, so a map that was fetched earlier keeps its identity for callers
  // already holding it.
  for (std::size_t i = 0; i < loaded.maps.size() && i < slots.size(); ++i)
    if (!slots[i]) slots[i] = std::move(loaded.maps[i]);
  if (!window_table_) window_table_ = std::move(loaded.window_table);
}

SharedArray<float> VYXRun::rts() const {
  if (!rts_) {
    bool missing = std::any_of(slots_.begin(), slots_.end(), [](const auto& s) { return !s; });
    // Fetches everything in one session as soon as a single slot is empty, so the loop below can
    // use each slot directly.
    if (missing) load_all_maps();
    std::vector<float> all;
    for (const auto& m : slots_) {
      auto r = m->rts();
      all.insert(all.end(), r.begin(), r.end());
    }
    // Maps are concatenated in map order, so their times may interleave: {1, 3} and {2} become {1,
    // 2, 3}. Equal times from different maps are all kept.
    std::sort(all.begin(), all.end());
    rts_ = SharedArray<float>(std::move(all));
  }
  return *rts_;
}

// ---------------------------------------------------------------------------
// Experiment

VYXExperiment::VYXExperiment(const std::filesystem::path& filename, std::string_view mode,
                             std::optional<std::string> name, bool swmr)
    : path_(filename), mode_(mode), swmr_(swmr) {
  namespace fs = std::filesystem;
  if (mode_ != "r" && mode_ != "w" && mode_ != "a") throw ValueError(fmt::format("Unsupported mode: {}", mode));
  if (mode_ == "r") {
    if (!fs::exists(path_)) throw FileNotFoundError(fmt::format("File not found: {}", path_.string()));
    if (name) throw ValueError("Name must be None in read mode");
    // The second argument asks for read-only access; append tests for writable access before it
    // changes anything.
    file_ = ContainerFile::open(path_, false, swmr_);
    auto session = file_->read();
    version_ = read_root_version(session.file());
    name_ = read_root_name(session.file());
    if (name_.empty()) name_ = path_.stem().string();
    load_entries(session.file());
    // Mapped while the lock is held, so every listed run lies in the map.
    memory_map_ = MemoryMap::open(path_.string());
    return;
  }
  // A new file has no runs, so the entry lists stay empty and no memory map is made.
  if (mode_ == "w") {
    if (fs::exists(path_)) throw FileExistsError(fmt::format("File already exists: {}", path_.string()));
    name_ = name ? *name : path_.stem().string();
    file_ = ContainerFile::create(path_, VERSION, name_);
    version_ = VERSION;
    return;
  }
  // "a"
  if (!name) throw ValueError("Name must not be None");
  // A missing file is created and closed first, so new and existing files take the same path
  // through version check and listing. The name is checked before this, so a call without one
  // leaves no file behind.
  if (!fs::exists(path_)) ContainerFile::create(path_, VERSION, *name)->close();
  // The given name is used for this object even if the existing file stores a different one.
  name_ = *name;
  swmr_ = false;
  file_ = ContainerFile::open(path_, true, false);
  auto session = file_->read();
  version_ = read_root_version(session.file());
  load_entries(session.file());
  memory_map_ = MemoryMap::open(path_.string());
}

// An exception leaving a destructor would terminate the program, so errors from closing are
// dropped here. Call close() directly to see them.
VYXExperiment::~VYXExperiment() {
  try {
    close();
  } catch (...) {
  }
}

void VYXExperiment::load_entries(hid_t file) {
  ReadContext where{"", "/Runs"};
  if (!h5::link_exists(file, "Runs")) where.fail("the group 'Runs' is missing");
  auto runs = h5::open_object(file, "Runs");
  if (h5::object_kind(runs) != h5::ObjectKind::Group)
    throw TypeError(fmt::format("Runs must be a group, found a {}", h5::object_kind_name(h5::object_kind(runs))));
  for (auto& child : h5::list_children(runs)) {
    if (child.address == HADDR_UNDEF) where.fail(fmt::format("run '{}' is not a stored group", child.name));
    // The name is copied here before the next line moves it. Names, entries and run slots share
    // one index.
    names_.push_back(child.name);
    entries_.push_back({std::move(child.name), child.address});
  }
  runs_.assign(entries_.size(), nullptr);
}

std::size_t VYXExperiment::length() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

// The run shares ownership of the container and the map, so the map lives on as long as a run made
// from it does.
VYXRunPtr VYXExperiment::make_run(hid_t file, StoredRunInfo info) const {
  (void)file;
  return std::make_shared<VYXRun>(file_, std::move(info), memory_map_);
}

VYXRunPtr VYXExperiment::operator[](std::int64_t index) const {
  std::lock_guard guard(mutex_);
  auto n = static_cast<std::int64_t>(entries_.size());
  // With three runs, -1 becomes 2, while -4 becomes -1 and fails the range check.
  if (index < 0) index += n;
  if (index < 0 || index >= n) throw IndexError("Run index out of range");
  auto i = static_cast<std::size_t>(index);
  // If reading the group throws, the slot stays empty and the next call tries again. Once filled,
  // it returns the same object each time.
  if (!runs_[i]) {
    auto session = file_->read();
    auto info = read_run_info(session.file(), entries_[i].name, entries_[i].address, version_);
    runs_[i] = make_run(session.file(), std::move(info));
  }
  return runs_[i];
}

std::vector<std::string> VYXExperiment::conditions() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < length(); ++i) out.push_back(*(*this)[static_cast<std::int64_t>(i)]->condition());
  // std::unique removes only neighbouring duplicates, so the sort must come first: B, A, B becomes
  // A, B, B and then A, B.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Works like conditions(), but sorts as numbers, so 10 comes after 2.
std::vector<std::int64_t> VYXExperiment::replicates() const {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < length(); ++i) out.push_back(*(*this)[static_cast<std::int64_t>(i)]->replicate());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

VYXRunPtr VYXExperiment::append(const Run& run) {
  std::lock_guard guard(mutex_);
  if (mode_ == "r" || !file_ || !file_->writable() || !file_->is_open())
    throw RuntimeError("Write mode is not enabled");
  if (!run.condition()) throw ValueError("Condition must not be None");
  if (!run.replicate()) throw ValueError("Replicate must not be None");
  check_link_name(run.name(), "Run");
  for (const auto& e : entries_)
    if (e.name == run.name())
      throw ValueError(fmt::format("A run named '{}' is already stored in {}", run.name(), path_.string()));
  // The C++ type of the run selects the layout. A VYXRun derives directly from Run, so a run read
  // from a container is refused here.
  std::string_view file_format;
  if (dynamic_cast<const TimsLayoutRun*>(&run))
    file_format = TIMS_FILE_FORMAT;
  else if (dynamic_cast<const RawLayoutRun*>(&run))
    file_format = RAW_FILE_FORMAT;
  else
    throw ValueError("Unsupported run type");
  // read_run_info treats each run of a version 5 file as raw, so a run of another layout could not
  // be read back correctly.
  if (version_ == 5 && file_format != RAW_FILE_FORMAT)
    throw ValueError("A container file of version 5 holds '.raw' runs only");
  log::debug("Appending run: {}", run.name());

  const Connector& connector = connector_for(file_format);
  std::string staging = run.name();
  {
    // The inner block releases the HDF5 handles before the commit, since HDF5 by default keeps a
    // file open while objects in it are. The unit ends before save_run, which receives the
    // container itself and a path, not an open handle.
    auto unit = file_->write();
    {
      auto runs = h5::open_object(unit.file(), "Runs");
      if (h5::object_kind(runs) != h5::ObjectKind::Group)
        throw TypeError(fmt::format("Runs must be a group, found a {}", h5::object_kind_name(h5::object_kind(runs))));
      // Repeats the name check against the file itself, which may hold a run that is not in this
      // object's list. Nothing has been created at this point.
      if (h5::link_exists(runs, run.name()))
        throw ValueError(fmt::format("A run named '{}' is already stored in {}", run.name(), path_.string()));
      // Built in "Pending": readers see the run only once it is complete
      // and moved into "Runs".
      auto pending = h5::link_exists(unit.file(), PENDING_GROUP) ? h5::open_group(unit.file(), PENDING_GROUP)
                                                                 : h5::create_group(unit.file(), PENDING_GROUP, true);
      // Leftovers of a failed append may occupy the name. If "A" is taken, "A#1" is tried, then
      // "A#2"; the final move restores the plain name.
      for (int k = 1; h5::link_exists(pending, staging); ++k) staging = run.name() + "#" + std::to_string(k);
      auto group = h5::create_group(pending, staging, true);
      for (const auto& [key, value] : run.attrs().items()) write_json_attribute(group, key, value, run.name());
      h5::write_attribute(group, "condition", *run.condition());
      h5::write_attribute(group, "replicate", *run.replicate());
    }
    unit.commit();
  }
  // A failure leaves the partial run in "Pending".
  connector.save_run(run, std::string(PENDING_GROUP) + "/" + staging, *file_);
  haddr_t address = HADDR_UNDEF;
  {
    // Only the link changes here, so publishing does not copy the maps again.
    auto unit = file_->write();
    {
      auto runs = h5::open_group(unit.file(), "Runs");
      auto pending = h5::open_group(unit.file(), PENDING_GROUP);
      h5::move_link(pending, staging, runs, run.name());
      address = h5::object_address(h5::open_group(runs, run.name()));
    }
    // Closing the file writes the move out: the run is published.
    unit.commit();
  }
  entries_.push_back({run.name(), address});
  names_.push_back(run.name());
  auto session = file_->read();
  auto info = read_run_info(session.file(), run.name(), address, version_);
  // No memory map is passed because any map the experiment has was made on opening and does not
  // cover data appended since. The run's maps are read through the file instead.
  auto stored = std::make_shared<VYXRun>(file_, std::move(info), nullptr);
  runs_.push_back(stored);
  return stored;
}

// Leaves the run list and the memory map in place; only the container is closed.
void VYXExperiment::close() {
  if (file_) file_->close();
}

bool VYXExperiment::is_open() const { return file_ && file_->is_open(); }

// Conditions and replicates build each run not built yet, so printing an experiment can read the
// file and can throw.
ReprAttrs VYXExperiment::repr_attrs() const {
  return {{"name", repr_value(name_)},
          {"n_runs", repr_value(length())},
          {"conditions", repr_value(conditions())},
          {"replicates", repr_value(replicates())},
          {"version", repr_value(version_)}};
}

}  // namespace karvost::vyx
