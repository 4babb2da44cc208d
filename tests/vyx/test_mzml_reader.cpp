/*
 * Writes small mzML files into a temporary directory, reads them back through IndexedMzMLReader
 * and compares ids, metadata and peak arrays with the spectra that went in. The files come from
 * make_dia_spectra and write_mzml, whose options choose encoding, width, units and index form.
 * Tests of damaged input then edit the written text in place, mostly with edits that leave the
 * byte offsets ahead of the index true, so that only the intended fault is met. Opening and
 * reading are separate steps: the index is settled by the constructor, arrays are decoded on a
 * read with its flag set. The last test calls the base64 decoder directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logging.h"
#include "support/error_of.h"
#include "run_writers/mzml_writer.h"
#include "support/temp_dir.h"
#include "vyx/parsers/mzml_codec.h"
#include "vyx/parsers/mzml_reader.h"

namespace fs = std::filesystem;
using karvost::testing::DiaFixture;
using karvost::testing::MzmlNumpress;
using karvost::testing::MzmlWriterOptions;
using karvost::testing::TempDir;
using karvost::testing::thermo_native_id;
using karvost::vyx::mzml::IndexedMzMLReader;
using karvost::vyx::mzml::PeakArray;
using karvost::vyx::mzml::SpectrumRecord;

namespace {

// Checks one decoded array against the doubles it was written from. The width decides which of the
// two vectors, f64 or f32, is looked at, so the width and the length are asserted before anything
// is indexed. An ASSERT leaves only this helper; the calling test goes on.
void expect_array(const PeakArray& got, const std::vector<double>& want, bool wide) {
  ASSERT_EQ(got.bits, wide ? 64 : 32);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Equality is exact in both widths. A 32-bit array is compared with the wanted double narrowed
    // to float, because a value such as 100.1 has another nearest float than double and would
    // never match unnarrowed.
    if (wide)
      EXPECT_EQ(got.f64[i], want[i]) << i;
    else
      EXPECT_EQ(got.f32[i], static_cast<float>(want[i])) << i;
  }
}

using karvost::testing::error_of;

// Moves the indexListOffset of a written file by `delta` bytes.
void shift_index_list_offset(const fs::path& p, long delta) {
  std::string text = karvost::testing::read_file(p);
  // The search runs from the end of the text, where the element stands, and 17 is the length of
  // the tag itself, so `at` is the first digit of the value.
  auto at = text.rfind("<indexListOffset>") + 17;
  std::string value = text.substr(at, text.find('<', at) - at);
  // The tag is part of the searched text, so the same digits elsewhere in the file are not
  // touched. The element follows the index list, so a value that gains or loses a digit moves no
  // byte that an offset refers to.
  ASSERT_TRUE(karvost::testing::replace_in_file(p, "<indexListOffset>" + value,
                                                "<indexListOffset>" + std::to_string(std::stoll(value) + delta)));
}

// The line of the index that gives a spectrum's offset.
std::string index_line(const fs::path& p, const std::string& id) {
  // The result runs from the tag to the line break, which is included. Replacing it by an empty
  // string thus removes the entry and leaves only the indentation before it.
  std::string text = karvost::testing::read_file(p);
  std::string tag = "<offset idRef=\"" + id + "\">";
  auto at = text.find(tag);
  return text.substr(at, text.find('\n', at) + 1 - at);
}

}  // namespace

TEST(MzmlReader, DecodesEveryEncodingAndTheMetadataOfEachSpectrum) {
  TempDir tmp;
  DiaFixture dia{.n_cycles = 2, .n_windows = 3, .peaks = 7};
  auto spectra = karvost::testing::make_dia_spectra(dia);
  spectra[1].mzs.clear();  // a spectrum without peaks
  spectra[1].ints.clear();

  struct Case {
    bool zlib, mz64, int64, groups;
  };
  // Five of the sixteen combinations: each flag is seen both on and off, and the parameter groups
  // are tried once, together with zlib and the widths that differ from the first case.
  for (Case c : {Case{true, true, false, false}, Case{true, false, false, false},
                 Case{false, true, true, false}, Case{false, false, false, false},
                 Case{true, false, true, true}}) {
    SCOPED_TRACE(testing::Message() << "zlib=" << c.zlib << " mz64=" << c.mz64
                                    << " int64=" << c.int64 << " groups=" << c.groups);
    // The same path is written anew for each case; the reader of the case before has gone out of
    // scope by then.
    fs::path path = tmp / "run.mzML";
    karvost::testing::write_mzml(path, spectra,
                                 {.zlib = c.zlib, .mz_64bit = c.mz64, .int_64bit = c.int64,
                                  .use_param_groups = c.groups});
    IndexedMzMLReader reader(path);
    ASSERT_EQ(reader.size(), spectra.size());
    for (std::size_t i = 0; i < spectra.size(); ++i) {
      const auto& want = spectra[i];
      // Positions count from 0 and scan numbers from 1, so position 0 is scan 1.
      EXPECT_EQ(reader.id_at(i), thermo_native_id(static_cast<std::int64_t>(i) + 1));
      SpectrumRecord r = reader.read(i, true);
      EXPECT_EQ(r.position, i);
      EXPECT_EQ(r.ms_level, want.level);
      // The start time may pass through a unit conversion and gets a tolerance; the window and
      // isolation values below must come back exactly.
      EXPECT_NEAR(*r.scan_start_time_seconds, want.rt_seconds, 1e-9);
      EXPECT_EQ(*r.filter_string, karvost::testing::thermo_filter(want));
      EXPECT_EQ(*r.scan_window_lower, want.scan_lower);
      EXPECT_EQ(*r.scan_window_upper, want.scan_upper);
      EXPECT_EQ(r.n_precursors, static_cast<int>(want.precursors.size()));
      // A spectrum without precursors must leave the optional isolation target unset, not report a
      // zero.
      if (!want.precursors.empty()) {
        EXPECT_EQ(*r.isolation_target_mz, want.precursors[0].target_mz);
        EXPECT_EQ(*r.isolation_lower_offset, want.precursors[0].lower_offset);
        EXPECT_EQ(*r.isolation_upper_offset, want.precursors[0].upper_offset);
        EXPECT_EQ(*r.collision_energy, want.precursors[0].collision_energy);
      } else {
        EXPECT_FALSE(r.isolation_target_mz);
      }
      // Only the presence of these values is checked. It also holds for spectrum 1, whose peaks
      // were cleared.
      ASSERT_TRUE(r.total_ion_current && r.base_peak_mz && r.base_peak_intensity);
      // For the emptied spectrum this still checks that the array reports the width it was written
      // with.
      expect_array(r.mzs, want.mzs, c.mz64);
      expect_array(r.intensities, want.ints, c.int64);
    }
  }
}

TEST(MzmlReader, MetadataReadsStopBeforeTheArraysAndThreadedReadsMatchSerialOnes) {
  TempDir tmp;
  auto spectra = karvost::testing::make_dia_spectra({.n_cycles = 20, .n_windows = 5, .peaks = 50});
  fs::path path = tmp / "run.mzML";
  karvost::testing::write_mzml(path, spectra);
  IndexedMzMLReader reader(path);

  // With the flag off, the arrays stay empty and are marked as not decoded, while the level is
  // read. Position 3 lies in the first cycle, which is one MS1 spectrum and five windows, hence
  // level 2.
  SpectrumRecord meta = reader.read(3, false);
  EXPECT_FALSE(meta.arrays_decoded);
  EXPECT_EQ(meta.mzs.size(), 0u);
  EXPECT_EQ(meta.ms_level, 2);

  std::vector<std::size_t> positions;
  // The decrement inside the condition lets the unsigned counter end after 0; a test for `i >= 0`
  // would never fail. In reversed order slot 0 asks for the last spectrum, so mixing up slot and
  // position would show.
  for (std::size_t i = reader.size(); i-- > 0;) positions.push_back(i);  // reverse order
  // Sized in advance because the callback assigns by slot. Records may then arrive in any order,
  // and two calls never touch the same element.
  std::vector<SpectrumRecord> threaded(positions.size());
  reader.read_many(positions, true, 4,
                   [&](std::size_t slot, SpectrumRecord&& r) { threaded[slot] = std::move(r); });
  for (std::size_t slot = 0; slot < positions.size(); ++slot) {
    SpectrumRecord serial = reader.read(positions[slot], true);
    ASSERT_EQ(threaded[slot].id, serial.id);
    // The writer's defaults give 64-bit m/z and 32-bit intensities. These are the vectors that
    // hold data; comparing the other two would compare empty with empty and prove nothing.
    EXPECT_EQ(threaded[slot].mzs.f64, serial.mzs.f64);
    EXPECT_EQ(threaded[slot].intensities.f32, serial.intensities.f32);
  }
}

TEST(MzmlReader, ScanStartTimeFollowsItsUnit) {
  TempDir tmp;
  // Starting at 90 seconds separates the units: the file says 1.5 in minutes, and a reader that
  // ignored the unit would return 1.5 instead of 90.
  auto spectra = karvost::testing::make_dia_spectra({.n_cycles = 1, .n_windows = 1, .start_rt = 90.0});
  for (std::string unit : {"minute", "second", ""}) {
    SCOPED_TRACE(unit);
    fs::path path = tmp / "run.mzML";
    karvost::testing::write_mzml(path, spectra, {.time_unit = unit});
    IndexedMzMLReader reader(path);
    EXPECT_NEAR(*reader.read(0, false).scan_start_time_seconds, 90.0, 1e-9);
    // The second spectrum starts 0.05 s later, a step that must survive the way through minutes.
    EXPECT_NEAR(*reader.read(1, false).scan_start_time_seconds, 90.05, 1e-9);
  }
  fs::path path = tmp / "hours.mzML";
  karvost::testing::write_mzml(path, spectra, {.time_unit = "hour"});
  IndexedMzMLReader reader(path);
  // The reader is built outside error_of, so opening a file in hours has to succeed. The error
  // belongs to the read, and comes even when no arrays are decoded.
  EXPECT_NE(error_of([&] { reader.read(0, false); }).find("only minutes and seconds are supported"),
            std::string::npos);
}

TEST(MzmlReader, DamagedOrUnsupportedFilesFailWithAClearMessage) {
  TempDir tmp;
  auto spectra = karvost::testing::make_dia_spectra({.n_cycles = 2, .n_windows = 2, .peaks = 10});
  // Returns the offset listed for a scan as text, from the end of its tag to the next '<', so that
  // an edit can search for exactly these digits.
  auto offset_of = [](const fs::path& p, int scan) {
    std::string text = karvost::testing::read_file(p);
    std::string tag = "<offset idRef=\"" + thermo_native_id(scan) + "\">";
    auto at = text.find(tag) + tag.size();
    return text.substr(at, text.find('<', at) - at);
  };
  using Edit = std::function<void(const fs::path&)>;
  struct Case {
    // Serves as the trace and as the file name, so it must be unique and usable in a path.
    std::string what;
    // Some faults come from the writer options alone; those cases have a null edit.
    MzmlWriterOptions options;
    Edit edit;
    bool on_decode;  // the fault shows only when the arrays are decoded
    // A part of the expected message, not the whole of it.
    std::string message;
  };
  // The edits that capture by reference use offset_of, so the table must not outlive this test.
  // Edits behind the start of the index list may change its length, but edits before it have to
  // keep the byte count, or the offsets would fail first and hide the fault under test.
  std::vector<Case> cases = {
      {"not indexed", {.indexed = false}, nullptr, false, "has no spectrum index"},
      {"truncated", {}, [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) * 2 / 3); },
       false, "truncated"},
      {"offset points inside a spectrum", {},
       [&](const fs::path& p) {
         // 40 bytes further on is still inside the element of scan 2. The tag is included in the
         // replacement so that only this entry changes.
         std::string off = offset_of(p, 2);
         std::string tag = "<offset idRef=\"" + thermo_native_id(2) + "\">";
         karvost::testing::replace_in_file(p, tag + off, tag + std::to_string(std::stoll(off) + 40));
       },
       false, "which is not the start of a <spectrum> element"},
      {"offset points at another spectrum", {},
       [&](const fs::path& p) {
         // The new offset is the start of a real spectrum element, so only comparing the id found
         // there with the id in the index can reveal it.
         std::string tag = "<offset idRef=\"" + thermo_native_id(2) + "\">";
         karvost::testing::replace_in_file(p, tag + offset_of(p, 2), tag + offset_of(p, 3));
       },
       false, "points at the spectrum 'controllerType=0 controllerNumber=1 scan=3'"},
      {"closing tag missing", {},
       [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - std::string("</indexedmzML>\n").size()); },
       false, "the file is truncated or damaged: it does not end with the closing </indexedmzML> tag"},
      {"unusable index and a damaged spectrum list", {},
       [](const fs::path& p) {
         // Both edits are needed. The shift alone makes the reader fall back to the spectrum list
         // and succeed, as the rebuild test shows with the same shift; here the list it falls back
         // to is broken as well. The misspelt tag has the same length, so nothing moves.
         shift_index_list_offset(p, -4);
         karvost::testing::replace_in_file(p, "</spectrum>", "</spectrun>");
       },
       false,
       "does not point at the index list, and the spectrum list is damaged in the spectrum "
       "'controllerType=0 controllerNumber=1 scan=1': malformed XML: mismatched tag"},
      {"entity declaration", {},
       [](const fs::path& p) {
         // The document type must not be longer than the declaration it replaces, or resize would
         // cut it. Both have 38 characters, so the bytes behind them stay where the index says.
         std::string decl = R"(<?xml version="1.0" encoding="utf-8"?>)";
         std::string doctype = R"(<!DOCTYPE x [<!ENTITY e SYSTEM "/x">]>)";
         doctype.resize(decl.size(), ' ');
         karvost::testing::replace_in_file(p, decl, doctype);
       },
       false, "entity declarations are not allowed"},
      {"corrupt base64", {.zlib = false},
       [](const fs::path& p) {
         // Replaces the first character of the first array by one outside the base64 alphabet. Tag
         // and character are replaced together, nine characters by nine.
         std::string text = karvost::testing::read_file(p);
         auto at = text.find("<binary>") + 8;
         karvost::testing::replace_in_file(p, text.substr(at - 8, 9), "<binary>*");
       },
       true,
       "invalid base64"},
      {"corrupt zlib", {},
       [](const fs::path& p) { karvost::testing::replace_in_file(p, "<binary>eJ", "<binary>AA"); },
       true, "zlib data of the m/z array are damaged"},
      {"short plain array", {.zlib = false},
       [](const fs::path& p) {
         // Eight base64 characters carry six bytes, and the decoder skips the blanks put in their
         // place. Ten 64-bit values take 80 bytes, so 74 are left.
         std::string text = karvost::testing::read_file(p);
         auto at = text.find("<binary>") + 8;
         karvost::testing::replace_in_file(p, text.substr(at, 8), "        ");
       },
       true, "the m/z array holds 74 bytes, expected 80"},
      {"unknown compression", {.compression_term = {{"MS:1003089", "truncation and zlib compression"}}},
       nullptr, true,
       "spectrum 'controllerType=0 controllerNumber=1 scan=1': the m/z array uses the unsupported "
       "compression 'truncation and zlib compression' (MS:1003089)"},
      {"numpress values fewer than the array length",
       {.zlib = false, .mz_numpress = MzmlNumpress::LINEAR, .int_numpress = MzmlNumpress::SLOF},
       [](const fs::path& p) {
         // The encoded data still hold ten values; only the declared length changes. The mismatch
         // can be seen only once the values are decoded and counted.
         karvost::testing::replace_in_file(p, "defaultArrayLength=\"10\"", "defaultArrayLength=\"11\"");
       },
       true,
       "spectrum 'controllerType=0 controllerNumber=1 scan=1': the MS-Numpress linear data of the m/z "
       "array hold 10 values, expected 11"},
      {"integer array", {},
       [](const fs::path& p) {
         // The replacement is filled with blanks to the old length: 44 characters of new text, 7
         // blanks and 2 for the closing make 53. The subtraction is unsigned, so the new text must
         // stay at least 2 characters shorter than the old.
         std::string from = R"(accession="MS:1000521" name="32-bit float" value=""/>)";
         std::string to = R"(accession="MS:1000519" name="32-bit integer")";
         to.append(from.size() - to.size() - 2, ' ');
         karvost::testing::replace_in_file(p, from, to + "/>");
       },
       true, "unsupported data type '32-bit integer' (MS:1000519)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path path = tmp / (c.what + ".mzML");
    karvost::testing::write_mzml(path, spectra, c.options);
    // Calling an empty std::function would throw, hence the test.
    if (c.edit) c.edit(path);
    // Opening and reading share one error_of, so a case does not say which of them throws. Where
    // on_decode is false the arrays are not decoded, and the fault must show on opening or in the
    // metadata.
    std::string message = error_of([&] {
      IndexedMzMLReader reader(path);
      for (std::size_t i = 0; i < reader.size(); ++i) reader.read(i, c.on_decode);
    });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    // Whatever the fault, the message has to name the file.
    EXPECT_NE(message.find(path.string()), std::string::npos) << message;
    if (c.on_decode) {  // the file opens and its metadata read fine
      IndexedMzMLReader reader(path);
      for (std::size_t i = 0; i < reader.size(); ++i) EXPECT_NO_THROW(reader.read(i, false));
    }
  }
  EXPECT_NE(error_of([&] { IndexedMzMLReader reader(tmp / "missing.mzML"); }).find("does not exist"),
            std::string::npos);
}

// Writers point the indexListOffset at the index list or at the line break
// before it; any other index that cannot be used, in a file that ends as
// an mzML file ends, is replaced by the spectra found in the spectrum list,
// with a warning naming the file. Either way every spectrum reads as
// written.
TEST(MzmlReader, AnIndexThatCannotBeUsedIsRebuiltFromTheSpectrumList) {
  TempDir tmp;
  auto spectra = karvost::testing::make_dia_spectra({.n_cycles = 2, .n_windows = 2, .peaks = 6});
  using Edit = std::function<void(const fs::path&)>;
  struct Case {
    std::string what;
    MzmlWriterOptions options;
    Edit edit;
    // Tells whether the reader must have dropped the index, and so also whether a warning is due.
    bool rebuilt;
  };
  const std::string id2 = thermo_native_id(2), id3 = thermo_native_id(3);
  // The first two cases are the usable forms. In the others the spectrum list stays intact, so a
  // rebuild can always find the six spectra.
  std::vector<Case> cases = {
      {"offset at the index list", {}, nullptr, false},
      {"offset at the line break before it", {.index_offset_at_line_break = true}, nullptr, false},
      {"offset at the end of the mzML element", {}, [](const fs::path& p) { shift_index_list_offset(p, -4); }, true},
      {"offset past the index list's start", {}, [](const fs::path& p) { shift_index_list_offset(p, 5); }, true},
      {"offset not a number", {},
       [](const fs::path& p) { karvost::testing::replace_in_file(p, "<indexListOffset>", "<indexListOffset>x"); },
       true},
      {"index list not well-formed", {},
       [](const fs::path& p) { karvost::testing::replace_in_file(p, "</offset>", "</offsat>"); }, true},
      {"a spectrum missing from the index", {},
       [&](const fs::path& p) { karvost::testing::replace_in_file(p, index_line(p, id3), ""); }, true},
      {"an id listed twice", {},
       [&](const fs::path& p) {
         // Renames the entry of scan 3 to scan 2. The index then still has six entries, one id
         // twice and one not at all, so counting entries would not find the fault.
         std::string line = index_line(p, id3);
         std::string twice = line;
         twice.replace(twice.find(id3), id3.size(), id2);
         karvost::testing::replace_in_file(p, line, twice);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path path = tmp / (c.what + ".mzML");
    karvost::testing::write_mzml(path, spectra, c.options);
    if (c.edit) c.edit(path);
    // Has to be open before the reader is built: the records are checked before the first read, so
    // the warning must come from the constructor.
    karvost::log::CaptureScope cap;
    IndexedMzMLReader reader(path);
    EXPECT_EQ(reader.index_rebuilt(), c.rebuilt);
    std::size_t warnings = 0;
    for (const auto& r : cap.records()) {
      if (r.level != karvost::log::Level::WARNING) continue;
      ++warnings;
      // rfind with start 0 can match only at the beginning, so this asks whether the message
      // starts with the path.
      EXPECT_EQ(r.message.rfind(path.string() + ": ", 0), 0u) << r.message;
      EXPECT_NE(r.message.find("; its 6 spectra were found by reading the spectrum list instead"), std::string::npos)
          << r.message;
    }
    // One warning per file, however many entries are affected, and none for a usable index.
    EXPECT_EQ(warnings, c.rebuilt ? 1u : 0u);
    ASSERT_EQ(reader.size(), spectra.size());
    for (std::size_t i = 0; i < spectra.size(); ++i) {
      EXPECT_EQ(reader.id_at(i), thermo_native_id(static_cast<std::int64_t>(i) + 1));
      SpectrumRecord r = reader.read(i, true);
      EXPECT_EQ(r.ms_level, spectra[i].level);
      expect_array(r.mzs, spectra[i].mzs, true);
      expect_array(r.intensities, spectra[i].ints, false);
    }
  }
}

// Each numpress encoding, alone and followed by zlib (named by one term or
// by two), decodes to what its plain twin holds within the encoding's
// precision: linear keeps about nine digits, pic rounds to integers, slof
// keeps the logarithm to about 1e-4.
TEST(MzmlReader, NumpressArraysDecodeToTheirPlainTwins) {
  TempDir tmp;
  auto spectra = karvost::testing::make_dia_spectra({.n_cycles = 2, .n_windows = 2, .peaks = 30});
  // An empty spectrum must come through each encoding as an empty array.
  spectra[1].mzs.clear();
  spectra[1].ints.clear();
  for (auto& s : spectra)
    for (auto& v : s.ints) v *= 1.37;  // intensities that are not integers
  fs::path plain = tmp / "plain.mzML";
  // The reference is written once, uncompressed and in 64 bits, so that its own rounding does not
  // add to the differences measured below.
  karvost::testing::write_mzml(plain, spectra, {.zlib = false, .mz_64bit = true, .int_64bit = true});
  IndexedMzMLReader twin(plain);

  struct Kind {
    MzmlNumpress kind;
    const char* name;
    // The tolerance for a value is abs + rel times the value.
    double rel, abs;
  };
  struct Zlib {
    // one_term matters only with zlib: it selects one combined term or two separate ones.
    bool zlib, one_term;
    const char* name;
  };
  // At m/z 500, linear may differ by 1e-4 + 1e-8 * 500 = 1.05e-4 and slof by 2e-4 * 500 = 0.1,
  // while pic may differ by the half that rounding to an integer can cost.
  for (Kind k : {Kind{MzmlNumpress::LINEAR, "linear", 1e-8, 1e-4}, Kind{MzmlNumpress::PIC, "pic", 0.0, 0.5},
                 Kind{MzmlNumpress::SLOF, "slof", 2e-4, 0.0}}) {
    for (Zlib z : {Zlib{false, true, "alone"}, Zlib{true, true, "zlib, one term"}, Zlib{true, false, "zlib, two terms"}}) {
      for (bool wide : {true, false}) {
        SCOPED_TRACE(testing::Message() << k.name << ", " << z.name << (wide ? ", 64-bit" : ", 32-bit"));
        fs::path path = tmp / "numpress.mzML";
        karvost::testing::write_mzml(path, spectra,
                                     {.zlib = z.zlib, .mz_64bit = wide, .int_64bit = wide, .mz_numpress = k.kind,
                                      .int_numpress = k.kind, .numpress_zlib_one_term = z.one_term});
        std::string text = karvost::testing::read_file(path);
        // Makes sure that the file really is encoded as asked. Were the options ignored, the
        // reader would be given plain arrays and the comparison would pass without testing
        // anything.
        ASSERT_NE(text.find(std::string("MS-Numpress")), std::string::npos);
        ASSERT_EQ(text.find("zlib compression") != std::string::npos, z.zlib);
        IndexedMzMLReader reader(path);
        ASSERT_EQ(reader.size(), spectra.size());
        for (std::size_t i = 0; i < spectra.size(); ++i) {
          SpectrumRecord got = reader.read(i, true);
          SpectrumRecord want = twin.read(i, true);
          // Pairs of pointers let m/z and intensities share one check without copying the arrays.
          for (auto [g, w] : {std::pair{&got.mzs, &want.mzs}, std::pair{&got.intensities, &want.intensities}}) {
            // The decoded array must have the width declared in the file. For 32 bits the
            // tolerance grows by 1e-7 of the value, to cover rounding to float.
            ASSERT_EQ(g->bits, wide ? 64 : 32);
            ASSERT_EQ(g->size(), w->size()) << i;
            for (std::size_t j = 0; j < w->size(); ++j)
              ASSERT_NEAR((*g)[j], (*w)[j], k.abs + k.rel * std::abs((*w)[j]) + (wide ? 0.0 : 1e-7 * (*w)[j]))
                  << i << " " << j;
          }
        }
      }
    }
  }
}

TEST(MzmlCodec, Base64SkipsWhitespaceAndRejectsForeignCharacters) {
  std::vector<std::uint8_t> out;
  // The same vector is used for both decodes, so the second result, "Hi", also shows that old
  // content is replaced and not appended to.
  ASSERT_TRUE(karvost::vyx::mzml::base64_decode("SGVs\nbG8g d29y bGQ=", out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "Hello world");
  ASSERT_TRUE(karvost::vyx::mzml::base64_decode("SGk", out));  // unpadded tail
  EXPECT_EQ(std::string(out.begin(), out.end()), "Hi");
  // In turn: a foreign character, data after the padding, and two inputs whose last group has a
  // single character, which carries 6 bits and so cannot make a byte.
  for (const char* bad : {"SGVs*G8=", "SGVsbG8=QQ==", "S", "SGVsb"})
    EXPECT_FALSE(karvost::vyx::mzml::base64_decode(bad, out)) << bad;
}
