#pragma once
// Decoding of the binary data arrays of mzML files: base64 text, optionally
// zlib-compressed, holding little-endian 32- or 64-bit floats.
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

}  // namespace karvost::vyx::mzml
