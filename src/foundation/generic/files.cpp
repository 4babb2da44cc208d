/*
 * Reads, writes, finds and hashes files, and turns JSON values into text with a fixed layout. Most
 * file system calls take an error_code, so failures surface as this library's own error types or
 * as a plain "not found" result. Hashing goes through one incremental SHA-1 class: whole strings
 * enter in one update, files in blocks. Mapping hashes join the two halves, because the JSON text
 * with sorted keys is what gets hashed; any change to that text changes the hashes.
 */
#include "foundation/generic/files.h"

#include <zlib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "foundation/logging.h"

namespace karvost::foundation::generic {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

std::string read_file_bytes(const fs::path& path) {
  std::error_code ec;
  // A folder or other non-regular path counts as not found too; a file that exists but cannot be
  // opened gives OSError below.
  if (!fs::is_regular_file(path, ec))
    throw FileNotFoundError(fmt::format("No such file or directory: '{}'", path.string()));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError(fmt::format("Cannot read the file '{}'", path.string()));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the state is tested only afterwards; a write that fails at the
  // flush would otherwise go unnoticed.
  out.close();
  if (!out) throw OSError(fmt::format("Cannot write the file '{}'", path.string()));
}

}  // namespace

// The bytes are parsed as they are: a .gz file is not unpacked here, unlike in text_from.
json load_json(const PathLike& path) {
  const std::string text = read_file_bytes(path);
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    throw ValueError(fmt::format("Malformed JSON in '{}': {}", path.string(), e.what()));
  }
}

void save_json(const json& data, const PathLike& path, const JsonWriteOptions& options) {
  // The text is complete before the file is opened, so a dump that throws, for example on invalid
  // UTF-8, leaves an existing file untouched.
  write_file_bytes(path, data.dump(options.indent, ' ', options.ensure_ascii) + "\n");
}

