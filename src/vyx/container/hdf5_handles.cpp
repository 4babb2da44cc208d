/*
 * Turns calls to the HDF5 C library into owned identifiers, plain values and exceptions. A raw
 * result usually passes through `check` or `check_id`, which throw on a negative value with text
 * taken from the thread's error stack. That stack is the state shared by the functions here, so a
 * failure has to be turned into a message before another library call or a closing `Handle` wipes
 * it. Probes that are allowed to fail clear the stack themselves and fall back to a default.
 * Attribute writers build a dataspace and a type and hand both to `write_attr`, while the
 * attribute readers end in `read_open_attribute`.
 */
#include "vyx/container/hdf5_handles.h"

#include <cstdlib>
#include <cstring>
#include <numeric>

#include <fmt/format.h>

namespace karvost::vyx::h5 {

namespace {

// The innermost description on this thread's error stack, then the stack
// is cleared so the next failure starts afresh.
std::string take_error_message() {
  std::string message;
  auto walker = [](unsigned n, const H5E_error2_t* err, void* data) -> herr_t {
    auto* out = static_cast<std::string*>(data);
    if (n == 0 && err && err->desc) *out = err->desc;
    return 0;
  };
  // Walking upward starts at the deepest entry, so n == 0 is the function that first failed, and
  // the later, more general entries are ignored. The lambda captures nothing because the library
  // takes a plain C function pointer; the string travels through `data`.
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, walker, &message);
  H5Eclear2(H5E_DEFAULT);
  return message.empty() ? std::string("unknown HDF5 failure") : message;
}

// The message is complete before the throw unwinds the stack. That matters because the `Handle`
// destructors run by the unwinding clear the error stack.
[[noreturn]] void fail(std::string_view what) {
  throw Hdf5Error(fmt::format("{}: {}", what, take_error_message()));
}

// An empty shape gives no dimensions, which `simple_space` turns into a rank-0 space holding one
// element. A zero is accepted and makes the space empty.
std::vector<hsize_t> to_dims(const std::vector<std::int64_t>& shape) {
  std::vector<hsize_t> dims;
  dims.reserve(shape.size());
  for (auto d : shape) {
    if (d < 0) throw ValueError("Negative dimension in a dataset shape");
    dims.push_back(static_cast<hsize_t>(d));
  }
  return dims;
}

std::int64_t product(const std::vector<std::int64_t>& shape) {
  // The 64-bit start value fixes the type of the running product; a plain 1 would accumulate in
  // int. An empty shape gives 1, in line with the single element of a rank-0 space, and a zero in
  // the shape gives 0.
  return std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>());
}

Handle simple_space(const std::vector<std::int64_t>& shape) {
  auto dims = to_dims(shape);
  return check_id(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr),
                  "creating a dataspace");
}

Handle scalar_space() { return check_id(H5Screate(H5S_SCALAR), "creating a dataspace"); }

// Serves as both the stored type and the memory type of a boolean, so the values passed with it
// have to be 8-bit integers. `H5Tenum_insert` reads each member value through a pointer in the
// base type, hence the int8_t variables.
Handle bool_type() {
  auto t = check_id(H5Tenum_create(H5T_NATIVE_INT8), "creating the boolean type");
  std::int8_t f = 0, t1 = 1;
  check(H5Tenum_insert(t, "FALSE", &f), "creating the boolean type");
  check(H5Tenum_insert(t, "TRUE", &t1), "creating the boolean type");
  return t;
}

Handle utf8_string_type() {
  // The predefined `H5T_C_S1` cannot be modified, so size and character set are changed on a copy
  // that the handle owns.
  auto t = check_id(H5Tcopy(H5T_C_S1), "creating the string type");
  check(H5Tset_size(t, H5T_VARIABLE), "creating the string type");
  check(H5Tset_cset(t, H5T_CSET_UTF8), "creating the string type");
  return t;
}

void write_attr(hid_t object, const std::string& name, hid_t type, hid_t space, hid_t mem_type,
                const void* value) {
  quiet_errors();
  std::string what = fmt::format("writing attribute '{}'", name);
  // Creating an attribute under a name in use fails, and the old one may have another type or
  // shape, so it is removed rather than overwritten. The replacement therefore counts as the
  // newest attribute in creation order. A failed lookup is treated like an absent attribute,
  // leaving the create call to report the trouble.
  if (H5Aexists(object, name.c_str()) > 0) check(H5Adelete(object, name.c_str()), what);
  auto attr = check_id(H5Acreate2(object, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT), what);
  check(H5Awrite(attr, mem_type, value), what);
}

