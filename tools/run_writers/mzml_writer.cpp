/*
 * Writes mzML text for synthetic mass spectra and can generate a repeatable DIA run to fill it.
 * The constructor emits the header, each add() appends one spectrum, and finish() writes the
 * trailing chromatogram and index before it patches the spectrum count into the header. All text
 * goes through put(), so the bytes flushed plus the bytes buffered give the current file position,
 * from which the index offsets come. The DIA generator hands spectra one by one to a callback,
 * which can pass them straight to add(). Two file helpers read a file back and edit it in place.
 */
#include "run_writers/mzml_writer.h"

#include <libmsnumpress/MSNumpress.hpp>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace karvost::testing {
namespace {

// Packs three bytes into a 24-bit number and cuts it into four 6-bit indexes. The top index needs
// no mask because v stays below 2^24. A remainder of one or two bytes is padded with '=': the
// single byte 77 gives indexes 19 and 16, so the text is "TQ==". Empty input gives an empty
// string.
std::string base64(const unsigned char* data, std::size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give 6 / 3 * 4 = 8.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < n; i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  if (i + 1 == n) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == n) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The cvRef attribute is the part of the accession before the colon, so "MS:1000511" refers to
// "MS". The unit's reference is derived the same way, and an empty unit accession drops all three
// unit attributes. The value attribute is written even when it is empty.
std::string cv(std::string_view acc, std::string_view name, std::string_view value = "",
               std::string_view unit_acc = "", std::string_view unit_name = "") {
  std::string s = fmt::format(R"(<cvParam cvRef="{}" accession="{}" name="{}" value="{}")",
                              acc.substr(0, acc.find(':')), acc, name, value);
  if (!unit_acc.empty())
    s += fmt::format(R"( unitCvRef="{}" unitAccession="{}" unitName="{}")",
                     unit_acc.substr(0, unit_acc.find(':')), unit_acc, unit_name);
  return s + "/>";
}

// The "{}" format gives the shortest decimal text that reads back as the same double, so no
// precision is lost in the terms.
std::string num(double v) { return fmt::format("{}", v); }

}  // namespace

std::string thermo_native_id(std::int64_t scan) {
  return fmt::format("controllerType=0 controllerNumber=1 scan={}", scan);
}

std::string thermo_filter(const MzmlFixtureSpectrum& s) {
  if (s.level == 1 || s.precursors.empty())
    return fmt::format("FTMS + p NSI Full ms [{:.4f}-{:.4f}]", s.scan_lower, s.scan_upper);
  const auto& p = s.precursors.front();
  return fmt::format("FTMS + c NSI d Full ms{} {:.4f}@hcd{:.2f} [{:.4f}-{:.4f}]", s.level,
                     p.target_mz, p.collision_energy, s.scan_lower, s.scan_upper);
}