// gzip files are read through zlib.
std::string text_from(const PathLike& path) {
  const std::string name = path.string();
  // Only the name decides, and the test is case-sensitive: "a.GZ" is read as plain bytes.
  if (name.size() < 3 || name.compare(name.size() - 3, 3, ".gz") != 0) return read_file_bytes(path);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw FileNotFoundError(fmt::format("No such file or directory: '{}'", name));
  gzFile f = gzopen(name.c_str(), "rb");
  if (!f) throw OSError(fmt::format("Cannot open the gzip file '{}'", name));
  std::string out;
  std::array<char, 1 << 16> buf;
  for (;;) {
    const int n = gzread(f, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      // gzFile has no owner that closes it, so it must be closed before the throw.
      gzclose(f);
      throw OSError(fmt::format("Damaged gzip file '{}'", name));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  // A stream cut short reads as far as it goes; only the close tells.
  if (gzclose(f) == Z_BUF_ERROR)
    throw OSError(fmt::format("Damaged gzip file '{}': it ends inside the compressed stream", name));
  return out;
}

namespace {
std::string random_part() {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::random_device rd;
  std::string s;
  // The size less one leaves out the terminating zero, which must not get into a file name.
  for (int i = 0; i < 8; ++i) s += letters[rd() % (sizeof(letters) - 1)];
  return s;
}
}  // namespace

TempFile::TempFile(const std::string& suffix, const std::string& prefix, const std::optional<PathLike>& folder,
                   bool filename_only) {
  const fs::path dir = folder ? fs::path(*folder) : fs::temp_directory_path();
  // In this mode only a name is made: no file is created and nothing reserves the name.
  if (filename_only) {
    path_ = dir / (prefix + random_part() + suffix);
    return;
  }
  std::string pattern = (dir / (prefix + "XXXXXX" + suffix)).string();
  // mkstemps creates the file and overwrites the six X in place, so pattern holds the real name
  // afterwards. The suffix length tells it where the X end. Only the path is kept, so the
  // descriptor is closed at once.
  const int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw OSError(fmt::format("Cannot create a temporary file in '{}': {}", dir.string(), std::strerror(errno)));
  ::close(fd);
  path_ = pattern;
}

// The path is removed whether the constructor or the caller created the file. The error_code form
// keeps a failure, or a file already gone, from throwing out of the destructor.
TempFile::~TempFile() {
  std::error_code ec;
  fs::remove(path_, ec);
}

void remove(const PathLike& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone is still removed. A
  // missing path is not an error.
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  fs::remove(path, ec);
  if (ec) throw OSError(fmt::format("Cannot remove '{}': {}", path.string(), ec.message()));
}

bool wait_for_file(const PathLike& path, double interval_secs, std::optional<double> max_secs) {
  std::size_t polls = 0;
  std::error_code ec;
  while (!fs::exists(path, ec)) {
    // Waiting time is counted as polls times the interval, not read from a clock. With interval
    // 0.5 and limit 1 the file is checked three times with two sleeps between; limit 0 checks
    // once. Without a limit the loop runs until the file exists.
    if (max_secs && static_cast<double>(polls) * interval_secs >= *max_secs) {
      log::warning("file {} is not ready", path.string());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(interval_secs));
    ++polls;
  }
  return true;
}

std::string replace_ext(const PathLike& path, const std::string& ext) {
  fs::path p(path);
  // "txt" and ".txt" mean the same; an empty ext removes the extension. Only the last one is
  // replaced, so "a.tar.gz" with "zip" gives "a.tar.zip".
  const std::string suffix = ext.empty() || ext.front() == '.' ? ext : "." + ext;
  p.replace_extension(suffix);
  return p.string();
}

std::string extname(const PathLike& path) {
  std::string e = fs::path(path).extension().string();
  // The unsigned char parameter matters: tolower is undefined for negative char values.
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  return e;
}

// Drops the folder and the last extension: "x/b.tar.gz" gives "b.tar".
std::string basename(const PathLike& path) { return fs::path(path).stem().string(); }

// weakly_canonical resolves links in the part of the path that exists, so the path itself need not
// exist.
std::string abspath(const PathLike& path) { return fs::weakly_canonical(fs::absolute(path)).string(); }

// Missing parents are created as well, and a folder that already exists is no error.
void make_dir(const PathLike& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw OSError(fmt::format("Cannot create the folder '{}': {}", path.string(), ec.message()));
}

std::string parent_dir(const PathLike& path) { return fs::path(path).parent_path().generic_string(); }

std::string parent_dir(std::source_location where) {
  return fs::path(where.file_name()).parent_path().generic_string();
}

std::optional<std::string> locate_file(const std::string& name, const std::vector<PathLike>& folders) {
  // No folders means the current one; otherwise the first folder in list order that has the file
  // wins.
  const std::vector<PathLike> look = folders.empty() ? std::vector<PathLike>{fs::current_path()} : folders;
  for (const auto& f : look) {
    const fs::path p = fs::path(f) / name;
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p.string();
  }
  return std::nullopt;
}

std::string which(const std::string& program) {
  auto executable = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  // A name with a slash is taken as a path and PATH is not searched. If that path is not
  // executable, control falls through to the throw at the end.
  if (program.find('/') != std::string::npos) {
    if (executable(program)) return program;
  } else if (const char* env = std::getenv("PATH")) {
    std::string_view rest(env);
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      // An empty PATH entry means the current folder: "/bin::/opt" is tried as "/bin", "." and
      // "/opt".
      const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / program;
      if (executable(candidate)) return candidate.string();
      // The last entry has no colon after it; substr with npos has already taken all of it, so the
      // loop ends after trying it.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  throw ProgramNotFoundError(fmt::format("program not found : {}", program));
}

// ---------------------------------------------------------------------------
// SHA-1

namespace {

// Incremental SHA-1: update may be called many times, then hex once. hex feeds padding through
// update and so changes the state, which makes the object unusable for further hashing.
class Sha1 {
 public:
  void update(const unsigned char* data, std::size_t n) {
    length_ += n;
    while (n > 0) {
      // fill_ stays below 64 between calls. 100 bytes into an empty block are taken as 64, which
      // are compressed, and then 36, which wait for the next call.
      const std::size_t take = std::min(n, 64 - fill_);
      std::memcpy(block_.data() + fill_, data, take);
      fill_ += take;
      data += take;
      n -= take;
      if (fill_ == 64) {
        compress();
        fill_ = 0;
      }
    }
  }
  std::string hex() {
    // The message length must be saved first, because the padding below goes through update and
    // adds to length_.
    const std::uint64_t bits = length_ * 8;
    const unsigned char one = 0x80, zero = 0;
    // Padding is one 0x80 byte, then zeros up to offset 56, leaving room for the 8 length bytes
    // that complete the block. If the 0x80 lands past offset 56, the zeros fill that block, update
    // compresses it, and they go on to 56 in the next one.
    update(&one, 1);
    while (fill_ != 56) update(&zero, 1);
    unsigned char len[8];
    // The length is written in bits, highest byte first, as SHA-1 requires on any machine.
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    update(len, 8);
    std::string out;
    for (auto w : h_) out += fmt::format("{:08x}", w);
    return out;
  }

 private:
  // n must be 1 to 31: a shift by 0 on one side would be a shift by 32 on the other, which is
  // undefined.
  static std::uint32_t rol(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
  void compress() {
    std::uint32_t w[80];
    // Words are assembled byte by byte, highest first, so the digest does not depend on the
    // machine's byte order.
    for (int i = 0; i < 16; ++i)
      w[i] = (std::uint32_t{block_[4 * i]} << 24) | (std::uint32_t{block_[4 * i + 1]} << 16) |
             (std::uint32_t{block_[4 * i + 2]} << 8) | std::uint32_t{block_[4 * i + 3]};
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
      else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
      else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      else f = b ^ c ^ d, k = 0xCA62C1D6;
      const std::uint32_t t = rol(a, 5) + f + e + k + w[i];
      // The order matters: each variable takes its neighbour's old value before that one is
      // overwritten, and t was computed from the old a to e.
      e = d, d = c, c = rol(b, 30), b = a, a = t;
    }
    h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e;
  }
  std::array<std::uint32_t, 5> h_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::array<unsigned char, 64> block_{};
  std::size_t fill_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace

std::string sha1_hex(std::string_view bytes) {
  Sha1 s;
  s.update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return s.hex();
}

std::string file_sha1(const PathLike& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    throw FileNotFoundError(fmt::format("No such file or directory: '{}'", path.string()));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError(fmt::format("Cannot read the file '{}'", path.string()));
  Sha1 s;
  std::vector<char> block(1048576);
  // The last read comes up short and sets the fail state, but gcount still tells how many bytes
  // arrived, so they are hashed before the loop ends. A count of 0 adds nothing.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    s.update(reinterpret_cast<const unsigned char*>(block.data()), static_cast<std::size_t>(in.gcount()));
  }
  return s.hex();
}

bool check_sha1(const PathLike& path, const std::string& sha1) {
  std::string want = sha1;
  // hex() writes lowercase digits, so the expected hash is lowered to match.
  std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });
  return file_sha1(path) == want;
}

// ---------------------------------------------------------------------------
// JSON text in the common default style

namespace {

// Takes the shortest digits that read back as the same double and places the decimal point itself.
// Exponents from -4 to 15 give plain notation, others scientific, and a plain number always has a
// decimal point, so floats stay distinct from integers.
std::string float_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // "-d.ddde+XX", shortest round trip
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto epos = sci.find('e');
  const int exp = std::stoi(sci.substr(epos + 1));
  std::string digits = sci.substr(0, epos);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  if (exp >= -4 && exp < 16) {
    // 123.45 arrives as "1.2345e+02": digits 12345, point 3, so "123" and "45". 0.001 has point -2
    // and gets two zeros after "0."; 100.0 has the single digit 1 and point 3, so it is padded to
    // "100.0".
    const int point = exp + 1;  // digits before the decimal point
    std::string out;
    if (point <= 0)
      out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    else if (point >= static_cast<int>(digits.size()))
      out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    else
      out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    return sign + out;
  }
  std::string mant = digits.substr(0, 1);
  if (digits.size() > 1) mant += "." + digits.substr(1);
  // The exponent has a sign and at least two digits: 1e16 gives "1e+16", 0.00001 gives "1e-05".
  return sign + mant + fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
}

void string_text(std::string& out, const std::string& s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) out += fmt::format("\\u{:04x}", c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence.
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // len is 0 for a continuation byte that has no lead byte. The bound check keeps the loop below
    // from reading past the end of a sequence that is cut short.
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) throw ValueError("Text is not valid UTF-8");
    std::uint32_t cp = c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((cc & 0xC0) != 0x80) throw ValueError("Text is not valid UTF-8");
      cp = (cp << 6) | (cc & 0x3F);
    }
    i += static_cast<std::size_t>(len);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
    } else {
      out += fmt::format("\\u{:04x}", cp);
    }
  }
  out += '"';
}