// Creation-order flags of an object's links or attributes.
unsigned creation_order_flags(hid_t object, bool links) {
  // An identifier left invalid here ends in the answer 0, "not tracked". That covers kinds not
  // listed below and the links of a dataset, which cannot have any.
  hid_t id = H5I_INVALID_HID;
  switch (H5Iget_type(object)) {
    case H5I_GROUP: id = H5Gget_create_plist(object); break;
    case H5I_DATASET: id = links ? H5I_INVALID_HID : H5Dget_create_plist(object); break;
    case H5I_FILE: {
      // The root group carries the file's links and attributes.
      Handle root(H5Gopen2(object, "/", H5P_DEFAULT));
      // The property list is an identifier of its own and outlives `root`, which closes at the end
      // of this case.
      if (root) id = H5Gget_create_plist(root);
      break;
    }
    default: break;
  }
  Handle plist(id);
  if (!plist) {
    // Not knowing the flags is no failure for the callers, who then list by name, so the error is
    // dropped instead of surfacing in a later message.
    H5Eclear2(H5E_DEFAULT);
    return 0;
  }
  unsigned flags = 0;
  herr_t st = links ? H5Pget_link_creation_order(plist, &flags)
                    : H5Pget_attr_creation_order(plist, &flags);
  if (st < 0) {
    H5Eclear2(H5E_DEFAULT);
    return 0;
  }
  return flags;
}

// Fills in the description even when it returns nothing, so a caller can say what it refused. A
// big-endian 4-byte float gives "float32 big-endian" and no element type; a 2-byte float gives
// "float16" and none either.
std::optional<ElementType> classify(hid_t type, bool& little_endian, std::string& description) {
  H5T_class_t cls = H5Tget_class(type);
  std::size_t size = H5Tget_size(type);
  H5T_order_t order = H5Tget_order(type);
  // A single byte has no byte order, so one-byte types count as little-endian whatever the library
  // answers.
  little_endian = order == H5T_ORDER_LE || size == 1;
  std::string endian = little_endian ? "" : " big-endian";
  if (cls == H5T_FLOAT) {
    description = fmt::format("float{}{}", size * 8, endian);
    if (!little_endian) return std::nullopt;
    // Only IEEE layouts: the precision must be the full width.
    if (H5Tget_precision(type) != size * 8) return std::nullopt;
    if (size == 4) return ElementType::Float32;
    if (size == 8) return ElementType::Float64;
    return std::nullopt;
  }
  if (cls == H5T_INTEGER) {
    bool is_signed = H5Tget_sign(type) == H5T_SGN_2;
    description = fmt::format("{}int{}{}", is_signed ? "" : "u", size * 8, endian);
    if (!little_endian) return std::nullopt;
    // An integer with padding bits is refused: 12 significant bits stored in 2 bytes have
    // precision 12, not 16, although the description still reads "int16".
    if (H5Tget_precision(type) != size * 8) return std::nullopt;
    switch (size) {
      case 1: return is_signed ? ElementType::Int8 : ElementType::UInt8;
      case 2: return is_signed ? ElementType::Int16 : ElementType::UInt16;
      case 4: return is_signed ? ElementType::Int32 : ElementType::UInt32;
      case 8: return is_signed ? ElementType::Int64 : ElementType::UInt64;
      default: return std::nullopt;
    }
  }
  switch (cls) {
    case H5T_STRING: description = "string"; break;
    case H5T_COMPOUND: description = "compound"; break;
    case H5T_ENUM: description = "enum"; break;
    case H5T_ARRAY: description = "array"; break;
    case H5T_VLEN: description = "variable-length sequence"; break;
    case H5T_OPAQUE: description = "opaque"; break;
    case H5T_REFERENCE: description = "reference"; break;
    case H5T_BITFIELD: description = "bitfield"; break;
    default: description = "unknown type"; break;
  }
  return std::nullopt;
}

}  // namespace

// Runs from the destructor and from move assignment, where nothing may be thrown, so the close
// status is ignored and its error entry cleared. `close` is the variant to call when a failed
// close has to be noticed.
void Handle::reset() noexcept {
  if (id_ < 0) return;
  // The member is emptied before the library call, so a second `reset` or `close` finds nothing to
  // do.
  hid_t id = std::exchange(id_, H5I_INVALID_HID);
  switch (H5Iget_type(id)) {
    case H5I_FILE: H5Fclose(id); break;
    case H5I_GROUP: H5Gclose(id); break;
    case H5I_DATASET: H5Dclose(id); break;
    case H5I_DATASPACE: H5Sclose(id); break;
    case H5I_DATATYPE: H5Tclose(id); break;
    case H5I_ATTR: H5Aclose(id); break;
    case H5I_GENPROP_LST: H5Pclose(id); break;
    default: H5Idec_ref(id); break;
  }
  H5Eclear2(H5E_DEFAULT);
}

// The handle gives up its identifier before closing, so after a throw it is empty and the
// destructor does not try again. For a file opened with the access list built here, the handles to
// its objects have to be closed first, or the close is refused.
void Handle::close() {
  if (id_ < 0) return;
  quiet_errors();
  hid_t id = std::exchange(id_, H5I_INVALID_HID);
  herr_t st = 0;
  switch (H5Iget_type(id)) {
    case H5I_FILE: st = H5Fclose(id); break;
    case H5I_GROUP: st = H5Gclose(id); break;
    case H5I_DATASET: st = H5Dclose(id); break;
    case H5I_DATASPACE: st = H5Sclose(id); break;
    case H5I_DATATYPE: st = H5Tclose(id); break;
    case H5I_ATTR: st = H5Aclose(id); break;
    case H5I_GENPROP_LST: st = H5Pclose(id); break;
    // `H5Idec_ref` returns the remaining reference count, so a positive result is success and is
    // mapped to 0.
    default: st = H5Idec_ref(id) < 0 ? -1 : 0; break;
  }
  check(st, "closing an HDF5 object");
}