MzmlWriter::MzmlWriter(const std::filesystem::path& path, MzmlWriterOptions options)
    : path_(path), opt_(std::move(options)) {
  // Binary mode keeps line ends as single bytes on every platform, which the computed offsets
  // depend on.
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) throw std::runtime_error("cannot write " + path.string());
  // The same 4 MiB as the flush threshold in put().
  buf_.reserve(1 << 22);
  put(R"(<?xml version="1.0" encoding="utf-8"?>)"
      "\n");
  // The wrapper opened here is closed in finish() under the same option, so opt_ must not change
  // in between.
  if (opt_.indexed)
    put(R"(<indexedmzML xmlns="http://psi.hupo.org/ms/mzml" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://psi.hupo.org/ms/mzml http://psidev.info/files/ms/mzML/xsd/mzML1.1.2_idx.xsd">)"
        "\n");
  // The file name without its last extension becomes the id of both the mzML element and the run:
  // "a/run1.mzML" gives "run1".
  std::string stem = path.stem().string();
  put(fmt::format(R"(  <mzML xmlns="http://psi.hupo.org/ms/mzml" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://psi.hupo.org/ms/mzml http://psidev.info/files/ms/mzML/xsd/mzML1.1.0.xsd" id="{}" version="1.1.0">)"
                  "\n",
                  stem));
  // The ids "MS" and "UO" are what cv() writes as cvRef, so a term from another vocabulary needs
  // its own entry here and a higher count.
  put(R"(    <cvList count="2">
      <cv id="MS" fullName="Proteomics Standards Initiative Mass Spectrometry Ontology" version="4.1.30" URI="https://raw.githubusercontent.com/HUPO-PSI/psi-ms-CV/master/psi-ms.obo"/>
      <cv id="UO" fullName="Unit Ontology" version="09:04:2014" URI="https://raw.githubusercontent.com/bio-ontology-research-group/unit-ontology/master/unit.obo"/>
    </cvList>
    <fileDescription>
      <fileContent>
        )" + cv("MS:1000579", "MS1 spectrum") + "\n        " + cv("MS:1000580", "MSn spectrum") + R"(
      </fileContent>
    </fileDescription>
)");
  // Built once because it lands in one of two places: inside the "instrument" parameter group, or
  // directly in the instrument configuration further down.
  const std::string model_term = opt_.instrument_model
                                     ? cv(opt_.instrument_model->first, opt_.instrument_model->second)
                                     : cv("MS:1000031", "instrument model");
  if (opt_.instrument_model && opt_.model_in_group) {
    put("    <referenceableParamGroupList count=\"1\">\n      <referenceableParamGroup id=\"instrument\">\n        " +
        model_term + "\n        " + cv("MS:1000529", "instrument serial number", "SN0001") +
        "\n      </referenceableParamGroup>\n    </referenceableParamGroupList>\n");
  }
  if (opt_.use_param_groups) {
    // Bundles the encoding terms with the term that says which array it is. The options hold for
    // the whole file, so one group per array kind describes the arrays of every spectrum. The ids
    // must match those add() passes to its array helper.
    auto group = [&](const char* id, bool wide, MzmlNumpress numpress, const char* acc, const char* name) {
      std::string s = fmt::format("      <referenceableParamGroup id=\"{}\">\n", id);
      s += array_terms(wide, numpress, "        ");
      s += "        " + cv(acc, name) + "\n";
      s += "      </referenceableParamGroup>\n";
      return s;
    };
    put("    <referenceableParamGroupList count=\"2\">\n");
    put(group("mz_params", opt_.mz_64bit, opt_.mz_numpress, "MS:1000514", "m/z array"));
    put(group("int_params", opt_.int_64bit, opt_.int_numpress, "MS:1000515", "intensity array"));
    put("    </referenceableParamGroupList>\n");
  }
  put(R"(    <softwareList count="1">
      <software id="fixture_writer" version="1">
        )" + cv("MS:1000799", "custom unreleased software tool", "fixture writer") + R"(
      </software>
    </softwareList>
    <instrumentConfigurationList count="1">
      <instrumentConfiguration id="IC1">
        )" + (opt_.instrument_model && opt_.model_in_group ? std::string("<referenceableParamGroupRef ref=\"instrument\"/>") : model_term) + R"(
        <componentList count="1">
          <analyzer order="1">
            )" + cv("MS:1000484", "orbitrap") + R"(
          </analyzer>
        </componentList>
      </instrumentConfiguration>
    </instrumentConfigurationList>
    <dataProcessingList count="1">
      <dataProcessing id="dp">
        <processingMethod order="0" softwareRef="fixture_writer">
          )" + cv("MS:1000544", "Conversion to mzML") + R"(
        </processingMethod>
      </dataProcessing>
    </dataProcessingList>
)");
  put(fmt::format("    <run id=\"{}\" defaultInstrumentConfigurationRef=\"IC1\">\n", stem));
  // The number of spectra is unknown while streaming, so ten blanks are reserved inside the
  // attribute and their position is remembered. finish() overwrites them in place, which leaves
  // all later offsets valid.
  put("      <spectrumList count=\"");
  count_field_ = written_ + buf_.size();
  put("          \" defaultDataProcessingRef=\"dp\">\n");
}

// A destructor must not let an exception escape, so a write error is dropped here. Callers that
// need to hear of one call finish() themselves.
MzmlWriter::~MzmlWriter() {
  try {
    finish();
  } catch (...) {
  }
}

