#pragma once
// Decoding of the binary data arrays of mzML files: base64 text, optionally
// zlib-compressed, holding little-endian 32- or 64-bit floats or one of the
// three MS-Numpress encodings (decoded by libmsnumpress).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace karvost::vyx::mzml {

// Decodes base64 text into `out` (replacing its content). Whitespace
// anywhere in the text is skipped, padding is optional at the very end.
// Returns false (and leaves `out` unspecified) on a character outside the
// base64 alphabet, on data after padding, or on a dangling final character.
bool base64_decode(std::string_view text, std::vector<std::uint8_t>& out);

// Inflates zlib data into exactly `expected_size` bytes at `out`. Returns an
// empty string on success, otherwise a description of the fault (corrupt
// stream, output longer or shorter than expected).
std::string zlib_inflate(const std::uint8_t* data, std::size_t size, void* out,
                         std::size_t expected_size);

// Inflates zlib data of unknown length into `out` (replacing its content),
// refusing to produce more than `max_size` bytes. Returns an empty string on
// success, otherwise a description of the fault.
std::string zlib_inflate_bounded(const std::uint8_t* data, std::size_t size,
                                 std::vector<std::uint8_t>& out, std::size_t max_size);

enum class Numpress { LINEAR, PIC, SLOF };

// The name of an encoding as messages show it ("linear", "pic", "slof").
const char* numpress_name(Numpress kind);

// Decodes MS-Numpress bytes into `out` (replacing its content). Returns an
// empty string on success, otherwise a description of the fault (the data
// are corrupt).
std::string numpress_decode(Numpress kind, const std::uint8_t* data, std::size_t size,
                            std::vector<double>& out);

}  // namespace karvost::vyx::mzml