void quiet_errors() {
  // The automatic error printing is a per-thread setting in thread-safe
  // builds of the library.
  thread_local bool quiet = false;
  // The flag is set once per thread and not looked at again, so printing that other code switches
  // back on later on this thread stays on.
  if (!quiet) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    quiet = true;
  }
}

void check(herr_t status, std::string_view what) {
  // Zero and positive results pass, so this suits calls that return a count or a yes/no answer as
  // well as a plain status.
  if (status < 0) fail(what);
}

Handle check_id(hid_t id, std::string_view what) {
  if (id < 0) fail(what);
  return Handle(id);
}

// ---------------------------------------------------------------------------
// Files

Handle file_access_plist(std::size_t alignment) {
  quiet_errors();
  auto fapl = check_id(H5Pcreate(H5P_FILE_ACCESS), "creating file access properties");
  // The newest format at both ends is what single-writer/multiple-reader access needs;
  // `start_swmr_write` depends on the file having been opened with this bound.
  check(H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST),
        "setting the file-format bound");
  check(H5Pset_file_locking(fapl, false, true), "switching file locking off");
  // Closing a file with objects still open is an error, not a deferred
  // close: the container relies on the file being closed when it says so.
  check(H5Pset_fclose_degree(fapl, H5F_CLOSE_SEMI), "setting the close degree");
  // A threshold of 1 applies the alignment to every allocation: with 4096, even a 100-byte object
  // starts at a multiple of 4096. The setting belongs to this opening and is not stored in the
  // file, so a later writer has to pass it again.
  if (alignment > 1)
    check(H5Pset_alignment(fapl, 1, static_cast<hsize_t>(alignment)), "setting the alignment");
  return fapl;
}

// An existing file at the path loses its content. The default creation properties leave the root
// group without tracked creation order, so `list_children` returns the root's children by name.
Handle create_file(const std::string& path, std::size_t alignment) {
  auto fapl = file_access_plist(alignment);
  return check_id(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl),
                  fmt::format("creating {}", path));
}

Handle open_file(const std::string& path, bool writable, bool swmr, std::size_t alignment) {
  auto fapl = file_access_plist(alignment);
  unsigned flags = writable ? H5F_ACC_RDWR : H5F_ACC_RDONLY;
  // The writer flag is valid only together with read-write access and the reader flag only with
  // read-only access, so `writable` picks both halves of the pair.
  if (swmr) flags |= writable ? H5F_ACC_SWMR_WRITE : H5F_ACC_SWMR_READ;
  // A reader reads under the side lock, so no write runs meanwhile and a
  // checksum that fails once fails for good. The library's default of 100
  // attempts with growing pauses would leave a reader of a damaged file
  // waiting for hours instead of failing.
  if (swmr && !writable) check(H5Pset_metadata_read_attempts(fapl, 1), "setting the metadata read attempts");
  return check_id(H5Fopen(path.c_str(), flags, fapl), fmt::format("opening {}", path));
}

void start_swmr_write(hid_t file) {
  quiet_errors();
  check(H5Fstart_swmr_write(file), "switching to single-writer/multiple-reader mode");
}

void flush(hid_t object) {
  quiet_errors();
  // Any object of the file will do as the argument, since the library finds the file through it.
  // The global scope includes files mounted on it.
  check(H5Fflush(object, H5F_SCOPE_GLOBAL), "flushing the file");
}

// ---------------------------------------------------------------------------
// Groups

Handle group_creation_plist(bool track_order) {
  quiet_errors();
  auto gcpl = check_id(H5Pcreate(H5P_GROUP_CREATE), "creating group properties");
  if (track_order) {
    // The index is what lets a listing run in creation order efficiently, and the library accepts
    // it only together with tracking.
    check(H5Pset_link_creation_order(gcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED),
          "tracking link creation order");
    check(H5Pset_attr_creation_order(gcpl, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED),
          "tracking attribute creation order");
  }
  // A map group has up to about twenty attributes: kept in the object
  // header rather than in dense storage, they read several times faster.
  // (An attribute too large for the header still goes to dense storage.)
  check(H5Pset_attr_phase_change(gcpl, 32, 24), "setting attribute storage");
  return gcpl;
}

// The default link properties do not create missing parents, so for a name such as "a/b" the group
// "a" has to exist already.
Handle create_group(hid_t loc, const std::string& name, bool track_order) {
  auto gcpl = group_creation_plist(track_order);
  return check_id(H5Gcreate2(loc, name.c_str(), H5P_DEFAULT, gcpl, H5P_DEFAULT),
                  fmt::format("creating group '{}'", name));
}