// Flushing moves bytes from buf_ to written_ without changing their sum, so written_ + buf_.size()
// is the file position of the next byte whether or not a flush just happened. The text is appended
// whole before the size check, so the buffer can grow past 4 MiB for a moment.
void MzmlWriter::put(std::string_view text) {
  buf_.append(text);
  if (buf_.size() >= (1u << 22)) flush_buffer();
}

void MzmlWriter::flush_buffer() {
  if (buf_.empty()) return;
  if (std::fwrite(buf_.data(), 1, buf_.size(), file_) != buf_.size())
    throw std::runtime_error("cannot write " + path_.string());
  // Counted only after a complete write, so written_ never includes bytes that a failed write left
  // out.
  written_ += buf_.size();
  buf_.clear();
}

// Turns the values into bytes, optionally compresses them, and returns base64 text. Numpress takes
// precedence over `wide`, which then has no effect on the bytes. The labels come separately from
// array_terms(), so a new encoding must be added in both places.
std::string MzmlWriter::encode(const std::vector<double>& values, bool wide, MzmlNumpress numpress) const {
  std::vector<unsigned char> raw;
  if (numpress != MzmlNumpress::NONE) {
    namespace np = ms::numpress::MSNumpress;
    const std::size_t n = values.size();
    // Sized for the worst case, since the encoders write into the buffer without knowing its
    // length. 20 values get 116 bytes, and the buffer is cut to the length the encoder returned
    // afterwards.
    raw.resize(8 + 5 * n + 8);  // no encoding needs more than 4.5 bytes a value
    std::size_t bytes = 0;
    // An empty array skips the encoders and leaves `bytes` at 0. It then ends up as empty text
    // without zlib, while zlib still produces a short stream for it.
    if (n > 0) {
      switch (numpress) {
        case MzmlNumpress::LINEAR:
          // The scaling factor is chosen from the values themselves, so it differs from array to
          // array.
          bytes = np::encodeLinear(values.data(), n, raw.data(), np::optimalLinearFixedPoint(values.data(), n));
          break;
        case MzmlNumpress::PIC:
          // This encoding takes no scaling factor and rounds to whole numbers, so it suits counts
          // rather than m/z values.
          bytes = np::encodePic(values.data(), n, raw.data());
          break;
        case MzmlNumpress::SLOF:
          bytes = np::encodeSlof(values.data(), n, raw.data(), np::optimalSlofFixedPoint(values.data(), n));
          break;
        // Cannot be reached, as the enclosing condition excludes it; it keeps the switch complete
        // over the enum.
        case MzmlNumpress::NONE:
          break;
      }
    }
    raw.resize(bytes);
  } else if (wide) {
    raw.resize(values.size() * 8);
    // An empty vector may have no storage at all (data() null), and memcpy
    // from a null pointer is undefined even for zero bytes.
    if (!raw.empty()) std::memcpy(raw.data(), values.data(), raw.size());
  } else {
    // Each value is rounded to the nearest float, so 20 peaks take 80 bytes instead of 160.
    raw.resize(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
      float f = static_cast<float>(values[i]);
      std::memcpy(raw.data() + 4 * i, &f, 4);
    }
  }
  if (!opt_.zlib) return base64(raw.data(), raw.size());
  // `n` first holds the worst-case size and compress2 replaces it with the real one. `z` keeps its
  // full size, so the base64 call must use `n` and not z.size().
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> z(n);
  if (compress2(z.data(), &n, raw.data(), static_cast<uLong>(raw.size()), opt_.zlib_level) != Z_OK)
    throw std::runtime_error("zlib compression failed");
  return base64(z.data(), n);
}

