/*
 * Turns encoded array data into plain values in separate steps: base64 text to bytes, zlib streams
 * to bytes, and Numpress bytes to doubles. The steps do not call each other and share only a
 * constant lookup table, so a caller can chain those its data need. Failures come back as values:
 * base64 returns false, and the other decoders return a message that is empty on success.
 */
#include "vyx/parsers/mzml_codec.h"

#include <libmsnumpress/MSNumpress.hpp>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

namespace karvost::vyx::mzml {
namespace {

// The three marks have both top bits set, while the alphabet values 0 to 63 have both clear. One
// test of the OR of four entries against 0xC0 therefore finds any character that needs special
// care.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kSpace = 0xFE;
constexpr std::uint8_t kPad = 0xFD;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  t[' '] = t['\n'] = t['\r'] = t['\t'] = kSpace;
  t['='] = kPad;
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

// Padding may be left out, but if present it must fit the length. When the result is false, out
// still has its provisional size and must not be used.
bool base64_decode(std::string_view text, std::vector<std::uint8_t>& out) {
  // Enough for three bytes per full group plus the one or two of a partial group: 7 characters
  // reserve 6 bytes and decode to 5. The surplus is cut off at the end.
  out.resize(text.size() / 4 * 3 + 3);
  std::uint8_t* dst = out.data();
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = src + text.size();

  // Fast path: four alphabet characters at a time.
  while (end - src >= 4) {
    std::uint8_t a = kTable[src[0]], b = kTable[src[1]], c = kTable[src[2]], d = kTable[src[3]];
    if ((a | b | c | d) & 0xC0) break;  // whitespace, padding or invalid: slow path
    // Four 6-bit values make 24 bits: TWFu gives 19, 22, 5, 46, which is 0x4D616E, the bytes of
    // Man.
    std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    dst[0] = static_cast<std::uint8_t>(v >> 16);
    dst[1] = static_cast<std::uint8_t>(v >> 8);
    dst[2] = static_cast<std::uint8_t>(v);
    dst += 3;
    src += 4;
  }

  // Slow path: one character at a time, skipping whitespace.
  std::uint32_t acc = 0;
  int n = 0;
  int pads = 0;
  for (; src < end; ++src) {
    std::uint8_t v = kTable[*src];
    if (v == kSpace) continue;
    if (v == kInvalid) return false;
    if (v == kPad) {
      ++pads;
      continue;
    }
    if (pads) return false;  // data after padding
    acc = (acc << 6) | v;
    if (++n == 4) {
      dst[0] = static_cast<std::uint8_t>(acc >> 16);
      dst[1] = static_cast<std::uint8_t>(acc >> 8);
      dst[2] = static_cast<std::uint8_t>(acc);
      dst += 3;
      acc = 0;
      n = 0;
      // Resume the fast path when what follows is plain alphabet text.
      while (end - src > 4) {
        // src still points at the character just consumed, so the next group is src[1] to src[4],
        // and the outer loop's increment steps over its last character. Without this loop, one
        // line break would leave the rest of the text on the slow path.
        std::uint8_t a = kTable[src[1]], b = kTable[src[2]], c = kTable[src[3]], d = kTable[src[4]];
        if ((a | b | c | d) & 0xC0) break;
        std::uint32_t q = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        dst[0] = static_cast<std::uint8_t>(q >> 16);
        dst[1] = static_cast<std::uint8_t>(q >> 8);
        dst[2] = static_cast<std::uint8_t>(q);
        dst += 3;
        src += 4;
      }
    }
  }
  switch (n) {
    case 0:
      // Padding with no partial group to complete is an error, while empty text decodes to no
      // bytes.
      if (pads) return false;
      break;
    case 1:
      return false;  // a single leftover character carries no full byte
    case 2:
      // Two characters hold 12 bits, of which the top 8 are data: TQ== gives 1232, and 1232 >> 4
      // is 77, the letter M.
      if (pads != 0 && pads != 2) return false;
      *dst++ = static_cast<std::uint8_t>(acc >> 4);
      break;
    case 3:
      // Three characters hold 18 bits, so two bytes come out and the lowest 2 bits are dropped.
      if (pads != 0 && pads != 1) return false;
      *dst++ = static_cast<std::uint8_t>(acc >> 10);
      *dst++ = static_cast<std::uint8_t>(acc >> 2);
      break;
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return true;
}

// The buffer at out must hold expected_size bytes; anything beyond that goes to a local byte
// instead. The counters of zlib are narrower than size_t on common platforms, so both sides are
// fed in chunks.
std::string zlib_inflate(const std::uint8_t* data, std::size_t size, void* out,
                         std::size_t expected_size) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return "cannot initialise zlib";
  zs.next_in = const_cast<Bytef*>(data);
  zs.next_out = static_cast<Bytef*>(out);
  std::size_t in_left = size;
  std::size_t out_left = expected_size;
  std::uint8_t spill = 0;
  int rc = Z_OK;
  constexpr std::size_t kMaxChunk = std::numeric_limits<uInt>::max();
  while (true) {
    if (zs.avail_in == 0 && in_left) {
      zs.avail_in = static_cast<uInt>(std::min(in_left, kMaxChunk));
      in_left -= zs.avail_in;
    }
    bool spilling = false;
    if (zs.avail_out == 0) {
      if (out_left) {
        zs.avail_out = static_cast<uInt>(std::min(out_left, kMaxChunk));
        out_left -= zs.avail_out;
      } else {
        // Room for one more byte tells a longer stream from an exact one.
        zs.next_out = &spill;
        zs.avail_out = 1;
        spilling = true;
      }
    }
    rc = inflate(&zs, Z_NO_FLUSH);
    // A full output buffer does not prove the stream is over, as its end marker or checksum may
    // still be unread. Only a byte landing in spill shows that there is more data.
    if (spilling && zs.avail_out == 0) {
      inflateEnd(&zs);
      return fmt::format("the data inflate to more than the expected {} bytes", expected_size);
    }
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR alone means no progress was possible and the loop can supply more; with all
    // input used up, the stream is cut short. Empty input ends here too.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in_left == 0) {
      inflateEnd(&zs);
      return "the zlib stream ends early";
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string msg = zs.msg ? zs.msg : "corrupt stream";
      inflateEnd(&zs);
      return "corrupt zlib data (" + msg + ")";
    }
  }
  std::size_t produced = static_cast<std::size_t>(zs.total_out);
  inflateEnd(&zs);
  // Catches a stream that ends properly but too soon.
  if (produced != expected_size)
    return fmt::format("the data inflate to {} bytes, expected {}", produced, expected_size);
  return {};
}

// For data whose exact size is unknown: out grows as needed and is trimmed to the bytes produced.
// After an error its contents are not a result.
std::string zlib_inflate_bounded(const std::uint8_t* data, std::size_t size,
                                 std::vector<std::uint8_t>& out, std::size_t max_size) {
  out.clear();
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return "cannot initialise zlib";
  zs.next_in = const_cast<Bytef*>(data);
  std::size_t in_left = size;
  constexpr std::size_t kMaxChunk = std::numeric_limits<uInt>::max();
  // Room for one byte beyond the bound tells a stream that is too long.
  out.resize(std::min(max_size, std::max<std::size_t>(size * 4, 4096)) + 1);
  std::size_t produced = 0;
  while (true) {
    if (zs.avail_in == 0 && in_left) {
      zs.avail_in = static_cast<uInt>(std::min(in_left, kMaxChunk));
      in_left -= zs.avail_in;
    }
    if (produced == out.size()) {
      if (out.size() > max_size) {
        inflateEnd(&zs);
        return fmt::format("the data inflate to more than the {} bytes they can hold", max_size);
      }
      // Doubling stops one byte past the bound: 1000 input bytes with a bound of 10000 give sizes
      // 4097, 8194 and 10001.
      out.resize(std::min(max_size + 1, out.size() * 2));
    }
    // Set again in each round, because a resize can move the buffer.
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(std::min(out.size() - produced, kMaxChunk));
    const uInt room = zs.avail_out;
    int rc = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (produced > max_size) {
      inflateEnd(&zs);
      return fmt::format("the data inflate to more than the {} bytes they can hold", max_size);
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in_left == 0) {
      inflateEnd(&zs);
      return "the zlib stream ends early";
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string msg = zs.msg ? zs.msg : "corrupt stream";
      inflateEnd(&zs);
      return "corrupt zlib data (" + msg + ")";
    }
  }
  inflateEnd(&zs);
  out.resize(produced);
  return {};
}

const char* numpress_name(Numpress kind) {
  switch (kind) {
    case Numpress::LINEAR: return "linear";
    case Numpress::PIC: return "pic";
    case Numpress::SLOF: return "slof";
  }
  return "?";
}

std::string numpress_decode(Numpress kind, const std::uint8_t* data, std::size_t size,
                            std::vector<double>& out) {
  namespace np = ms::numpress::MSNumpress;
  // The decoders write through a raw pointer: size the output for the most
  // values the input can hold (linear: two per byte after the 8-byte fixed
  // point, pic: two per byte, slof: one per two bytes after the fixed point).
  std::size_t capacity = 0;
  switch (kind) {
    case Numpress::LINEAR: capacity = size > 8 ? (size - 8) * 2 : 0; break;
    case Numpress::PIC: capacity = size * 2; break;
    case Numpress::SLOF: capacity = size > 8 ? (size - 8) / 2 : 0; break;
  }
  // For 20 input bytes the capacity is 24 (linear), 40 (pic) or 6 (slof). The two spare slots take
  // a small overrun, which the check of n below then reports.
  out.assign(capacity + 2, 0.0);
  if (size == 0) {
    out.clear();
    return {};
  }
  // Pic data carry no fixed point, so short input is valid there.
  if (kind != Numpress::PIC && size < 8) return fmt::format("{} bytes hold no fixed point", size);
  std::size_t n = 0;
  try {
    switch (kind) {
      case Numpress::LINEAR: n = np::decodeLinear(data, size, out.data()); break;
      case Numpress::PIC: n = np::decodePic(data, size, out.data()); break;
      case Numpress::SLOF: n = np::decodeSlof(data, size, out.data()); break;
    }
  } catch (const char* what) {
    return what ? std::string(what) : std::string("corrupt data");
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "corrupt data";
  }
  if (n > capacity) return "corrupt data";
  out.resize(n);
  return {};
}

}  // namespace karvost::vyx::mzml