void move_link(hid_t from, const std::string& name, hid_t to, const std::string& new_name) {
  quiet_errors();
  // The move fails if `to` already has a link called `new_name`; nothing is replaced. The object
  // keeps its address, so one obtained earlier from `object_address` remains usable.
  check(H5Lmove(from, name.c_str(), to, new_name.c_str(), H5P_DEFAULT, H5P_DEFAULT),
        fmt::format("moving '{}' to '{}'", name, new_name));
}

Handle open_group(hid_t loc, const std::string& name) {
  quiet_errors();
  return check_id(H5Gopen2(loc, name.c_str(), H5P_DEFAULT), fmt::format("opening group '{}'", name));
}

// The result can hold different kinds of identifier. `object_kind` tells which one it is, and the
// handle asks the library for the type again when it picks the close call.
Handle open_object(hid_t loc, const std::string& name) {
  quiet_errors();
  return check_id(H5Oopen(loc, name.c_str(), H5P_DEFAULT), fmt::format("opening '{}'", name));
}

// Suitable addresses come from `object_address` or from the `address` of a `Child`. The latter is
// undefined for links that are not hard links, and those have to be opened by name.
Handle open_by_address(hid_t file, haddr_t address) {
  quiet_errors();
  return check_id(H5Oopen_by_addr(file, address),
                  fmt::format("opening the object at address {}", address));
}

haddr_t object_address(hid_t object) {
  quiet_errors();
  H5O_info_t info;
  // Asking for the basic fields alone is enough for the address and spares the library from
  // collecting header and attribute statistics.
  check(H5Oget_info2(object, &info, H5O_INFO_BASIC), "reading object information");
  return info.addr;
}

bool link_exists(hid_t loc, const std::string& name) {
  quiet_errors();
  // This looks at the link, not at what it points to, so a soft link whose target is gone still
  // counts as existing.
  htri_t r = H5Lexists(loc, name.c_str(), H5P_DEFAULT);
  if (r < 0) fail(fmt::format("looking up '{}'", name));
  return r > 0;
}

std::string_view object_kind_name(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Group: return "group";
    case ObjectKind::Dataset: return "dataset";
    case ObjectKind::NamedType: return "named datatype";
    default: return "other object";
  }
}

ObjectKind object_kind(hid_t object) {
  // A file identifier gives `Other` here, although `creation_order_flags` treats it as its root
  // group.
  switch (H5Iget_type(object)) {
    case H5I_GROUP: return ObjectKind::Group;
    case H5I_DATASET: return ObjectKind::Dataset;
    case H5I_DATATYPE: return ObjectKind::NamedType;
    default: return ObjectKind::Other;
  }
}

std::vector<Child> list_children(hid_t group) {
  quiet_errors();
  std::vector<Child> out;
  auto visit = [](hid_t, const char* name, const H5L_info_t* info, void* data) -> herr_t {
    auto* children = static_cast<std::vector<Child>*>(data);
    Child c;
    c.name = name;
    // Only a hard link carries an object address; for other link types that part of the union
    // means something else, so the default stays. The callback sees link data alone, so `kind`
    // also keeps its default, and `object_kind` on the opened child gives the real one.
    if (info->type == H5L_TYPE_HARD) c.address = info->u.address;
    children->push_back(std::move(c));
    return 0;
  };
  bool by_order = (creation_order_flags(group, true) & H5P_CRT_ORDER_TRACKED) != 0;
  hsize_t idx = 0;
  // Starting from a failed status sends untracked groups straight to the listing by name, the same
  // path taken when the ordered listing fails.
  herr_t st = -1;
  if (by_order) {
    st = H5Literate(group, H5_INDEX_CRT_ORDER, H5_ITER_INC, &idx, visit, &out);
    if (st < 0) {
      H5Eclear2(H5E_DEFAULT);
      // A listing that broke off may have added some children already; without clearing them and
      // resetting `idx`, the second pass would repeat or skip entries.
      out.clear();
    }
  }
  if (st < 0) {
    idx = 0;
    check(H5Literate(group, H5_INDEX_NAME, H5_ITER_INC, &idx, visit, &out), "listing a group");
  }
  return out;
}

std::size_t child_count(hid_t group) {
  quiet_errors();
  H5G_info_t info;
  // Counts links of every type without visiting them, so soft and external links are included.
  check(H5Gget_info(group, &info), "reading group information");
  return static_cast<std::size_t>(info.nlinks);
}

std::string object_path(hid_t object) {
  // The first call only measures. The length excludes the terminator, yet the second call writes
  // one: "/Runs/a" gives n = 7, needs a buffer of 8, and is cut back to 7.
  ssize_t n = H5Iget_name(object, nullptr, 0);
  if (n <= 0) {
    H5Eclear2(H5E_DEFAULT);
    return {};
  }
  std::string name(static_cast<std::size_t>(n) + 1, '\0');
  H5Iget_name(object, name.data(), name.size());
  name.resize(static_cast<std::size_t>(n));
  return name;
}

// ---------------------------------------------------------------------------
// Attributes