// Serves both the shared parameter groups and the single arrays, so both styles name the encoding
// alike. The float width is stated first, even for numpress data.
std::string MzmlWriter::array_terms(bool wide, MzmlNumpress numpress, std::string_view indent) const {
  std::string s = std::string(indent) + (wide ? cv("MS:1000523", "64-bit float") : cv("MS:1000521", "32-bit float")) + "\n";
  // Changes the label alone: encode() still follows the zlib and numpress options, so the term can
  // deliberately disagree with the data.
  if (opt_.compression_term) {
    s += std::string(indent) + cv(opt_.compression_term->first, opt_.compression_term->second) + "\n";
    return s;
  }
  if (numpress == MzmlNumpress::NONE) {
    s += std::string(indent) + (opt_.zlib ? cv("MS:1000574", "zlib compression") : cv("MS:1000576", "no compression")) + "\n";
    return s;
  }
  struct Term {
    const char* alone;
    const char* with_zlib;
    const char* name;
  };
  // The last branch stands for SLOF, because NONE has already returned above.
  const Term t = numpress == MzmlNumpress::LINEAR ? Term{"MS:1002312", "MS:1002746", "MS-Numpress linear prediction compression"}
                 : numpress == MzmlNumpress::PIC  ? Term{"MS:1002313", "MS:1002747", "MS-Numpress positive integer compression"}
                                                  : Term{"MS:1002314", "MS:1002748", "MS-Numpress short logged float compression"};
  // Linear with zlib gives the single term MS:1002746, or MS:1002312 followed by MS:1000574 when
  // the terms are kept apart. Without zlib only the first accession of the pair is used.
  if (opt_.zlib && opt_.numpress_zlib_one_term) {
    s += std::string(indent) + cv(t.with_zlib, std::string(t.name) + " followed by zlib compression") + "\n";
  } else {
    s += std::string(indent) + cv(t.alone, t.name) + "\n";
    if (opt_.zlib) s += std::string(indent) + cv("MS:1000574", "zlib compression") + "\n";
  }
  return s;
}

