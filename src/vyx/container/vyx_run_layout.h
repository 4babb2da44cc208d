#pragma once
// How the spectra maps of one run are laid out under its run group.
//
// ".raw" (`ThermoConnector`, Thermo and mzML runs): one map group per
// spectra map, named by the map, holding the map in its flat, sparse or
// canonical encoding. ".d" (`TimsConnector`, Bruker runs): consecutive maps
// of one isolation window form a chunk group "0", "1", ... whose datasets
// all its maps share; each map has a small subgroup in its chunk with its
// attributes, its optional datasets and its row of the chunk's `offsets`.
//
// Map order on reading is the order of saving, which is the run's own map
// order: map name i, `fetch_item(i)`, row i of the window table and entry i
// of a search's kernel arrays are the same map.
//
// Connectors hold no state. Saving runs inside the writer's units of
// `ContainerFile` (lock, open, write, close, unlock); the next map is
// fetched from the parsed run outside any unit, so that readers are not
// held up while the run is parsed.
#include <hdf5.h>

#include <string>
#include <string_view>
#include <vector>

#include "vyx/layouts/run.h"
#include "vyx/container/container_file.h"
#include "vyx/container/dataset_codec.h"

namespace karvost::vyx {

inline constexpr std::string_view RAW_FILE_FORMAT = ".raw";
inline constexpr std::string_view TIMS_FILE_FORMAT = ".d";

// Every map of a stored run with its window table, read in one pass.
struct LoadedMaps {
  std::vector<SpectraMapPtr> maps;
  WindowTable window_table;
};

class Connector {
 public:
  virtual ~Connector() = default;
  virtual std::string_view file_format() const = 0;

  // Map names in map order.
  virtual std::vector<std::string> get_spectra_map_names(hid_t run_group,
                                                         const ReadContext& where) const = 0;
  // The map at `index`; with a memory map its arrays are views of the file.
  virtual SpectraMapPtr fetch_item(std::size_t index, hid_t run_group,
                                   const std::vector<std::string>& map_names,
                                   const MemoryMapPtr& memory_map, const ReadContext& where) const = 0;
  virtual WindowTable load_window_table(hid_t run_group, const std::vector<std::string>& map_names,
                                        const ReadContext& where) const = 0;
  // Every map and the window table at once (one visit of each map group).
  virtual LoadedMaps load_all(hid_t run_group, const std::vector<std::string>& map_names,
                              const MemoryMapPtr& memory_map, const ReadContext& where) const = 0;

  // Writes `file_format` (and the layout's run attributes) and every map of
  // the run into the group at `run_group` (a path in the file that no
  // reader looks at yet), each map or chunk in a writer's unit of its own.
  // Maps are fetched one at a time without caching, outside the units.
  virtual void save_run(const Run& run, const std::string& run_group, ContainerFile& file) const = 0;
};

class ThermoConnector final : public Connector {
 public:
  std::string_view file_format() const override { return RAW_FILE_FORMAT; }
  std::vector<std::string> get_spectra_map_names(hid_t run_group,
                                                 const ReadContext& where) const override;
  SpectraMapPtr fetch_item(std::size_t index, hid_t run_group,
                           const std::vector<std::string>& map_names,
                           const MemoryMapPtr& memory_map, const ReadContext& where) const override;
  WindowTable load_window_table(hid_t run_group, const std::vector<std::string>& map_names,
                                const ReadContext& where) const override;
  LoadedMaps load_all(hid_t run_group, const std::vector<std::string>& map_names,
                      const MemoryMapPtr& memory_map, const ReadContext& where) const override;
  void save_run(const Run& run, const std::string& run_group, ContainerFile& file) const override;

  // One map group in the encoding of the map's layout. TypeError
  // "Unsupported spectra map type: {class}" for another layout.
  static void save_spectra_map(hid_t map_group, const SpectraMapMixin& map, const std::string& run);
  // A map group by its `type` ("flat", "sparse" or "canonical"); ValueError
  // "Unknown spectra map type: {type}" otherwise.
  // `meta_out`, when given, receives the group's meta attributes.
  static SpectraMapPtr load_spectra_map(hid_t map_group, const std::string& name,
                                        const MemoryMapPtr& memory_map, const ReadContext& where,
                                        StoredMeta* meta_out = nullptr);
};

class TimsConnector final : public Connector {
 public:
  std::string_view file_format() const override { return TIMS_FILE_FORMAT; }
  std::vector<std::string> get_spectra_map_names(hid_t run_group,
                                                 const ReadContext& where) const override;
  SpectraMapPtr fetch_item(std::size_t index, hid_t run_group,
                           const std::vector<std::string>& map_names,
                           const MemoryMapPtr& memory_map, const ReadContext& where) const override;
  WindowTable load_window_table(hid_t run_group, const std::vector<std::string>& map_names,
                                const ReadContext& where) const override;
  LoadedMaps load_all(hid_t run_group, const std::vector<std::string>& map_names,
                      const MemoryMapPtr& memory_map, const ReadContext& where) const override;
  // The run must be a `TimsLayoutRun`: its quadrupole cycle is stored as
  // `cycle`, its frame times as `frame_rts` and its scan mobilities as
  // `scan_mobilities`. ValueError "Only multiple flat maps or multiple
  // canonical maps are supported" for a chunk of mixed or sparse maps.
  void save_run(const Run& run, const std::string& run_group, ContainerFile& file) const override;
};

// The connector of a `file_format`; ValueError
// "Unsupported File Format: {file_format}" for any other value.
const Connector& connector_for(std::string_view file_format);

// ValueError unless `name` can be an HDF5 link name (not empty, no "/",
// not "."); `what` says what the name belongs to.
void check_link_name(const std::string& name, const std::string& what);

}  // namespace karvost::vyx