bool has_attribute(hid_t object, const std::string& name) {
  quiet_errors();
  htri_t r = H5Aexists(object, name.c_str());
  if (r < 0) fail(fmt::format("looking up attribute '{}'", name));
  return r > 0;
}

std::vector<std::string> attribute_names(hid_t object) {
  quiet_errors();
  std::vector<std::string> out;
  auto visit = [](hid_t, const char* name, const H5A_info_t*, void* data) -> herr_t {
    static_cast<std::vector<std::string>*>(data)->emplace_back(name);
    return 0;
  };
  // Follows the scheme of `list_children`, but asks for the attribute flags, which unlike the link
  // flags exist for datasets too.
  bool by_order = (creation_order_flags(object, false) & H5P_CRT_ORDER_TRACKED) != 0;
  hsize_t idx = 0;
  herr_t st = -1;
  if (by_order) {
    st = H5Aiterate2(object, H5_INDEX_CRT_ORDER, H5_ITER_INC, &idx, visit, &out);
    if (st < 0) {
      H5Eclear2(H5E_DEFAULT);
      out.clear();
    }
  }
  if (st < 0) {
    idx = 0;
    check(H5Aiterate2(object, H5_INDEX_NAME, H5_ITER_INC, &idx, visit, &out),
          "listing attributes");
  }
  return out;
}

AttrValue read_attribute(hid_t object, const std::string& name) {
  quiet_errors();
  // Checking first separates an absent attribute, which is an ordinary answer, from one that
  // exists but cannot be read, which throws.
  if (!has_attribute(object, name)) return std::monostate{};
  std::string what = fmt::format("reading attribute '{}'", name);
  auto attr = check_id(H5Aopen(object, name.c_str(), H5P_DEFAULT), what);
  return read_open_attribute(attr, name);
}

// A linear search that suits the small sets kept here. The pointer refers into `items` and becomes
// invalid when that vector grows or is destroyed.
const AttrValue* AttrSet::find(std::string_view name) const noexcept {
  for (const auto& [key, value] : items)
    if (key == name) return &value;
  return nullptr;
}

AttrValue AttrSet::get(std::string_view name) const {
  const auto* v = find(name);
  // Returns a copy, including the whole array of an `ArrayValue`; `find` avoids that.
  return v ? *v : AttrValue{};
}

AttrSet read_all_attributes(hid_t object) {
  quiet_errors();
  AttrSet out;
  struct Visit {
    AttrSet* out;
    std::string error;
  } visit{&out, {}};
  auto cb = [](hid_t loc, const char* name, const H5A_info_t*, void* data) -> herr_t {
    auto* v = static_cast<Visit*>(data);
    try {
      Handle attr(H5Aopen(loc, name, H5P_DEFAULT));
      if (!attr) fail(fmt::format("reading attribute '{}'", name));
      v->out->items.emplace_back(name, read_open_attribute(attr, name));
    } catch (const std::exception& e) {
      v->error = e.what();
      return -1;
    }
    return 0;
  };
  // Creation order first (refused by objects that do not track it).
  hsize_t idx = 0;
  // The ordered pass is simply tried, which saves the property-list queries made by
  // `attribute_names`. An empty `visit.error` then means the iteration itself failed and the pass
  // by name is worth trying; a text means an attribute could not be read, and a second pass would
  // not help.
  herr_t st = H5Aiterate2(object, H5_INDEX_CRT_ORDER, H5_ITER_INC, &idx, cb, &visit);
  {
    if (st < 0 && visit.error.empty()) {
      H5Eclear2(H5E_DEFAULT);
      out.items.clear();
    }
  }
  if (st < 0 && visit.error.empty()) {
    idx = 0;
    st = H5Aiterate2(object, H5_INDEX_NAME, H5_ITER_INC, &idx, cb, &visit);
  }
  // The saved text comes first because it names the attribute; the check below covers a listing
  // that failed without one.
  if (!visit.error.empty()) throw Hdf5Error(visit.error);
  check(st, "listing attributes");
  return out;
}