// Expects `mzs` and `ints` of equal length: the declared array length comes from `mzs`, and the
// base peak search reads `mzs` at positions of `ints`.
void MzmlWriter::add(const MzmlFixtureSpectrum& s) {
  // finish() has closed the file and written the index by then, so nothing can be appended.
  if (finished_) throw std::logic_error("MzmlWriter::add after finish");
  // The count of recorded offsets doubles as the zero-based index of the new spectrum. The default
  // id uses the index plus one, so the first spectrum is scan=1.
  std::size_t index = offsets_.size();
  std::string id = s.id ? *s.id : thermo_native_id(static_cast<std::int64_t>(index) + 1);
  put("        ");  // indentation comes before the indexed element
  // Must come after the indentation and before the element, so that the offset points at the '<'
  // of <spectrum>.
  offsets_.emplace_back(id, written_ + buf_.size());

  // With the strict comparison the first of several equal maxima wins. Intensities 5, 9, 9 at m/z
  // 100, 200, 300 give a total of 23 and a base peak at 200. A spectrum without peaks reports 0
  // for all three.
  double tic = 0, base_mz = 0, base_int = 0;
  for (std::size_t i = 0; i < s.ints.size(); ++i) {
    tic += s.ints[i];
    if (s.ints[i] > base_int) {
      base_int = s.ints[i];
      base_mz = s.mzs[i];
    }
  }
  // Kept for spectra of every level, so the chromatogram in finish() has one point per spectrum,
  // not one per MS1 scan.
  tic_times_.push_back(s.rt_seconds);
  tic_values_.push_back(tic);

  std::string o;
  o.reserve(4096 + s.mzs.size() * 12);
  o += fmt::format("<spectrum index=\"{}\" id=\"{}\" defaultArrayLength=\"{}\">\n", index, id,
                   s.mzs.size());
  o += "          " + cv("MS:1000511", "ms level", std::to_string(s.level)) + "\n";
  o += "          " + (s.level == 1 ? cv("MS:1000579", "MS1 spectrum") : cv("MS:1000580", "MSn spectrum")) + "\n";
  o += "          " + cv("MS:1000127", "centroid spectrum") + "\n";
  if (opt_.write_base_peak) {
    o += "          " + cv("MS:1000504", "base peak m/z", num(base_mz), "MS:1000040", "m/z") + "\n";
    o += "          " + cv("MS:1000505", "base peak intensity", num(base_int), "MS:1000131", "number of detector counts") + "\n";
  }
  if (opt_.write_tic) o += "          " + cv("MS:1000285", "total ion current", num(tic)) + "\n";
  o += "          <scanList count=\"1\">\n";
  o += "            " + cv("MS:1000795", "no combination") + "\n";
  o += "            <scan instrumentConfigurationRef=\"IC1\">\n";
  // For 90 seconds, "minute" writes 1.5 and "second" writes 90. An empty unit also writes 1.5, but
  // without unit attributes. Another name is written with the value in seconds and the accession
  // UO:9999999.
  std::string time;
  if (opt_.time_unit == "minute")
    time = cv("MS:1000016", "scan start time", num(s.rt_seconds / 60.0), "UO:0000031", "minute");
  else if (opt_.time_unit == "second")
    time = cv("MS:1000016", "scan start time", num(s.rt_seconds), "UO:0000010", "second");
  else if (opt_.time_unit.empty())
    time = cv("MS:1000016", "scan start time", num(s.rt_seconds / 60.0));
  else
    time = cv("MS:1000016", "scan start time", num(s.rt_seconds), "UO:9999999", opt_.time_unit);
  o += "              " + time + "\n";
  if (opt_.write_filter_string)
    o += "              " + cv("MS:1000512", "filter string", s.filter.empty() ? thermo_filter(s) : s.filter) + "\n";
  if (opt_.write_scan_window) {
    o += "              <scanWindowList count=\"1\">\n                <scanWindow>\n";
    o += "                  " + cv("MS:1000501", "scan window lower limit", num(s.scan_lower), "MS:1000040", "m/z") + "\n";
    o += "                  " + cv("MS:1000500", "scan window upper limit", num(s.scan_upper), "MS:1000040", "m/z") + "\n";
    o += "                </scanWindow>\n              </scanWindowList>\n";
  }
  o += "            </scan>\n          </scanList>\n";
  if (!s.precursors.empty()) {
    o += fmt::format("          <precursorList count=\"{}\">\n", s.precursors.size());
    for (const auto& p : s.precursors) {
      // The offsets are distances from the target, not limits: target 412.5 with both offsets 12.5
      // covers 400 to 425. The target is repeated as the selected ion.
      o += "            <precursor>\n              <isolationWindow>\n";
      o += "                " + cv("MS:1000827", "isolation window target m/z", num(p.target_mz), "MS:1000040", "m/z") + "\n";
      o += "                " + cv("MS:1000828", "isolation window lower offset", num(p.lower_offset), "MS:1000040", "m/z") + "\n";
      o += "                " + cv("MS:1000829", "isolation window upper offset", num(p.upper_offset), "MS:1000040", "m/z") + "\n";
      o += "              </isolationWindow>\n";
      o += "              <selectedIonList count=\"1\">\n                <selectedIon>\n";
      o += "                  " + cv("MS:1000744", "selected ion m/z", num(p.target_mz), "MS:1000040", "m/z") + "\n";
      o += "                </selectedIon>\n              </selectedIonList>\n";
      o += "              <activation>\n";
      o += "                " + cv("MS:1000422", "beam-type collision-induced dissociation") + "\n";
      o += "                " + cv("MS:1000045", "collision energy", num(p.collision_energy), "UO:0000266", "electronvolt") + "\n";
      o += "              </activation>\n            </precursor>\n";
    }
    o += "          </precursorList>\n";
  }
  o += "          <binaryDataArrayList count=\"2\">\n";
  // Encodes first because encodedLength, the number of base64 characters, stands in the opening
  // tag. With parameter groups the array carries just a reference, and the group supplies the
  // terms.
  auto array = [&](const std::vector<double>& v, bool wide, MzmlNumpress numpress, const char* acc,
                   const char* name, const char* group) {
    std::string b64 = encode(v, wide, numpress);
    std::string a = fmt::format("            <binaryDataArray encodedLength=\"{}\">\n", b64.size());
    if (opt_.use_param_groups) {
      a += fmt::format("              <referenceableParamGroupRef ref=\"{}\"/>\n", group);
    } else {
      a += array_terms(wide, numpress, "              ");
      a += "              " + cv(acc, name) + "\n";
    }
    a += "              <binary>" + b64 + "</binary>\n            </binaryDataArray>\n";
    return a;
  };
  o += array(s.mzs, opt_.mz_64bit, opt_.mz_numpress, "MS:1000514", "m/z array", "mz_params");
  o += array(s.ints, opt_.int_64bit, opt_.int_numpress, "MS:1000515", "intensity array", "int_params");
  o += "          </binaryDataArrayList>\n        </spectrum>\n";
  put(o);
}