// Appends to out and recurses into arrays and objects, passing sort_keys down so that nested
// mappings are sorted too.
void value_text(std::string& out, const json& v, bool sort_keys) {
  switch (v.type()) {
    case json::value_t::null: out += "null"; return;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    // Unsigned values have their own case because those above the int64 range would come out wrong
    // as signed.
    case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case json::value_t::number_float: out += float_text(v.get<double>()); return;
    case json::value_t::string: string_text(out, v.get_ref<const std::string&>()); return;
    case json::value_t::array: {
      out += '[';
      bool firstItem = true;
      for (const auto& x : v) {
        if (!firstItem) out += ", ";
        firstItem = false;
        value_text(out, x, sort_keys);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      // Pointers to the values are sorted in place of the values, which avoids copying whole
      // subtrees; they stay valid because v is not changed. Without sort_keys the input order
      // stands.
      std::vector<std::pair<std::string, const json*>> items;
      for (const auto& [k, x] : v.items()) items.emplace_back(k, &x);
      if (sort_keys) std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        string_text(out, items[i].first);
        out += ": ";
        value_text(out, *items[i].second, sort_keys);
      }
      out += '}';
      return;
    }
    default: throw TypeError("Binary values have no JSON text");
  }
}

}  // namespace

std::string python_json_text(const json& value, bool sort_keys) {
  std::string out;
  value_text(out, value, sort_keys);
  return out;
}

// Sorting makes the hash independent of insertion order at every level: {"a": 1, "b": 2} and {"b":
// 2, "a": 1} agree. Number types still count, since 1 and 1.0 have different texts.
std::string hash_dict(const json& mapping) { return sha1_hex(python_json_text(mapping, /*sort_keys=*/true)); }

}  // namespace karvost::foundation::generic