AttrValue read_open_attribute(hid_t attr, const std::string& name) {
  // Built only for a failure: this runs for every attribute of every map.
  struct What {
    const std::string& name;
    operator std::string() const { return fmt::format("reading attribute '{}'", name); }
  } what_lazy{name};
  auto what = [&]() { return std::string(what_lazy); };
  auto type = check_id(H5Aget_type(attr), what());
  auto space = check_id(H5Aget_space(attr), what());
  int rank = H5Sget_simple_extent_ndims(space);
  if (rank < 0) fail(what());
  H5S_class_t space_class = H5Sget_simple_extent_type(space);
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  if (rank > 0) H5Sget_simple_extent_dims(space, dims.data(), nullptr);
  hssize_t npoints = H5Sget_simple_extent_npoints(space);
  // An attribute with a null dataspace exists but holds no value, and is reported in the same way
  // as a missing one.
  if (space_class == H5S_NULL || npoints < 0) return std::monostate{};
  // For numbers this decides the result type: a scalar double comes back as a double, while one
  // stored with shape {1} comes back as an `ArrayValue` of one element. Strings and enumerations
  // accept both forms as a single value.
  bool scalar = space_class == H5S_SCALAR;
  auto n = static_cast<std::size_t>(npoints);

  H5T_class_t cls = H5Tget_class(type);
  if (cls == H5T_STRING) {
    if (!scalar && n != 1) throw Hdf5Error(fmt::format("{}: arrays of strings are not supported", what()));
    htri_t is_var = H5Tis_variable_str(type);
    if (is_var < 0) fail(what());
    if (is_var > 0) {
      auto mem = check_id(H5Tcopy(H5T_C_S1), what());
      check(H5Tset_size(mem, H5T_VARIABLE), what());
      // Taking over the stored character set means no conversion between ASCII and UTF-8 is
      // requested, and the bytes arrive as they were written.
      check(H5Tset_cset(mem, H5Tget_cset(type)), what());
      char* buffer = nullptr;
      check(H5Aread(attr, mem, &buffer), what());
      std::string value = buffer ? std::string(buffer) : std::string();
      // The library allocated this text, so it has to be released by the library's own function,
      // and only after the copy above. A null pointer is read as an empty string.
      if (buffer) H5free_memory(buffer);
      return value;
    }
    std::size_t size = H5Tget_size(type);
    std::string value(size, '\0');
    // Reading with the stored type itself brings in exactly `size` bytes under whatever padding
    // rule the file uses. The steps below then handle the variants: the 8 bytes "abc", two spaces
    // and three NULs are cut to 5 characters and then to "abc".
    auto mem = check_id(H5Tcopy(type), what());
    check(H5Aread(attr, mem, value.data()), what());
    auto end = value.find('\0');
    if (end != std::string::npos) value.resize(end);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
  }
  if (cls == H5T_ENUM) {
    // Booleans: any enumeration over an integer; non-zero is true.
    auto native = check_id(H5Tget_native_type(type, H5T_DIR_ASCEND), what());
    std::size_t size = H5Tget_size(native);
    if (size > 8 || (!scalar && n != 1))
      throw Hdf5Error(fmt::format("{}: unsupported enumeration", what()));
    // At most 8 bytes are written here, which the size test ensures. Because the rest stays zero,
    // comparing with 0 works for narrower enumerations and in either byte order.
    std::uint64_t raw = 0;
    check(H5Aread(attr, native, &raw), what());
    return raw != 0;
  }
  if (cls == H5T_INTEGER || cls == H5T_FLOAT) {
    bool integer = cls == H5T_INTEGER;
    if (scalar) {
      if (integer) {
        // The library widens narrower stored integers to 64 bits, so callers deal with one integer
        // type; floats likewise become double.
        std::int64_t v = 0;
        check(H5Aread(attr, H5T_NATIVE_INT64, &v), what());
        return v;
      }
      double v = 0;
      check(H5Aread(attr, H5T_NATIVE_DOUBLE, &v), what());
      return v;
    }
    ArrayValue array;
    array.integer = integer;
    for (auto d : dims) array.shape.push_back(static_cast<std::int64_t>(d));
    array.values.resize(n);
    // Integer arrays are read as doubles too, with `integer` recording the stored class. Whole
    // numbers are exact up to 2^53; 9007199254740993 would come back as 9007199254740992. An empty
    // array skips the read.
    if (n > 0) check(H5Aread(attr, H5T_NATIVE_DOUBLE, array.values.data()), what());
    return array;
  }
  throw Hdf5Error(fmt::format("{}: unsupported attribute type", what()));
}

void write_attribute(hid_t object, const std::string& name, std::int64_t value) {
  auto space = scalar_space();
  write_attr(object, name, H5T_STD_I64LE, space, H5T_NATIVE_INT64, &value);
}

void write_attribute(hid_t object, const std::string& name, double value) {
  auto space = scalar_space();
  write_attr(object, name, H5T_IEEE_F64LE, space, H5T_NATIVE_DOUBLE, &value);
}

// Keeps the value in 4 bytes. Reading widens it without restoring digits, so 0.1f comes back as
// about 0.10000000149.
void write_attribute(hid_t object, const std::string& name, float value) {
  auto space = scalar_space();
  write_attr(object, name, H5T_IEEE_F32LE, space, H5T_NATIVE_FLOAT, &value);
}

void write_attribute(hid_t object, const std::string& name, bool value) {
  auto space = scalar_space();
  auto type = bool_type();
  std::int8_t v = value ? 1 : 0;
  write_attr(object, name, type, space, type, &v);
}

void write_attribute(hid_t object, const std::string& name, const std::string& value) {
  auto space = scalar_space();
  auto type = utf8_string_type();
  const char* p = value.c_str();
  // For a variable-length string the library expects the address of a char pointer, not the text
  // itself. The text ends at its first NUL, so anything after an embedded one is not stored.
  write_attr(object, name, type, space, type, &p);
}

// Without this overload a string literal would pick the bool version, because pointer to bool is a
// built-in conversion and ranks above constructing a std::string. The pointer must not be null.
void write_attribute(hid_t object, const std::string& name, const char* value) {
  write_attribute(object, name, std::string(value));
}

