/*
 * Opens an indexed mzML file, learns the byte range of its spectra, and parses single spectra from
 * their ranges on demand. Opening checks the start and the closing tag, parses the header for
 * parameter groups, the instrument and the place of the spectrum list, then takes the offsets from
 * the index at the end, or from a pass over the whole spectrum list when that index is unusable. A
 * read feeds one range through the calling thread's own expat parser, whose callbacks fill a
 * SpectrumRecord and decode its arrays. Handlers report a fault by storing a message and stopping
 * the parse; the caller throws once expat has returned. Reads share the ids, offsets and groups
 * without a lock, so a rebuild must not run beside them.
 */
#include "vyx/parsers/mzml_reader.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "foundation/logging.h"
#include "vyx/parsers/mzml_codec.h"

namespace karvost::vyx::mzml {
namespace {

// ---------------------------------------------------------------------------
// The file, read with positioned reads (safe from several threads at once).
// Reads go straight into the parsers' own buffers, so nothing but the bytes
// being parsed is held in memory and no pages of the file are mapped.

class InputFile {
 public:
  // The failure paths below close the descriptor by hand, because a constructor that throws never
  // has its destructor run.
  explicit InputFile(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      int err = errno;
      if (err == ENOENT) throw FileNotFoundError(fmt::format("{} does not exist", path.string()));
      throw OSError(fmt::format("cannot open {}: {}", path.string(), std::strerror(err)));
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      // Saved before the close, which may overwrite errno.
      int err = errno;
      ::close(fd_);
      throw OSError(fmt::format("cannot stat {}: {}", path.string(), std::strerror(err)));
    }
    // Opening a directory for reading succeeds, so the kind of file has to be checked here; the
    // size and the reads at free offsets are meaningful for a regular file.
    if (!S_ISREG(st.st_mode)) {
      ::close(fd_);
      throw FileNotFoundError(fmt::format("{} is not a file", path.string()));
    }
    // Taken once: bytes appended later are not seen, and a file cut short later shows up in
    // read_at as a read of zero bytes.
    size_ = static_cast<std::size_t>(st.st_size);
  }
  ~InputFile() { ::close(fd_); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::size_t size() const { return size_; }

  // Reads exactly `n` bytes at `offset`; OSError when the file ends early
  // (it changed under the reader) or the read fails.
  void read_at(std::size_t offset, std::size_t n, void* dst) const {
    auto* out = static_cast<char*>(dst);
    // One read may deliver fewer bytes than asked for, so the loop moves the target, the offset
    // and the remainder along until nothing is left. pread takes its offset as an argument and
    // leaves the descriptor's position alone, which is what lets threads share one descriptor.
    while (n > 0) {
      ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
      if (got < 0) {
        // A signal arrived before any byte was read; the same read is tried again.
        if (errno == EINTR) continue;
        throw OSError(fmt::format("cannot read {}: {}", path_.string(), std::strerror(errno)));
      }
      if (got == 0)
        throw OSError(fmt::format("{} ended while it was read (was it changed?)", path_.string()));
      out += got;
      offset += static_cast<std::size_t>(got);
      n -= static_cast<std::size_t>(got);
    }
  }
  // The range has to lie within the file, or read_at throws; callers clip `n` to what is left.
  std::string read_string(std::size_t offset, std::size_t n) const {
    std::string out(n, '\0');
    read_at(offset, n, out.data());
    return out;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------
// Small helpers.

const char* find_attr(const XML_Char** attrs, const char* name) {
  // Expat passes attributes as one array of alternating names and values that ends with a null
  // pointer, hence the step of two.
  for (int i = 0; attrs[i]; i += 2)
    if (std::strcmp(attrs[i], name) == 0) return attrs[i + 1];
  return nullptr;
}

// Trims blanks and one leading plus, which from_chars does not accept, then demands that the
// number take up the whole rest: " +12.5 " gives 12.5, while "12.5x" and an empty text fail. `out`
// may already have changed when the result is false.
bool parse_double(std::string_view text, double& out) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Follows the rules of parse_double for decimal integers: "2.0" fails because parsing stops at the
// dot, and a number that does not fit 64 bits fails too.
bool parse_int(std::string_view text, std::int64_t& out) {
  while (!text.empty() && std::strchr(" \t\r\n", text.front())) text.remove_prefix(1);
  while (!text.empty() && std::strchr(" \t\r\n", text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool icontains(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    // tolower is undefined for negative values, which a plain char above 127 can be, so both sides
    // pass through unsigned char.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != hay.end();
}

// Sets up a parser that refuses entity declarations of every kind: mzML
// never needs them, and refusing them keeps outside resources and entity
// expansion out of reach.
void XMLCALL refuse_entity_decl(void* user, const XML_Char*, int, const XML_Char*, int,
                                const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*);

// Owns its strings, since expat's attribute strings end with the callback while the parameter
// groups are kept for later spectra.
struct CvParam {
  std::string accession;
  std::string name;
  std::string value;
  std::string unit_accession;
  std::string unit_name;
};

// A cvParam as the parse sees it: views of the element's attributes (valid
// during the callback) or of a stored group member.
struct CvView {
  std::string_view accession;
  std::string_view name;
  std::string_view value;
  std::string_view unit_accession;
  std::string_view unit_name;

  CvView() = default;
  // Borrows from `p`, which must outlive the view; the group tables are not changed while a
  // spectrum is parsed.
  explicit CvView(const CvParam& p)
      : accession(p.accession), name(p.name), value(p.value), unit_accession(p.unit_accession),
        unit_name(p.unit_name) {}
};

using ParamGroups = std::unordered_map<std::string, std::vector<CvParam>>;

// State shared by the handlers of one parse; every parse kind derives from it.
struct ParseBase {
  // Set by XmlParser::reset, which must therefore run before a handler can call fail or finish.
  XML_Parser parser = nullptr;
  std::string error;   // set by a handler that stops the parse on a fault
  bool done = false;   // set when the parse stopped because it has what it needs

  // Keeps the first message, since further callbacks may arrive after the stop and would otherwise
  // hide the cause. XML_FALSE makes the stop final, so expat returns an error status to feed_file.
  void fail(std::string message) {
    if (error.empty()) error = std::move(message);
    XML_StopParser(parser, XML_FALSE);
  }
  // Stops expat in the same way as fail, so a wanted end also comes back as an error status;
  // `done` is what tells the two apart.
  void finish() {
    done = true;
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL refuse_entity_decl(void* user, const XML_Char* name, int, const XML_Char*, int,
                                const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<ParseBase*>(user)->fail(
      fmt::format("the file declares the entity '{}'; entity declarations are not allowed in mzML",
                  name ? name : ""));
}

// Owns one expat parser and restores its safety settings after every reset.
class XmlParser {
 public:
  XmlParser() : parser_(XML_ParserCreate("UTF-8")) {
    if (!parser_) throw RuntimeError("cannot create an XML parser");
  }
  ~XmlParser() { XML_ParserFree(parser_); }
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  // Ties the parser to a new parse. XML_ParserReset drops the handlers and the user data, so
  // callers set their element and character handlers after this call. The encoding is named again
  // because a byte range from the middle of a file carries no XML declaration.
  XML_Parser reset(ParseBase* base) {
    XML_ParserReset(parser_, "UTF-8");
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetEntityDeclHandler(parser_, refuse_entity_decl);
    // Handlers get this pointer back as void*. The entity handler casts it to ParseBase and the
    // others to their own parse type, which relies on ParseBase lying at the start of the derived
    // object.
    XML_SetUserData(parser_, base);
    base->parser = parser_;
    // Clearing both results lets one parse object be used again after a fault or an early finish.
    base->error.clear();
    base->done = false;
    return parser_;
  }

  // Reads [begin, end) of the file into the parser's buffer, `first` bytes
  // at first and `chunk` bytes at a time after that, until a handler stops
  // the parse. Returns an empty string when the parse stopped on its own
  // accord (done), otherwise a description of what went wrong;
  // `ended_early` tells a parse that used up the bytes without finishing.
  // With `prefix`, the bytes at `begin` must start with it followed by a
  // blank or '>', else `bad_prefix` is set and nothing is parsed.
  std::string feed_file(ParseBase* base, const InputFile& file, std::size_t begin, std::size_t end,
                        std::size_t first, std::size_t chunk, bool& ended_early,
                        std::string_view prefix = {}, bool* bad_prefix = nullptr) {
    ended_early = false;
    std::size_t pos = begin;
    std::size_t want = first;
    while (pos < end) {
      // Expat takes lengths as int, so a piece is capped at 1 GiB as well as at the end of the
      // range. A range of 70000 bytes with `first` 8192 and `chunk` 65536 is read as 8192 and then
      // 61808 bytes.
      std::size_t n = std::min({want, end - pos, std::size_t{1} << 30});
      void* buf = XML_GetBuffer(parser_, static_cast<int>(n));
      if (!buf) return "out of memory for the XML parser";
      file.read_at(pos, n, buf);
      // Checked before parsing, so that an offset into the middle of an element counts as a wrong
      // offset and not as malformed XML. The byte after the prefix matters: "<spectrum" must not
      // accept "<spectrumList". A first piece no longer than the prefix fails as well. A caller
      // that gives a prefix must also give `bad_prefix`.
      if (pos == begin && !prefix.empty()) {
        std::string_view head(static_cast<const char*>(buf), n);
        bool ok = head.size() > prefix.size() && head.substr(0, prefix.size()) == prefix &&
                  std::strchr(" \t\r\n>", head[prefix.size()]) != nullptr;
        if (!ok) {
          *bad_prefix = true;
          return {};
        }
      }
      // No piece is announced as the last one, because a range is usually cut out of a larger
      // document; a missing end is reported through `ended_early` instead.
      XML_Status st = XML_ParseBuffer(parser_, static_cast<int>(n), XML_FALSE);
      if (st == XML_STATUS_ERROR) {
        // The order matters: a handler's own message comes first, then a wanted stop, and what
        // remains is a syntax error found by expat.
        if (!base->error.empty()) return base->error;
        if (base->done) return {};
        // Line and column count from the start of the range, not from the start of the file.
        return fmt::format("malformed XML: {} (line {}, column {})",
                           XML_ErrorString(XML_GetErrorCode(parser_)),
                           XML_GetCurrentLineNumber(parser_), XML_GetCurrentColumnNumber(parser_));
      }
      if (base->done) return {};
      pos += n;
      want = chunk;
    }
    // Reached when the bytes ran out without a handler stopping the parse. An empty range gets
    // here at once, with nothing parsed.
    ended_early = true;
    return {};
  }

 private:
  XML_Parser parser_;
};

// ---------------------------------------------------------------------------
// The header: referenceable parameter groups and the instrument, up to the
// start of the spectrum list (whose count and byte offset it notes).

struct HeaderParse : ParseBase {
  ParamGroups groups;
  std::string root;
  // Empty outside a group. A group without an id therefore gets an entry under the empty name but
  // takes no members.
  std::string current_group;
  bool spectrum_list_seen = false;
  std::size_t spectrum_list_offset = 0;
  // Stays empty when the attribute is missing or not a count; the index is then accepted without
  // comparing its size.
  std::optional<std::int64_t> spectrum_list_count;
  bool in_group_list = false;
  int depth = 0;
  // The first instrument configuration's own terms (not those of its
  // components) and the groups it refers to.
  int configuration_depth = 0;  // depth of the <instrumentConfiguration> being read, 0 outside
  // Set by the first configuration and never cleared, which keeps the terms of later ones out.
  bool configuration_seen = false;
  std::vector<CvParam> configuration_params;
  std::vector<std::string> configuration_refs;

  // Stops at the first list of spectra or chromatograms, so that opening a large file does not
  // parse its data.
  static void XMLCALL start(void* u, const XML_Char* name, const XML_Char** attrs) {
    auto* s = static_cast<HeaderParse*>(u);
    ++s->depth;
    if (s->depth == 1) s->root = name;
    if (std::strcmp(name, "spectrumList") == 0) {
      s->spectrum_list_seen = true;
      // The header is fed from byte 0, so expat's byte index is already a file offset; it names
      // the '<' of the element, where a rebuild starts feeding.
      s->spectrum_list_offset = static_cast<std::size_t>(XML_GetCurrentByteIndex(s->parser));
      std::int64_t count = 0;
      if (const char* c = find_attr(attrs, "count"); c && parse_int(c, count) && count >= 0)
        s->spectrum_list_count = count;
      s->finish();
      return;
    }
    if (std::strcmp(name, "chromatogramList") == 0) {  // a run without spectra
      s->finish();
      return;
    }
    if (std::strcmp(name, "instrumentConfiguration") == 0 && !s->configuration_seen) {
      s->configuration_seen = true;
      // Remembering the depth limits the terms to direct children. With the configuration at depth
      // 4, its own cvParams lie at depth 5, while those of a component inside a componentList lie
      // at depth 7 and are passed over.
      s->configuration_depth = s->depth;
    } else if (s->configuration_depth > 0 && s->depth == s->configuration_depth + 1) {
      if (std::strcmp(name, "cvParam") == 0) {
        // Units are left out here, because the search for the model in read_header looks at the
        // accession, name and value alone.
        CvParam p;
        if (const char* v = find_attr(attrs, "accession")) p.accession = v;
        if (const char* v = find_attr(attrs, "name")) p.name = v;
        if (const char* v = find_attr(attrs, "value")) p.value = v;
        s->configuration_params.push_back(std::move(p));
      } else if (std::strcmp(name, "referenceableParamGroupRef") == 0) {
        // Kept by name and looked up in read_header after the parse.
        if (const char* v = find_attr(attrs, "ref")) s->configuration_refs.emplace_back(v);
      }
    }
    if (std::strcmp(name, "referenceableParamGroupList") == 0) {
      s->in_group_list = true;
    } else if (s->in_group_list && std::strcmp(name, "referenceableParamGroup") == 0) {
      const char* id = find_attr(attrs, "id");
      s->current_group = id ? id : "";
      // Creates the entry even if no member follows, so that a reference to an empty group is not
      // taken for an unknown one.
      s->groups[s->current_group];
    } else if (s->in_group_list && !s->current_group.empty() && std::strcmp(name, "cvParam") == 0) {
      CvParam p;
      if (const char* v = find_attr(attrs, "accession")) p.accession = v;
      if (const char* v = find_attr(attrs, "name")) p.name = v;
      if (const char* v = find_attr(attrs, "value")) p.value = v;
      // A group may hold a scan start time, whose unit decides how apply converts it, so group
      // members keep their units.
      if (const char* v = find_attr(attrs, "unitAccession")) p.unit_accession = v;
      if (const char* v = find_attr(attrs, "unitName")) p.unit_name = v;
      s->groups[s->current_group].push_back(std::move(p));
    }
  }
  static void XMLCALL end(void* u, const XML_Char* name) {
    auto* s = static_cast<HeaderParse*>(u);
    // A run that closes without either list also ends the header; nothing after it is needed.
    if (std::strcmp(name, "run") == 0) {
      s->finish();
      return;
    }
    // Compared before the decrement, while `depth` still counts the element that is closing.
    if (s->configuration_depth == s->depth && std::strcmp(name, "instrumentConfiguration") == 0)
      s->configuration_depth = 0;
    --s->depth;
    if (std::strcmp(name, "referenceableParamGroupList") == 0) s->in_group_list = false;
    if (std::strcmp(name, "referenceableParamGroup") == 0) s->current_group.clear();
  }
};

// ---------------------------------------------------------------------------
// The index list.

struct IndexParse : ParseBase {
  struct Entry {
    std::string id;
    std::int64_t offset = -1;
  };
  std::vector<Entry> spectra;
  std::vector<std::int64_t> others;  // offsets of the other indexes (chromatograms)
  // Tells an index without entries, which is accepted, from an index list that has no spectrum
  // index at all.
  bool has_spectrum_index = false;
  bool saw_root = false;
  enum { NONE, SPECTRUM, OTHER } current = NONE;
  bool in_offset = false;
  std::string text;
  std::string id_ref;

  static void XMLCALL start(void* u, const XML_Char* name, const XML_Char** attrs) {
    auto* s = static_cast<IndexParse*>(u);
    if (!s->saw_root) {
      s->saw_root = true;
      if (std::strcmp(name, "indexList") != 0) {
        s->fail(fmt::format("indexListOffset points at <{}>, not at the index list", name));
      }
      return;
    }
    if (std::strcmp(name, "index") == 0) {
      const char* n = find_attr(attrs, "name");
      if (n && std::strcmp(n, "spectrum") == 0) {
        s->current = SPECTRUM;
        s->has_spectrum_index = true;
      } else {
        // An index without a name lands here as well. Its offsets serve read_index only to bound
        // the last spectrum.
        s->current = OTHER;
      }
    } else if (std::strcmp(name, "offset") == 0 && s->current != NONE) {
      s->in_offset = true;
      s->text.clear();
      const char* r = find_attr(attrs, "idRef");
      s->id_ref = r ? r : "";
    }
  }
  static void XMLCALL end(void* u, const XML_Char* name) {
    auto* s = static_cast<IndexParse*>(u);
    if (std::strcmp(name, "indexList") == 0) {
      // Stopping here matters because the feed runs on to the end of the file, and expat would
      // reject the elements that follow the closed root.
      s->finish();
    } else if (std::strcmp(name, "index") == 0) {
      s->current = NONE;
    } else if (std::strcmp(name, "offset") == 0 && s->in_offset) {
      s->in_offset = false;
      std::int64_t off = 0;
      // An empty text, trailing characters, a negative number and one beyond 64 bits are all
      // refused, so the entries that are stored can be cast to an unsigned offset.
      if (!parse_int(s->text, off) || off < 0) {
        s->fail(fmt::format("the index holds the offset '{}' for '{}', which is not a byte offset",
                            s->text, s->id_ref));
        return;
      }
      if (s->current == SPECTRUM)
        s->spectra.push_back({s->id_ref, off});
      else
        s->others.push_back(off);
    }
  }
  // Expat may deliver one text in several calls, for instance where two buffers meet, so the
  // digits are gathered here and parsed at the closing tag.
  static void XMLCALL chars(void* u, const XML_Char* data, int len) {
    auto* s = static_cast<IndexParse*>(u);
    if (s->in_offset) s->text.append(data, static_cast<std::size_t>(len));
  }
};

// ---------------------------------------------------------------------------
// The spectrum list read whole, for a file whose index cannot be used: the
// byte offset and id of every spectrum, in file order.

struct ScanParse : ParseBase {
  // Expat counts from the first byte it is fed, so this is added to its index: with a base of
  // 5000, an element at byte index 300 lies at 5300 in the file.
  std::size_t base = 0;  // file offset of the first byte fed
  int depth = 0;
  std::vector<std::string> ids;
  std::vector<std::size_t> begins;
  std::size_t list_end = 0;

  static void XMLCALL start(void* u, const XML_Char* name, const XML_Char** attrs) {
    auto* s = static_cast<ScanParse*>(u);
    ++s->depth;
    if (s->depth == 1 && std::strcmp(name, "spectrumList") != 0) {
      s->fail(fmt::format("the spectrum list does not start at byte {}", s->base));
      return;
    }
    // Depth 2 means a direct child of the list, so an element of that name nested deeper would not
    // count. Both vectors grow together and keep file order.
    if (s->depth == 2 && std::strcmp(name, "spectrum") == 0) {
      s->begins.push_back(s->base + static_cast<std::size_t>(XML_GetCurrentByteIndex(s->parser)));
      const char* id = find_attr(attrs, "id");
      s->ids.emplace_back(id ? id : "");
    }
  }
  static void XMLCALL end(void* u, const XML_Char*) {
    auto* s = static_cast<ScanParse*>(u);
    // Depth 1 at an end tag is the list itself closing. The position of that tag bounds the last
    // spectrum.
    if (s->depth == 1) {
      s->list_end = s->base + static_cast<std::size_t>(XML_GetCurrentByteIndex(s->parser));
      s->finish();
    }
    --s->depth;
  }
};

// ---------------------------------------------------------------------------
// One spectrum element.

enum class Ctx : std::uint8_t {
  // An element of no interest. Its children become OTHER too, so their terms have no effect.
  OTHER,
  SPECTRUM,
  SCAN_LIST,
  SCAN,
  SCAN_WINDOW_LIST,
  SCAN_WINDOW,
  PRECURSOR_LIST,
  PRECURSOR,
  ISOLATION,
  ACTIVATION,
  BDA_LIST,
  BDA,
  BINARY,
};

// NONE is an array that is neither m/z nor intensity; its data are skipped without being decoded.
enum class ArrayKind { NONE, MZ, INTENSITY };

// What the terms of one binaryDataArray say about it, gathered before its data arrive. Unreadable
// forms are only noted here; finish_array turns them into faults, so an unreadable array of
// another kind does not spoil the spectrum.
struct ArrayInfo {
  ArrayKind kind = ArrayKind::NONE;
  // 0 when no data type was named or the last one named is unsupported.
  int bits = 0;                 // 32 or 64 when supported
  std::string data_type_error;  // name of an unsupported data type
  bool zlib = false;            // zlib compressed (after numpress, when both)
  std::optional<Numpress> numpress;
  bool numpress_conflict = false;  // two different numpress encodings named
  std::string unsupported;      // compressions the reader does not know
  std::int64_t length = -1;     // arrayLength, or -1 for the spectrum's default
};

// Turns the callbacks of one spectrum element into a SpectrumRecord. `stack` holds one context per
// open element, and an element or term counts only in the context where it is expected. A worker
// reuses one object for many spectra, which keeps the buffers' memory.
struct SpectrumParse : ParseBase {
  // Inputs of the parse.
  const ParamGroups* groups = nullptr;
  // Borrowed from the reader's id table, so that table must not change during the parse.
  const std::string* expected_id = nullptr;
  bool decode = false;

  // Output.
  SpectrumRecord rec;
  // Set together with the fault, so that read_into can blame the index and not the file.
  bool wrong_spectrum = false;  // the offset leads to another element or spectrum

  // Parse state.
  std::vector<Ctx> stack;
  int scans = 0;
  int scan_windows = 0;
  ArrayInfo array;
  bool collecting = false;
  std::string text;                 // base64 text of the current array
  std::vector<std::uint8_t> bytes;  // its bytes
  std::vector<std::uint8_t> inflated;  // zlib-inflated numpress bytes
  std::vector<double> decoded;      // numpress-decoded values

  // Clears what one spectrum leaves behind; the three inputs are left alone. The byte and value
  // buffers need no clearing, because each decoding step replaces their content.
  void start_parse() {
    rec = SpectrumRecord{};
    wrong_spectrum = false;
    stack.clear();
    scans = 0;
    scan_windows = 0;
    array = ArrayInfo{};
    collecting = false;
    text.clear();
  }

  std::string where() const { return fmt::format("spectrum '{}'", rec.id); }

  // Parses the value of a term. On false the parse has already been stopped with a message, and
  // the caller must leave its field unset.
  bool number(const CvView& p, double& out) {
    if (parse_double(p.value, out)) return true;
    fail(fmt::format("{}: the value '{}' of '{}' ({}) is not a number", where(), p.value, p.name,
                     p.accession));
    return false;
  }

  // Files a term under the element that encloses it, so the same accession elsewhere has no
  // effect. A repeated term overwrites the earlier value. Group members pass through here as well
  // and act as if they were written in place.
  void apply(Ctx ctx, const CvView& p) {
    std::string_view a = p.accession;
    double v = 0;
    switch (ctx) {
      case Ctx::SPECTRUM:
        if (a == "MS:1000511") {
          std::int64_t level = 0;
          if (!parse_int(p.value, level)) {
            fail(fmt::format("{}: the ms level '{}' is not an integer", where(), p.value));
            return;
          }
          rec.ms_level = level;
        } else if (a == "MS:1000504") {
          if (number(p, v)) rec.base_peak_mz = v;
        } else if (a == "MS:1000505") {
          if (number(p, v)) rec.base_peak_intensity = v;
        } else if (a == "MS:1000285") {
          if (number(p, v)) rec.total_ion_current = v;
        }
        break;
      case Ctx::SCAN:
        if (a == "MS:1000016") {
          if (!number(p, v)) return;
          // The unit attribute decides; a time without unit is taken as minutes.
          std::string_view ua = p.unit_accession;
          std::string_view un = p.unit_name;
          // Either the accession or the name is enough to recognise a unit. A time of 2.5 in
          // minutes is stored as 150.0 seconds. Any other unit stops the parse, since a guess
          // would shift the times without notice.
          if (ua == "UO:0000031" || un == "minute" || (ua.empty() && un.empty())) {
            rec.scan_start_time_seconds = v * 60.0;
          } else if (ua == "UO:0000010" || un == "second") {
            rec.scan_start_time_seconds = v;
          } else {
            fail(fmt::format("{}: the scan start time has the unit '{}' ({}); only minutes and "
                             "seconds are supported",
                             where(), un, ua));
          }
        } else if (a == "MS:1000512") {
          // Copied, because the view may point into expat's memory, which is valid only during the
          // callback.
          rec.filter_string = std::string(p.value);
        }
        break;
      case Ctx::SCAN_WINDOW:
        if (a == "MS:1000501") {
          if (number(p, v)) rec.scan_window_lower = v;
        } else if (a == "MS:1000500") {
          if (number(p, v)) rec.scan_window_upper = v;
        }
        break;
      case Ctx::ISOLATION:
        if (a == "MS:1000827") {
          if (number(p, v)) rec.isolation_target_mz = v;
        } else if (a == "MS:1000828") {
          if (number(p, v)) rec.isolation_lower_offset = v;
        } else if (a == "MS:1000829") {
          if (number(p, v)) rec.isolation_upper_offset = v;
        }
        break;
      case Ctx::ACTIVATION:
        if (a == "MS:1000045") {
          if (number(p, v)) rec.collision_energy = v;
        }
        break;
      case Ctx::BDA:
        apply_array_term(p);
        break;
      default:
        break;
    }
  }

  // Each term sets one property, so their order hardly matters. Conflicts and unsupported forms
  // are recorded and not reported, because the term that names the array's kind may come later.
  void apply_array_term(const CvView& p) {
    std::string_view a = p.accession;
    auto set_numpress = [&](Numpress kind) {
      // Naming the same encoding twice is no conflict: the plain and the zlib form of the linear
      // term together still mean linear, with zlib.
      if (array.numpress && *array.numpress != kind) array.numpress_conflict = true;
      array.numpress = kind;
    };
    if (a == "MS:1000514") {
      array.kind = ArrayKind::MZ;
    } else if (a == "MS:1000515") {
      array.kind = ArrayKind::INTENSITY;
    } else if (a == "MS:1000521") {
      array.bits = 32;
    } else if (a == "MS:1000523") {
      array.bits = 64;
    } else if (a == "MS:1000519" || a == "MS:1000522" || a == "MS:1000520" || a == "MS:1001479") {
      // The error text stays even if a float term follows and sets the width, and finish_array
      // tests it before the width, so a contradictory array is refused.
      array.bits = 0;
      array.data_type_error = fmt::format("'{}' ({})", p.name, a);
    } else if (a == "MS:1000574") {
      array.zlib = true;
    } else if (a == "MS:1000576") {
      // no compression
    } else if (a == "MS:1002312" || a == "MS:1002746") {
      set_numpress(Numpress::LINEAR);
      // This accession stands for the encoding followed by zlib in one term; the pic and slof
      // branches have such a form too.
      if (a == "MS:1002746") array.zlib = true;
    } else if (a == "MS:1002313" || a == "MS:1002747") {
      set_numpress(Numpress::PIC);
      if (a == "MS:1002747") array.zlib = true;
    } else if (a == "MS:1002314" || a == "MS:1002748") {
      set_numpress(Numpress::SLOF);
      if (a == "MS:1002748") array.zlib = true;
    } else if (icontains(p.name, "compression") || icontains(p.name, "numpress")) {
      // An unfamiliar accession whose name speaks of compression would make the data unreadable,
      // so it is noted. Other unfamiliar terms are ignored. Several are joined into one message.
      if (!array.unsupported.empty()) array.unsupported += ", ";
      array.unsupported += fmt::format("'{}' ({})", p.name, a);
    }
  }

  // Applies the members of a referenced group to the enclosing element. The lookup comes before
  // the context is considered, so an unknown reference stops the parse even inside an element that
  // is otherwise ignored.
  void apply_group(Ctx ctx, const XML_Char** attrs) {
    const char* ref = find_attr(attrs, "ref");
    auto it = groups->find(ref ? ref : "");
    if (it == groups->end()) {
      fail(fmt::format("{} refers to the unknown referenceableParamGroup '{}'", where(),
                       ref ? ref : ""));
      return;
    }
    for (const auto& p : it->second) {
      apply(ctx, CvView(p));
      // Stops at the first fault, so that later members do not go on changing the record.
      if (!error.empty()) return;
    }
  }

  // Collects the attributes in one pass; a missing one stays an empty view. The views last only as
  // long as the callback.
  static CvView read_cv(const XML_Char** attrs) {
    CvView p;
    for (int i = 0; attrs[i]; i += 2) {
      const char* k = attrs[i];
      const char* v = attrs[i + 1];
      if (std::strcmp(k, "accession") == 0) p.accession = v;
      else if (std::strcmp(k, "name") == 0) p.name = v;
      else if (std::strcmp(k, "value") == 0) p.value = v;
      else if (std::strcmp(k, "unitAccession") == 0) p.unit_accession = v;
      else if (std::strcmp(k, "unitName") == 0) p.unit_name = v;
    }
    return p;
  }

  static bool is(const XML_Char* name, const char* want) { return std::strcmp(name, want) == 0; }

  static void XMLCALL start(void* u, const XML_Char* name, const XML_Char** attrs) {
    auto* s = static_cast<SpectrumParse*>(u);
    if (!s->error.empty() || s->done) return;
    // An empty stack means this is the first element of the range, which has to be the spectrum
    // the index promised.
    if (s->stack.empty()) {
      if (!is(name, "spectrum")) {
        s->wrong_spectrum = true;
        s->fail(fmt::format("the index entry for '{}' points at <{}>, not at a <spectrum> element",
                            *s->expected_id, name));
        return;
      }
      const char* id = find_attr(attrs, "id");
      s->rec.id = id ? id : "";
      // Catches an offset that leads to a well-formed spectrum other than the expected one, which
      // would otherwise be returned under the wrong position.
      if (s->rec.id != *s->expected_id) {
        s->wrong_spectrum = true;
        s->fail(fmt::format("the index entry for '{}' points at the spectrum '{}'", *s->expected_id,
                            s->rec.id));
        return;
      }
      if (const char* n = find_attr(attrs, "defaultArrayLength")) {
        if (!parse_int(n, s->rec.default_array_length) || s->rec.default_array_length < 0) {
          s->fail(fmt::format("{}: defaultArrayLength '{}' is not a count", s->where(), n));
          return;
        }
      }
      s->stack.push_back(Ctx::SPECTRUM);
      return;
    }
    Ctx parent = s->stack.back();
    Ctx c = Ctx::OTHER;
    bool cv = is(name, "cvParam");
    bool ref = !cv && is(name, "referenceableParamGroupRef");
    switch (parent) {
      case Ctx::SPECTRUM:
        if (is(name, "scanList")) c = Ctx::SCAN_LIST;
        else if (is(name, "precursorList")) c = Ctx::PRECURSOR_LIST;
        else if (is(name, "binaryDataArrayList")) {
          // A metadata read ends here, which spares reading and parsing the base64 text.
          // check_arrays does not run on this path, so the record is not marked as having decoded
          // arrays.
          if (!s->decode) {
            s->finish();
            return;
          }
          c = Ctx::BDA_LIST;
        }
        break;
      case Ctx::SCAN_LIST:
        if (is(name, "scan")) {
          // Only the first scan is read. Later ones get the context OTHER, so their times and
          // filter strings cannot overwrite those of the first.
          c = s->scans++ == 0 ? Ctx::SCAN : Ctx::OTHER;
          if (c == Ctx::SCAN) s->rec.has_scan = true;
        }
        break;
      case Ctx::SCAN:
        if (is(name, "scanWindowList")) c = Ctx::SCAN_WINDOW_LIST;
        break;
      case Ctx::SCAN_WINDOW_LIST:
        // As with scans, the first window gives the bounds and further ones are ignored.
        if (is(name, "scanWindow")) c = s->scan_windows++ == 0 ? Ctx::SCAN_WINDOW : Ctx::OTHER;
        break;
      case Ctx::PRECURSOR_LIST:
        // Counts every precursor but reads only the first, so that the caller can refuse a
        // spectrum with several.
        if (is(name, "precursor")) c = s->rec.n_precursors++ == 0 ? Ctx::PRECURSOR : Ctx::OTHER;
        break;
      case Ctx::PRECURSOR:
        if (is(name, "isolationWindow")) c = Ctx::ISOLATION;
        else if (is(name, "activation")) c = Ctx::ACTIVATION;
        break;
      case Ctx::BDA_LIST:
        if (is(name, "binaryDataArray")) {
          c = Ctx::BDA;
          // Starts afresh, so that the compression or width of the previous array does not carry
          // over.
          s->array = ArrayInfo{};
          if (const char* n = find_attr(attrs, "arrayLength")) {
            // A length given here replaces the spectrum's default for this array alone.
            if (!parse_int(n, s->array.length) || s->array.length < 0) {
              s->fail(fmt::format("{}: arrayLength '{}' is not a count", s->where(), n));
              return;
            }
          }
        }
        break;
      case Ctx::BDA:
        if (is(name, "binary")) {
          c = Ctx::BINARY;
          // Relies on the kind being known by now: the term that names it has to stand before the
          // <binary> element. Text of other arrays is not stored.
          s->collecting = s->array.kind != ArrayKind::NONE;
          s->text.clear();
        }
        break;
      default:
        break;
    }
    // Terms belong to the enclosing element, so `parent` is passed and not the context of the
    // cvParam itself.
    if (cv) s->apply(parent, read_cv(attrs));
    else if (ref) s->apply_group(parent, attrs);
    // Pushed for ignored elements and cvParams too, because `end` pops once for each closing tag.
    s->stack.push_back(c);
  }

  static void XMLCALL end(void* u, const XML_Char*) {
    auto* s = static_cast<SpectrumParse*>(u);
    // After a stop, expat may still report the end of an empty element.
    if (!s->error.empty() || s->done || s->stack.empty()) return;
    Ctx c = s->stack.back();
    s->stack.pop_back();
    if (c == Ctx::BINARY) {
      s->collecting = false;
      // Decodes as soon as the text is complete, so that one text buffer serves all arrays of the
      // spectrum.
      if (s->array.kind != ArrayKind::NONE) s->finish_array();
    } else if (c == Ctx::SPECTRUM) {
      // The arrays are checked before finish, so a spectrum with missing or unequal arrays ends in
      // a fault and not as done.
      if (s->decode) s->check_arrays();
      // Stopping at the closing tag keeps expat away from the rest of the range, which can hold
      // the end tag of the list or other markup that is invalid after a closed root.
      if (s->error.empty()) s->finish();
    }
  }

  static void XMLCALL chars(void* u, const XML_Char* data, int len) {
    auto* s = static_cast<SpectrumParse*>(u);
    // A long text comes in many calls, so each piece is appended; decoding waits for the closing
    // tag.
    if (s->collecting) s->text.append(data, static_cast<std::size_t>(len));
  }

  // Decodes the collected text into the array its kind selects. Everything the terms said is
  // judged first, so that an unsupported form is named as such and does not appear as damaged
  // data. Length, width and content are then checked against each other.
  void finish_array() {
    const char* label = array.kind == ArrayKind::MZ ? "m/z array" : "intensity array";
    PeakArray& out = array.kind == ArrayKind::MZ ? rec.mzs : rec.intensities;
    // A width other than 0 marks an array as filled, which holds for arrays of length zero too, so
    // a second array of the same kind is noticed.
    if (out.bits != 0) {
      fail(fmt::format("{} has more than one {}", where(), label));
      return;
    }
    if (!array.unsupported.empty()) {
      fail(fmt::format("{}: the {} uses the unsupported compression {}; arrays can be read "
                       "uncompressed, zlib compressed or MS-Numpress encoded (linear, pic or slof, "
                       "each also followed by zlib)",
                       where(), label, array.unsupported));
      return;
    }
    if (array.numpress_conflict) {
      fail(fmt::format("{}: the {} names more than one MS-Numpress encoding", where(), label));
      return;
    }
    if (!array.data_type_error.empty()) {
      fail(fmt::format("{}: the {} has the unsupported data type {}; only 32- or 64-bit float "
                       "arrays can be read",
                       where(), label, array.data_type_error));
      return;
    }
    if (array.bits == 0) {
      fail(fmt::format("{}: the {} does not say its data type (32- or 64-bit float)", where(), label));
      return;
    }
    // Not negative on either path when it was read from an attribute, since both attributes are
    // refused below zero.
    std::int64_t n = array.length >= 0 ? array.length : rec.default_array_length;
    if (!base64_decode(text, bytes)) {
      fail(fmt::format("{}: the {} holds invalid base64 data", where(), label));
      return;
    }
    if (array.numpress) {
      finish_numpress_array(label, out, static_cast<std::size_t>(n));
      return;
    }
    std::size_t width = static_cast<std::size_t>(array.bits / 8);
    // For example, 1000 values of 64 bits must come to 8000 bytes after decompression.
    std::size_t expected = static_cast<std::size_t>(n) * width;
    void* dst = nullptr;
    // Set even when there are no values: check_arrays reads a width of 0 as a missing array.
    out.bits = array.bits;
    if (array.bits == 64) {
      out.f64.resize(static_cast<std::size_t>(n));
      dst = out.f64.data();
    } else {
      out.f32.resize(static_cast<std::size_t>(n));
      dst = out.f32.data();
    }
    if (array.zlib) {
      // An array without values may have no text at all. No bytes are not a zlib stream, so
      // inflating them would report damage where there is none.
      if (bytes.empty() && expected == 0) return;
      std::string err = zlib_inflate(bytes.data(), bytes.size(), dst, expected);
      if (!err.empty()) {
        fail(fmt::format("{}: the zlib data of the {} are damaged: {}", where(), label, err));
        return;
      }
    } else {
      // Catches a wrong length as well as a wrong width: 1000 values declared as 64 bits but
      // stored as 32 bits give 4000 bytes where 8000 are expected.
      if (bytes.size() != expected) {
        fail(fmt::format("{}: the {} holds {} bytes, expected {} ({} values of {} bits)", where(),
                         label, bytes.size(), expected, n, array.bits));
        return;
      }
      // The bytes are taken over unchanged, which needs a host with the file's little-endian
      // order. The test avoids a memcpy with a null pointer, which an empty vector may give.
      if (expected) std::memcpy(dst, bytes.data(), expected);
    }
  }

  // Numpress decodes to 64-bit floats; an array that declares 32 bits is
  // narrowed to them.
  void finish_numpress_array(const char* label, PeakArray& out, std::size_t n) {
    // Points at the bytes to decode: the inflated ones after zlib, otherwise those from base64. An
    // empty input skips inflation and goes to the decoder as it is.
    const std::vector<std::uint8_t>* encoded = &bytes;
    // The output length is not known beforehand, so it is bounded. For 1000 values the limit is 16
    // + 5 * 1000 = 5016 bytes, above the 4500 and a header that an encoding can need, and damaged
    // data cannot fill memory without end.
    if (array.zlib && !bytes.empty()) {
      // No encoding takes more than 4.5 bytes a value, plus its header.
      std::string err = zlib_inflate_bounded(bytes.data(), bytes.size(), inflated, 16 + 5 * n);
      if (!err.empty()) {
        fail(fmt::format("{}: the zlib data of the {} are damaged: {}", where(), label, err));
        return;
      }
      encoded = &inflated;
    }
    std::string err = numpress_decode(*array.numpress, encoded->data(), encoded->size(), decoded);
    if (!err.empty()) {
      fail(fmt::format("{}: the MS-Numpress {} data of the {} are damaged: {}", where(),
                       numpress_name(*array.numpress), label, err));
      return;
    }
    // The encoded bytes do not tell the number of values beforehand, so it is compared after
    // decoding.
    if (decoded.size() != n) {
      fail(fmt::format("{}: the MS-Numpress {} data of the {} hold {} values, expected {}", where(),
                       numpress_name(*array.numpress), label, decoded.size(), n));
      return;
    }
    // Set only once the values have proved good, and before they are stored in the vector of the
    // declared width.
    out.bits = array.bits;
    if (array.bits == 64) {
      out.f64.assign(decoded.begin(), decoded.end());
    } else {
      out.f32.resize(n);
      for (std::size_t i = 0; i < n; ++i) out.f32[i] = static_cast<float>(decoded[i]);
    }
  }

  // Runs at the closing tag of a decoded spectrum. Having neither array is accepted only if the
  // default length is 0; as soon as one array is there, the other must be too, even if both are
  // empty.
  void check_arrays() {
    rec.arrays_decoded = true;
    if (rec.mzs.bits == 0 && rec.default_array_length == 0 && rec.intensities.bits == 0) {
      rec.mzs.bits = rec.intensities.bits = 32;  // a spectrum without peaks
      return;
    }
    if (rec.mzs.bits == 0) return fail(fmt::format("{} has no m/z array", where()));
    if (rec.intensities.bits == 0) return fail(fmt::format("{} has no intensity array", where()));
    // Each array may state its own length, so two arrays that are right by themselves can still
    // differ, and the peaks could not be paired.
    if (rec.mzs.size() != rec.intensities.size())
      return fail(fmt::format("{}: the m/z array holds {} values but the intensity array {}",
                              where(), rec.mzs.size(), rec.intensities.size()));
  }
};

// One reusable spectrum parser per thread.
struct SpectrumWorker {
  // The parser and the parse state belong together: after a reset, expat's user data points at
  // `parse`, and `parse` points back at the parser.
  XmlParser xml;
  SpectrumParse parse;
};

}  // namespace

// ---------------------------------------------------------------------------

struct IndexedMzMLReader::Impl {
  std::filesystem::path path;
  std::unique_ptr<InputFile> file;
  // The ids, begins and ends run in parallel, one entry per spectrum position. They keep the order
  // of the index, or file order after a rebuild.
  std::vector<std::string> ids;
  std::vector<std::size_t> begins;  // byte offset of each spectrum
  std::vector<std::size_t> ends;    // where the next spectrum (or what follows them) starts
  // Filled by read_header and then only read; the parses of all threads point at it.
  ParamGroups groups;
  std::string instrument_model;
  bool spectrum_list_seen = false;
  std::size_t spectrum_list_offset = 0;
  std::optional<std::int64_t> spectrum_list_count;
  bool rebuilt = false;  // the offsets come from reading the spectrum list whole
  // Mutable so that const reads can use it. A thread gets its worker on first use and keeps it,
  // along with the buffers it has grown, for later reads.
  mutable tbb::enumerable_thread_specific<SpectrumWorker> workers;

  [[noreturn]] void fault(const std::string& what) const {
    throw MzMLFormatError(fmt::format("{}: {}", path.string(), what));
  }
  // An index entry that does not lead to its spectrum. Once the offsets
  // come from the file's own spectrum list, the same fault is damage.
  [[noreturn]] void index_fault(const std::string& what) const {
    // MzMLIndexError is what makes the caller rebuild the index and try again, so it must not come
    // once a rebuild has been done.
    if (rebuilt) fault(what);
    throw MzMLIndexError(fmt::format("{}: {}", path.string(), what));
  }

  void open();
  void read_header();
  std::string read_index(const std::string& tail, std::size_t tail_start);
  void rebuild(const std::string& why);
  void read_into(SpectrumWorker& w, std::size_t position, bool decode, SpectrumRecord& out) const;
};

void IndexedMzMLReader::Impl::open() {
  file = std::make_unique<InputFile>(path);
  std::size_t size = file->size();
  // A cheap look at the first 4096 bytes turns away other kinds of file before any XML is parsed.
  // A shorter file is read whole, and an empty one fails the test below.
  std::string head = file->read_string(0, std::min<std::size_t>(size, 4096));
  bool is_indexed = head.find("<indexedmzML") != std::string::npos;
  bool is_mzml = is_indexed || head.find("<mzML") != std::string::npos;
  if (!is_mzml) fault("not an mzML file (no <mzML> or <indexedmzML> element at its start)");
  if (!is_indexed)
    fault("the file has no spectrum index; only indexed mzML files can be read (write the file "
          "as indexed mzML)");

  // A partial copy lacks the document's closing tag: it is never read as if
  // it were whole, whatever its index says.
  std::size_t tail_start = size > 65536 ? size - 65536 : 0;
  // The last 64 KiB, or all of a smaller file. For a file of 1000000 bytes this starts at 934464.
  // read_index looks for the index offset in the same text.
  std::string tail = file->read_string(tail_start, size - tail_start);
  std::string_view ending = tail;
  while (!ending.empty() && std::strchr(" \t\r\n", ending.back())) ending.remove_suffix(1);
  if (!ending.ends_with("</indexedmzML>"))
    fault("the file is truncated or damaged: it does not end with the closing </indexedmzML> tag");

  // Has to come first: read_index compares its entries with the count and offset of the spectrum
  // list found here, and a rebuild starts at that offset.
  read_header();
  std::string problem = read_index(tail, tail_start);
  // A bad index does not make the file unreadable; the offsets are then found the slow way. If
  // that fails too, rebuild throws.
  if (!problem.empty()) rebuild(problem);
}

// Returns an empty string when the file's index is usable (and then holds
// it), otherwise what is wrong with it.
std::string IndexedMzMLReader::Impl::read_index(const std::string& tail, std::size_t tail_start) {
  const std::string_view open_tag = "<indexListOffset>";
  // Searches from the back, so the last occurrence counts if the tail holds the text more than
  // once.
  std::size_t at = tail.rfind(open_tag);
  if (at == std::string::npos) return "the indexListOffset at its end is missing";
  std::size_t value_start = at + open_tag.size();
  std::size_t close = tail.find("</indexListOffset>", value_start);
  if (close == std::string::npos) return "the indexListOffset at its end is incomplete";
  std::int64_t value = 0;
  std::string_view text = std::string_view(tail).substr(value_start, close - value_start);
  if (!parse_int(text, value) || value < 0)
    return fmt::format("the indexListOffset '{}' is not a byte offset", text);
  const std::size_t index_offset = static_cast<std::size_t>(value);
  // `at` counts from the start of the tail, so the tail's own offset is added to get a place in
  // the file.
  const std::size_t offset_element = tail_start + at;
  if (index_offset >= offset_element)
    return fmt::format("the indexListOffset {} lies beyond the indexListOffset itself", index_offset);

  // Writers differ in where the offset points: at the index list's '<' or
  // at the whitespace (a line break) before it.
  std::size_t list_at = index_offset;
  {
    // Looks at no more than 4096 bytes. If they are all blank, `list_at` stays where it was and
    // the prefix check below rejects it.
    std::string lead = file->read_string(index_offset, std::min<std::size_t>(4096, offset_element - index_offset));
    std::size_t k = lead.find_first_not_of(" \t\r\n");
    if (k != std::string::npos) list_at += k;
  }

  XmlParser xml;
  IndexParse parse;
  XML_Parser p = xml.reset(&parse);
  XML_SetElementHandler(p, IndexParse::start, IndexParse::end);
  XML_SetCharacterDataHandler(p, IndexParse::chars);
  bool early = false;
  bool bad_prefix = false;
  // The range runs to the end of the file, since the length of the list is unknown; IndexParse
  // stops by itself at the closing tag.
  std::string err = xml.feed_file(&parse, *file, list_at, file->size(), 1 << 16, 1 << 20, early,
                                  "<indexList", &bad_prefix);
  // Has to be tested first, because feed_file returns an empty message in this case and does not
  // report an early end.
  if (bad_prefix) return fmt::format("the indexListOffset {} does not point at the index list", index_offset);
  if (!err.empty()) return "the index list is damaged: " + err;
  if (early) return "the index list does not end";
  if (!parse.has_spectrum_index) return "the index list has no spectrum index";
  // Compared only when the header gave a usable count. A difference means the index left spectra
  // out or lists too many.
  if (spectrum_list_count && static_cast<std::size_t>(*spectrum_list_count) != parse.spectra.size())
    return fmt::format("the spectrum index lists {} spectra, the spectrum list {}", parse.spectra.size(),
                       *spectrum_list_count);

  // Holds views into parse.spectra, so it must not be used after the ids are moved out further
  // down.
  std::unordered_set<std::string_view> seen;
  seen.reserve(parse.spectra.size());
  std::size_t last_begin = 0;
  for (const auto& e : parse.spectra) {
    auto off = static_cast<std::size_t>(e.offset);
    // Spectra lie after the start of their list and before the index list; an offset outside
    // cannot be right. Offsets within these limits are proved only when a spectrum is read.
    if (off >= list_at || (spectrum_list_seen && off <= spectrum_list_offset))
      return fmt::format("the spectrum index gives '{}' the offset {}, outside the spectrum list", e.id, off);
    if (!seen.insert(e.id).second) return fmt::format("the spectrum index holds the id '{}' twice", e.id);
    last_begin = std::max(last_begin, off);
  }

  // Every spectrum ends before the next one starts; the last one before
  // what the index lists after it (a chromatogram, when its offset leads to
  // one) or before the index list.
  std::size_t bound = list_at;
  // Becomes the nearest other offset behind the last spectrum. With the last spectrum at 9000,
  // others at 12000 and 15000 and the index list at 20000, it ends up as 12000.
  std::size_t after = list_at;
  for (auto off : parse.others) {
    auto o = static_cast<std::size_t>(off);
    if (o > last_begin && o < after) after = o;
  }
  if (after < list_at) {
    // 14 bytes are the 13 of "<chromatogram" and the one after it, which tells the element from a
    // chromatogramList. If they do not match, the bound stays at the index list, which only makes
    // the last range longer.
    std::string lead = file->read_string(after, std::min<std::size_t>(14, list_at - after));
    if (lead.size() == 14 && lead.starts_with("<chromatogram") && std::strchr(" \t\r\n>", lead[13])) bound = after;
  }
  // A sorted copy, because the index need not list the spectra in file order while the positions
  // have to keep the order of the index.
  std::vector<std::size_t> starts;
  starts.reserve(parse.spectra.size());
  for (const auto& e : parse.spectra) starts.push_back(static_cast<std::size_t>(e.offset));
  std::sort(starts.begin(), starts.end());
  ids.clear();
  begins.clear();
  ends.clear();
  ids.reserve(parse.spectra.size());
  begins.reserve(parse.spectra.size());
  ends.reserve(parse.spectra.size());
  for (auto& e : parse.spectra) {
    auto off = static_cast<std::size_t>(e.offset);
    // Finds the first start strictly behind this one. With starts at 100, 250 and 400, the
    // spectrum at 250 ends at 400 and the one at 400 ends at `bound`.
    auto it = std::upper_bound(starts.begin(), starts.end(), off);
    ids.push_back(std::move(e.id));
    begins.push_back(off);
    ends.push_back(it == starts.end() ? bound : *it);
  }
  return {};
}

// Reads the spectrum list whole for the byte offset and id of every
// spectrum, in file order.
void IndexedMzMLReader::Impl::rebuild(const std::string& reason) {
  // The reason may come as a message that names the file already.
  std::string_view why = reason;
  const std::string prefix = path.string() + ": ";
  if (why.starts_with(prefix)) why.remove_prefix(prefix.size());
  // Without a list the header left no offset to start from, so there is nothing to rebuild.
  if (!spectrum_list_seen) fault(fmt::format("{}, and the file has no spectrum list", why));
  XmlParser xml;
  ScanParse parse;
  parse.base = spectrum_list_offset;
  XML_Parser p = xml.reset(&parse);
  // No character handler is set: the pass needs only tags and positions, so the text of the arrays
  // is dropped.
  XML_SetElementHandler(p, ScanParse::start, ScanParse::end);
  bool early = false;
  std::string err = xml.feed_file(&parse, *file, spectrum_list_offset, file->size(), 1 << 20, 1 << 20, early);
  // Running out of bytes counts as damage too. The depth then tells whether the trouble lies
  // inside the last spectrum seen or after it.
  if (!err.empty() || early) {
    std::string where = parse.ids.empty() ? std::string("before its first spectrum")
                        : parse.depth >= 2 ? fmt::format("in the spectrum '{}'", parse.ids.back())
                                           : fmt::format("after the spectrum '{}'", parse.ids.back());
    fault(fmt::format("{}, and the spectrum list is damaged {}: {}", why, where,
                      err.empty() ? std::string("it does not end") : err));
  }
  // The tables are replaced only after the whole pass has succeeded; a rebuild that throws leaves
  // the earlier ones as they were.
  ids = std::move(parse.ids);
  begins = std::move(parse.begins);
  ends.resize(begins.size());
  // With starts at 100 and 250 and the list closing at 400, the ends are 250 and 400.
  for (std::size_t i = 0; i < begins.size(); ++i) ends[i] = i + 1 < begins.size() ? begins[i + 1] : parse.list_end;
  // From here on, index_fault reports a plain format error.
  rebuilt = true;
  log::warning("{}: {}; its {} spectra were found by reading the spectrum list instead", path.string(), why,
               ids.size());
}

void IndexedMzMLReader::Impl::read_header() {
  XmlParser xml;
  HeaderParse parse;
  XML_Parser p = xml.reset(&parse);
  XML_SetElementHandler(p, HeaderParse::start, HeaderParse::end);
  bool early = false;
  std::string err = xml.feed_file(&parse, *file, 0, file->size(), 1 << 14, 1 << 16, early);
  if (!err.empty()) fault("the header is damaged: " + err);
  // The search in open only found the text somewhere near the start; this checks the element that
  // is really the root.
  if (parse.root != "indexedmzML" && parse.root != "mzML")
    fault(fmt::format("the root element is <{}>, not <indexedmzML>", parse.root));
  groups = std::move(parse.groups);
  spectrum_list_seen = parse.spectrum_list_seen;
  spectrum_list_offset = parse.spectrum_list_offset;
  spectrum_list_count = parse.spectrum_list_count;
  // The instrument model: a term of the configuration (directly or through
  // a group) other than its serial number; the generic "instrument model"
  // term carries the name in its value.
  std::vector<CvParam> terms = parse.configuration_params;
  // Group terms are appended, so a term written directly in the configuration wins. An unknown
  // group is passed over here, whereas one referred to from a spectrum stops the parse.
  for (const auto& ref : parse.configuration_refs)
    if (auto it = groups.find(ref); it != groups.end()) terms.insert(terms.end(), it->second.begin(), it->second.end());
  // The first term that fits gives the model. If none does, the model stays empty.
  for (const auto& t : terms) {
    if (t.accession == "MS:1000529") continue;  // instrument serial number
    if (t.accession == "MS:1000031") {
      // With an empty value the generic term names no instrument, so the search goes on.
      if (!t.value.empty()) {
        instrument_model = t.value;
        break;
      }
      continue;
    }
    // Only terms of the MS vocabulary qualify, which keeps those of other vocabularies from being
    // taken for the model.
    if (!t.name.empty() && t.accession.rfind("MS:", 0) == 0) {
      instrument_model = t.name;
      break;
    }
  }
}

// Parses the range of one spectrum with the given worker and moves the result to `out`. `position`
// must already be checked. `w` must not be in use by another thread, while the rest of the reader
// is only read.
void IndexedMzMLReader::Impl::read_into(SpectrumWorker& w, std::size_t position, bool decode,
                                        SpectrumRecord& out) const {
  SpectrumParse& s = w.parse;
  // Comes before the handlers, which it would clear, and before start_parse, which leaves `error`
  // and `done` to it.
  XML_Parser p = w.xml.reset(&s);
  XML_SetElementHandler(p, SpectrumParse::start, SpectrumParse::end);
  XML_SetCharacterDataHandler(p, SpectrumParse::chars);
  s.groups = &groups;
  s.expected_id = &ids[position];
  s.decode = decode;
  s.start_parse();
  // Set after start_parse, which replaces the whole record.
  s.rec.position = position;
  bool early = false;
  bool bad_prefix = false;
  // The metadata come first; read them in small pieces, the arrays whole.
  std::size_t extent = ends[position] - begins[position];
  // With arrays wanted, the whole range is needed and is read in one go. Otherwise 8192 bytes are
  // tried first, and further pieces of 64 KiB follow only if the arrays have not been reached by
  // then.
  std::size_t first = decode ? extent : std::min<std::size_t>(extent, 8192);
  std::string err = w.xml.feed_file(&s, *file, begins[position], ends[position], first, 1 << 16,
                                    early, "<spectrum", &bad_prefix);
  if (bad_prefix)
    index_fault(fmt::format("the spectrum index gives '{}' the offset {}, which is not the start of a "
                            "<spectrum> element",
                            ids[position], begins[position]));
  if (!err.empty()) {
    // Three causes are told apart: another element or spectrum at the offset is blamed on the
    // index, a message from the handlers is passed on, and a syntax error from expat gets the
    // spectrum and its byte added.
    if (s.wrong_spectrum) index_fault(err);
    if (!s.error.empty()) fault(err);  // our own message, naming the spectrum
    fault(fmt::format("spectrum '{}' (byte {}): {}", ids[position], begins[position], err));
  }
  // The range was used up before the spectrum closed, so its end or its start is wrong; this
  // counts as an index fault and can lead to a rebuild.
  if (early)
    index_fault(fmt::format("spectrum '{}' (byte {}) does not end before byte {}; the file is damaged "
                            "or its index is wrong",
                            ids[position], begins[position], ends[position]));
  out = std::move(s.rec);
  // Gives the reused parse a fresh record in place of the moved-from one.
  s.rec = SpectrumRecord{};
}

IndexedMzMLReader::IndexedMzMLReader(const std::filesystem::path& path)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  impl_->open();
}

IndexedMzMLReader::~IndexedMzMLReader() = default;

const std::filesystem::path& IndexedMzMLReader::path() const { return impl_->path; }
const std::string& IndexedMzMLReader::instrument_model() const { return impl_->instrument_model; }
std::uintmax_t IndexedMzMLReader::file_size() const { return impl_->file->size(); }
std::size_t IndexedMzMLReader::size() const { return impl_->ids.size(); }

// Also serves read and read_many as their range check. The reference points into the id table and
// is no longer valid after a rebuild.
const std::string& IndexedMzMLReader::id_at(std::size_t position) const {
  if (position >= impl_->ids.size())
    throw IndexError(fmt::format("spectrum position {} is out of range (0 to {})", position,
                                 impl_->ids.size()));
  return impl_->ids[position];
}

bool IndexedMzMLReader::index_rebuilt() const { return impl_->rebuilt; }

// Replaces the ids and offsets that reads use without a lock, so no read may be running. Positions
// can mean other spectra afterwards, because the order changes from that of the index to that of
// the file.
void IndexedMzMLReader::rebuild_index(const std::string& why) { impl_->rebuild(why); }

SpectrumRecord IndexedMzMLReader::read(std::size_t position, bool decode_arrays) const {
  id_at(position);  // range check
  SpectrumRecord out;
  impl_->read_into(impl_->workers.local(), position, decode_arrays, out);
  return out;
}

// Reads several spectra and hands each to `sink` with its slot, which is the index into
// `positions` and not the spectrum's position. With more than one thread, `sink` is called from
// several threads at once and in no fixed order, so it should touch only what belongs to its slot.
void IndexedMzMLReader::read_many(
    std::span<const std::size_t> positions, bool decode_arrays, int n_threads,
    const std::function<void(std::size_t, SpectrumRecord&&)>& sink) const {
  // All positions are checked before the first read, so a bad one throws before `sink` has been
  // called.
  for (auto pos : positions) id_at(pos);
  auto run = [&](std::size_t lo, std::size_t hi) {
    // Fetched inside the task, since it belongs to the thread that runs this part, and once for
    // the whole part.
    SpectrumWorker& w = impl_->workers.local();
    for (std::size_t slot = lo; slot < hi; ++slot) {
      SpectrumRecord rec;
      impl_->read_into(w, positions[slot], decode_arrays, rec);
      sink(slot, std::move(rec));
    }
  };
  // One thread or a single spectrum needs no arena: the work runs on the calling thread, in the
  // order of the slots.
  if (n_threads <= 1 || positions.size() < 2) {
    run(0, positions.size());
    return;
  }
  // The arena limits this call to `n_threads` threads, the caller among them. An exception from a
  // read or from `sink` cancels the remaining work and reaches the caller; by then some slots may
  // have been delivered and others not.
  tbb::task_arena arena(n_threads);
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, positions.size()),
                      [&](const tbb::blocked_range<std::size_t>& r) { run(r.begin(), r.end()); });
  });
}

}  // namespace karvost::vyx::mzml