// Closes the list, adds the optional parts, patches the count and closes the file. Further calls
// return at once.
void MzmlWriter::finish() {
  if (finished_) return;
  // Set before any output, so that if a write throws, the destructor's call does not write the
  // ending a second time.
  finished_ = true;
  put("      </spectrumList>\n");
  std::uint64_t chrom_offset = 0;
  if (opt_.write_chromatogram) {
    put("      <chromatogramList count=\"1\" defaultDataProcessingRef=\"dp\">\n");
    put("        ");
    // Taken after the indentation, as for spectra, so that the index points at the element itself.
    chrom_offset = written_ + buf_.size();
    std::vector<double> minutes(tic_times_.size());
    for (std::size_t i = 0; i < minutes.size(); ++i) minutes[i] = tic_times_[i] / 60.0;
    std::string o = fmt::format("<chromatogram index=\"0\" id=\"TIC\" defaultArrayLength=\"{}\">\n",
                                minutes.size());
    o += "          " + cv("MS:1000235", "total ion current chromatogram") + "\n";
    o += "          <binaryDataArrayList count=\"2\">\n";
    for (int k = 0; k < 2; ++k) {
      // The numpress argument is left at its default, so both chromatogram arrays are plain 64-bit
      // floats whatever the peak arrays use; the zlib options alone apply. The terms below are
      // therefore written out instead of coming from array_terms().
      std::string b64 = encode(k == 0 ? minutes : tic_values_, true);
      o += fmt::format("            <binaryDataArray encodedLength=\"{}\">\n", b64.size());
      o += "              " + cv("MS:1000523", "64-bit float") + "\n";
      o += "              " + (opt_.zlib ? cv("MS:1000574", "zlib compression") : cv("MS:1000576", "no compression")) + "\n";
      o += "              " + (k == 0 ? cv("MS:1000595", "time array", "", "UO:0000031", "minute")
                                    : cv("MS:1000515", "intensity array")) + "\n";
      o += "              <binary>" + b64 + "</binary>\n            </binaryDataArray>\n";
    }
    o += "          </binaryDataArrayList>\n        </chromatogram>\n";
    put(o);
    put("      </chromatogramList>\n");
  }
  put("    </run>\n  </mzML>\n");
  if (opt_.indexed) {
    // The line break that ends the previous line, or the element itself.
    std::uint64_t index_offset = written_ + buf_.size() - (opt_.index_offset_at_line_break ? 1 : 0);
    put("  ");
    // Skips the two blanks just written. If the line break after </mzML> is byte 999, the offset
    // is 1002 here and 999 with the line break option.
    if (!opt_.index_offset_at_line_break) index_offset += 2;
    put(fmt::format("<indexList count=\"{}\">\n    <index name=\"spectrum\">\n",
                    opt_.write_chromatogram ? 2 : 1));
    std::string o;
    for (const auto& [id, off] : offsets_) {
      o += fmt::format("      <offset idRef=\"{}\">{}</offset>\n", id, off);
      // Hands the entries over in pieces of about 1 MiB, so the index text of a long run is not
      // built up in memory as a whole.
      if (o.size() > (1u << 20)) {
        put(o);
        o.clear();
      }
    }
    put(o);
    put("    </index>\n");
    if (opt_.write_chromatogram)
      put(fmt::format("    <index name=\"chromatogram\">\n      <offset idRef=\"TIC\">{}</offset>\n    </index>\n",
                      chrom_offset));
    put("  </indexList>\n");
    put(fmt::format("  <indexListOffset>{}</indexListOffset>\n", index_offset));
    put("</indexedmzML>\n");
  }
  // The patch below writes directly to the file, so everything buffered must be on disk before the
  // position moves.
  flush_buffer();
  // Patch the spectrum count into its padded field.
  std::string count = fmt::format("{:<10}", offsets_.size());
  // The text fills the ten reserved blanks exactly: 15 spectra give "15" and eight blanks. It
  // replaces bytes already counted, so written_ stays as it is.
  if (std::fseek(file_, static_cast<long>(count_field_), SEEK_SET) != 0 ||
      std::fwrite(count.data(), 1, count.size(), file_) != count.size())
    throw std::runtime_error("cannot write " + path_.string());
  std::fclose(file_);
  file_ = nullptr;
}