void write_array_attribute(hid_t object, const std::string& name, std::span<const double> values,
                           const std::vector<std::int64_t>& shape) {
  // Runs before the file is touched, so a mismatch leaves an existing attribute in place. Shape
  // {2, 3} needs 6 values. {-2, -3} also multiplies to 6 and passes here, but `to_dims` then
  // rejects it. An empty shape with one value writes a scalar, which reads back as a plain number.
  if (static_cast<std::size_t>(product(shape)) != values.size())
    throw ValueError(fmt::format("Attribute '{}': shape does not match its values", name));
  auto space = simple_space(shape);
  write_attr(object, name, H5T_IEEE_F64LE, space, H5T_NATIVE_DOUBLE, values.data());
}

void write_array_attribute(hid_t object, const std::string& name, std::span<const float> values,
                           const std::vector<std::int64_t>& shape) {
  if (static_cast<std::size_t>(product(shape)) != values.size())
    throw ValueError(fmt::format("Attribute '{}': shape does not match its values", name));
  auto space = simple_space(shape);
  write_attr(object, name, H5T_IEEE_F32LE, space, H5T_NATIVE_FLOAT, values.data());
}

void write_array_attribute(hid_t object, const std::string& name,
                           std::span<const std::int64_t> values,
                           const std::vector<std::int64_t>& shape) {
  if (static_cast<std::size_t>(product(shape)) != values.size())
    throw ValueError(fmt::format("Attribute '{}': shape does not match its values", name));
  auto space = simple_space(shape);
  // Stored exactly as 64-bit integers; any rounding happens only when `read_open_attribute`
  // returns the array as doubles.
  write_attr(object, name, H5T_STD_I64LE, space, H5T_NATIVE_INT64, values.data());
}

// ---------------------------------------------------------------------------
// Datasets

std::string_view element_type_name(ElementType type) {
  switch (type) {
    case ElementType::Float32: return "float32";
    case ElementType::Float64: return "float64";
    case ElementType::Int8: return "int8";
    case ElementType::Int16: return "int16";
    case ElementType::Int32: return "int32";
    case ElementType::Int64: return "int64";
    case ElementType::UInt8: return "uint8";
    case ElementType::UInt16: return "uint16";
    case ElementType::UInt32: return "uint32";
    case ElementType::UInt64: return "uint64";
  }
  return "unknown";
}

std::size_t element_size(ElementType type) {
  switch (type) {
    case ElementType::Int8:
    case ElementType::UInt8: return 1;
    case ElementType::Int16:
    case ElementType::UInt16: return 2;
    case ElementType::Float32:
    case ElementType::Int32:
    case ElementType::UInt32: return 4;
    case ElementType::Float64:
    case ElementType::Int64:
    case ElementType::UInt64: return 8;
  }
  return 0;
}

// Returns predefined identifiers that belong to the library. They must not be wrapped in a
// `Handle`, which would try to close them. The layout is fixed as little-endian, and the library
// converts to and from `memory_type` where the machine differs.
hid_t file_type(ElementType type) {
  switch (type) {
    case ElementType::Float32: return H5T_IEEE_F32LE;
    case ElementType::Float64: return H5T_IEEE_F64LE;
    case ElementType::Int8: return H5T_STD_I8LE;
    case ElementType::Int16: return H5T_STD_I16LE;
    case ElementType::Int32: return H5T_STD_I32LE;
    case ElementType::Int64: return H5T_STD_I64LE;
    case ElementType::UInt8: return H5T_STD_U8LE;
    case ElementType::UInt16: return H5T_STD_U16LE;
    case ElementType::UInt32: return H5T_STD_U32LE;
    case ElementType::UInt64: return H5T_STD_U64LE;
  }
  return H5I_INVALID_HID;
}

hid_t memory_type(ElementType type) {
  switch (type) {
    case ElementType::Float32: return H5T_NATIVE_FLOAT;
    case ElementType::Float64: return H5T_NATIVE_DOUBLE;
    case ElementType::Int8: return H5T_NATIVE_INT8;
    case ElementType::Int16: return H5T_NATIVE_INT16;
    case ElementType::Int32: return H5T_NATIVE_INT32;
    case ElementType::Int64: return H5T_NATIVE_INT64;
    case ElementType::UInt8: return H5T_NATIVE_UINT8;
    case ElementType::UInt16: return H5T_NATIVE_UINT16;
    case ElementType::UInt32: return H5T_NATIVE_UINT32;
    case ElementType::UInt64: return H5T_NATIVE_UINT64;
  }
  return H5I_INVALID_HID;
}

DatasetInfo describe_dataset(hid_t dataset) {
  quiet_errors();
  const char* what = "reading dataset information";
  DatasetInfo info;
  auto space = check_id(H5Dget_space(dataset), what);
  int rank = H5Sget_simple_extent_ndims(space);
  if (rank < 0) fail(what);
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  if (rank > 0) H5Sget_simple_extent_dims(space, dims.data(), nullptr);
  for (auto d : dims) info.shape.push_back(static_cast<std::int64_t>(d));
  hssize_t npoints = H5Sget_simple_extent_npoints(space);
  // A rank-0 dataset has an empty shape and a count of 1; a dataset with a zero dimension has a
  // count of 0.
  info.count = npoints < 0 ? 0 : static_cast<std::int64_t>(npoints);

  auto type = check_id(H5Dget_type(dataset), what);
  info.element_type = classify(type, info.little_endian, info.type_description);

  auto dcpl = check_id(H5Dget_create_plist(dataset), what);
  H5D_layout_t layout = H5Pget_layout(dcpl);
  int external = H5Pget_external_count(dcpl);
  // With external files the raw data lies outside this file, so an offset into it would be useless
  // for mapping. A compact dataset leaves both this and `chunked` false.
  info.contiguous = layout == H5D_CONTIGUOUS && external <= 0;
  info.chunked = layout == H5D_CHUNKED;
  info.filters = H5Pget_nfilters(dcpl);
  if (info.filters < 0) info.filters = 0;
  info.offset = info.contiguous ? H5Dget_offset(dataset) : HADDR_UNDEF;
  info.storage_size = H5Dget_storage_size(dataset);
  // The queries just above report failure through fallback values, so any entries they left are
  // dropped here.
  H5Eclear2(H5E_DEFAULT);
  return info;
}

Handle open_dataset(hid_t loc, const std::string& name) {
  quiet_errors();
  return check_id(H5Dopen2(loc, name.c_str(), H5P_DEFAULT),
                  fmt::format("opening dataset '{}'", name));
}

Handle create_dataset(hid_t loc, const std::string& name, ElementType type, const void* values,
                      const std::vector<std::int64_t>& shape) {
  quiet_errors();
  std::string what = fmt::format("creating dataset '{}'", name);
  auto space = simple_space(shape);
  auto dcpl = check_id(H5Pcreate(H5P_DATASET_CREATE), what);
  // The contiguous layout keeps the elements in one block, which is what allows `describe_dataset`
  // to report a single offset.
  check(H5Pset_layout(dcpl, H5D_CONTIGUOUS), what);
  auto dset = check_id(
      H5Dcreate2(loc, name.c_str(), file_type(type), space, H5P_DEFAULT, dcpl, H5P_DEFAULT), what);
  // With no elements nothing is written and `values` may be null. An empty shape counts as one
  // element and is written.
  if (product(shape) > 0)
    check(H5Dwrite(dset, memory_type(type), H5S_ALL, H5S_ALL, H5P_DEFAULT, values), what);
  return dset;
}

Handle create_empty_dataset(hid_t loc, const std::string& name, ElementType type,
                            const std::vector<std::int64_t>& shape) {
  quiet_errors();
  std::string what = fmt::format("creating dataset '{}'", name);
  auto space = simple_space(shape);
  auto dcpl = check_id(H5Pcreate(H5P_DATASET_CREATE), what);
  check(H5Pset_layout(dcpl, H5D_CONTIGUOUS), what);
  // By default the library allocates contiguous storage at the first write, so the offset stays
  // undefined until `write_rows` has stored something.
  return check_id(
      H5Dcreate2(loc, name.c_str(), file_type(type), space, H5P_DEFAULT, dcpl, H5P_DEFAULT), what);
}

void write_rows(hid_t dataset, ElementType type, std::int64_t first, std::int64_t rows,
                const void* values) {
  quiet_errors();
  if (rows <= 0) return;
  const char* what = "writing dataset rows";
  auto file_space = check_id(H5Dget_space(dataset), what);
  int rank = H5Sget_simple_extent_ndims(file_space);
  // A scalar dataset has no first dimension to count rows along.
  if (rank < 1) fail(what);
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  H5Sget_simple_extent_dims(file_space, dims.data(), nullptr);
  // The selection spans the full width of the later dimensions. For a {100, 3} dataset with first
  // = 10 and rows = 5, start is {10, 0} and count is {5, 3}, so 15 values are taken from `values`,
  // which has to hold that many. Rows past the end make the write fail.
  std::vector<hsize_t> start(dims.size(), 0), count = dims;
  start[0] = static_cast<hsize_t>(first);
  count[0] = static_cast<hsize_t>(rows);
  check(H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr),
        what);
  // The memory space has the shape of the selection, so `values` is read from its beginning as one
  // packed block.
  auto mem_space = check_id(H5Screate_simple(rank, count.data(), nullptr), what);
  check(H5Dwrite(dataset, memory_type(type), mem_space, file_space, H5P_DEFAULT, values), what);
}

void read_dataset_raw(hid_t dataset, ElementType as, void* out, std::size_t count) {
  quiet_errors();
  // `count` only serves to skip an empty read. The call below transfers the whole dataset, so
  // `out` needs room for all of its elements in the type `as`.
  if (count == 0) return;
  check(H5Dread(dataset, memory_type(as), H5S_ALL, H5S_ALL, H5P_DEFAULT, out), "reading a dataset");
}

}  // namespace karvost::vyx::h5