void write_mzml(const std::filesystem::path& path, const std::vector<MzmlFixtureSpectrum>& spectra,
                MzmlWriterOptions options) {
  MzmlWriter w(path, std::move(options));
  for (const auto& s : spectra) w.add(s);
  // Called explicitly so that a write error reaches the caller, where the destructor would swallow
  // it.
  w.finish();
}

// The spectrum `s` is reused for every call, so a sink must copy whatever it wants to keep. With
// the default fixture it makes 3 * (1 + 4) = 15 spectra, from 10.0 to 10.7 seconds.
void for_each_dia_spectrum(const DiaFixture& dia,
                           const std::function<void(const MzmlFixtureSpectrum&)>& sink) {
  // A single generator serves the whole run, so adding, dropping or reordering a draw changes all
  // the peaks that follow for the same seed.
  std::mt19937_64 rng(dia.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  double rt = dia.start_rt;
  MzmlFixtureSpectrum s;
  auto fill_peaks = [&](double lo, double hi) {
    s.mzs.resize(static_cast<std::size_t>(dia.peaks));
    s.ints.resize(static_cast<std::size_t>(dia.peaks));
    for (int i = 0; i < dia.peaks; ++i) {
      s.mzs[i] = lo + (hi - lo) * unit(rng);
      // Whole numbers from 1000 to 101000, which a 32-bit float holds exactly, so they survive the
      // default intensity encoding unchanged.
      s.ints[i] = std::round(1000.0 + 1e5 * unit(rng));
    }
    // Sorts the m/z values alone. The intensities keep their drawn order, which does no harm as
    // the pairing is random anyway.
    std::sort(s.mzs.begin(), s.mzs.end());
    // Distinct m/z even in 32 bits, so no two peaks merge.
    for (int i = 1; i < dia.peaks; ++i)
      if (static_cast<float>(s.mzs[i]) <= static_cast<float>(s.mzs[i - 1]))
        s.mzs[i] = std::nextafter(static_cast<float>(s.mzs[i - 1]), 1e9f);
  };
  for (int c = 0; c < dia.n_cycles; ++c) {
    s.level = 1;
    s.rt_seconds = rt;
    s.scan_lower = dia.first_mz;
    // Spans all isolation windows together: 400 + 4 * 25 = 500 by default.
    s.scan_upper = dia.first_mz + dia.n_windows * dia.window_width;
    // Removes the precursor left over from the last MS2 scan of the previous cycle, which would
    // otherwise be written into this MS1 scan.
    s.precursors.clear();
    s.filter.clear();
    fill_peaks(s.scan_lower, s.scan_upper);
    sink(s);
    rt += dia.scan_interval;
    for (int w = 0; w < dia.n_windows; ++w) {
      s.level = 2;
      s.rt_seconds = rt;
      s.scan_lower = 150.0;
      s.scan_upper = 1800.0;
      double half = dia.window_width / 2;
      // The target is the middle of the window, so neighbours touch without overlapping: 412.5
      // covers 400 to 425, and 437.5 covers 425 to 450.
      s.precursors = {{dia.first_mz + dia.window_width * w + half, half, half, 27.0}};
      fill_peaks(s.scan_lower, s.scan_upper);
      sink(s);
      rt += dia.scan_interval;
    }
  }
}

std::vector<MzmlFixtureSpectrum> make_dia_spectra(const DiaFixture& dia) {
  std::vector<MzmlFixtureSpectrum> out;
  // push_back copies the reused spectrum. The whole run is then held in memory, so large runs are
  // better streamed through for_each_dia_spectrum().
  for_each_dia_spectrum(dia, [&](const MzmlFixtureSpectrum& s) { out.push_back(s); });
  return out;
}

// Binary mode returns the bytes unchanged. A file that cannot be opened gives an empty string, the
// same as an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Loads the whole file and rewrites it, leaving it untouched when `from` is absent. The stored
// index offsets are not adjusted, so a replacement of another length shifts every indexed element
// behind it away from its offset.
bool replace_in_file(const std::filesystem::path& path, const std::string& from,
                     const std::string& to) {
  std::string text = read_file(path);
  auto at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return true;
}

}  // namespace karvost::testing
