// The SCIEX WIFF reader over the real .NET host and our stand-in SCIEX
// assemblies (built into <build>/lib/extensions), reading synthetic fixture
// ".wiff" files.
#include <gtest/gtest.h>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/class.h>
#include <mono/metadata/object.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "halvane/dotnet_host.h"
#include "halvane/sciex/sciex_bridge_impl.h"
#include "readers/load_dia_run.h"
#include "readers/mzml_dia_run.h"
#include "readers/sciex_dia_run.h"
#include "support/error_of.h"
#include "support/temp_dir.h"
#include "support/wiff_fixture.h"
#include "vyx/container/vyx_file.h"
#include "vyx/layouts/canonical_spectra_map.h"
#include "vyx/parsers/mzml_parser.h"
#include "vyx/parsers/wiff_parser.h"

namespace fs = std::filesystem;
namespace hv = karvost::halvane;
namespace vs = karvost::vyx::sciex;
namespace vyx = karvost::vyx;
namespace klog = karvost::log;
using karvost::testing::TempDir;
using karvost::testing::error_of;
using karvost::testing::WiffFixture;
using karvost::testing::WiffFixtureSample;

namespace {

// Collects the messages logged at or above a level while it lives.
class LogCapture {
 public:
  // The sink's callback holds a plain `this`, so the object has to stay at one address until the
  // destructor removes the sink; the mutex member already makes it non-copyable.
  explicit LogCapture(klog::Level level = klog::Level::WARNING) {
    id_ = klog::add_sink(std::make_shared<klog::CallbackSink>([this](const klog::Record& r) {
      std::lock_guard lock(m_);
      messages_.push_back(r.message);
    }), level);
  }
  // Runs before `messages_` and `m_` are destroyed, so the sink is unregistered while the members
  // its callback uses still exist.
  ~LogCapture() { klog::remove_sink(id_); }
  std::vector<std::string> messages() {
    std::lock_guard lock(m_);
    return messages_;
  }
  // Counts whole messages equal to `text`, not substrings. It works on the copy from `messages()`
  // and must not take `m_` itself, since that mutex is not recursive.
  std::size_t count(const std::string& text) {
    auto all = messages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
  }

 private:
  int id_ = 0;
  // Guards `messages_`, which the callback fills on whichever thread logs.
  std::mutex m_;
  std::vector<std::string> messages_;
};

// Every test starts from the program's own loader (the bridge over
// <build>/lib/extensions) and leaves the default behind.
class Wiff : public ::testing::Test {
 protected:
  void SetUp() override { hv::install_sciex_bridge(); }
  // An empty loader drops whatever a test put in place. Some tests install loaders that capture
  // their own locals by reference, and those must not be called once the test body has ended.
  void TearDown() override { vs::set_sciex_bridge_loader({}); }
};

// The name is used as given, suffix and case included, so tests can pick names such as "RUN.WIFF"
// to exercise the suffix handling.
fs::path write_run(const TempDir& dir, const std::string& name, const WiffFixture& fixture) {
  fs::path path = dir / name;
  karvost::testing::write_wiff_fixture(path, fixture);
  return path;
}

// Three SWATH windows over four cycles, the second window without an
// isolation width; one scan with unsorted and repeated masses, one without
// peak arrays, and a second sample after the first.
WiffFixture odd_fixture() {
  // Experiment 0 is the MS1 scan and 1 to 3 are the SWATH windows, which makes 4 windows x 4
  // cycles = 16 scans. Spectra are indexed by cycle first, then by experiment.
  WiffFixtureSample a = karvost::testing::make_wiff_sample({.n_swath = 3, .n_cycles = 4});
  a.experiments[2].isolation_width = 0.0;
  // Cycle 1 of window 1, which the parser numbers 1 + 1 x 4 = 5. The mass 200.5 occurs twice with
  // intensities 1 and 3, so merging has to give 4.
  a.spectra[1][1].mzs = std::vector<double>{200.5, 150.25, 200.5, 180.0};
  a.spectra[1][1].ints = std::vector<double>{1.0, 2.0, 3.0, 4.0};
  // Cycle 2 of window 2, scan id 2 + 2 x 4 = 10. The arrays are absent here, which is a different
  // case from arrays of length zero.
  a.spectra[2][2].mzs.reset();
  a.spectra[2][2].ints.reset();
  WiffFixtureSample b = karvost::testing::make_wiff_sample({.n_swath = 1, .n_cycles = 2}, "Sample2");
  return WiffFixture{{a, b}};
}

}  // namespace

// ---------------------------------------------------------------------------
// A run read directly equals its mzML twin; the container refuses it.

TEST_F(Wiff, RunReadDirectlyEqualsItsMzmlTwinAndTheContainerRefusesIt) {
  TempDir dir;
  WiffFixtureSample sample = karvost::testing::make_wiff_sample({.n_swath = 3, .n_cycles = 5, .peaks = 10});
  fs::path wiff = write_run(dir, "sciex.wiff", WiffFixture{{sample}});
  fs::path twin = dir / "twin.mzML";
  // Both files come from the same sample description, so a difference found below comes from
  // writing or reading, not from the data.
  karvost::testing::write_wiff_mzml_twin(twin, sample);

  // Opened directly: the DIA geometry of both agrees.
  auto direct = karvost::readers::load_dia_run(wiff, false);
  ASSERT_EQ(direct->as_run().class_name(), "SciexDIARun");
  karvost::readers::MzMLDIARun twin_direct(twin);
  EXPECT_TRUE(direct->has_ms1());
  EXPECT_EQ(direct->cycle_length(), 4);
  EXPECT_EQ(direct->cycle().shape(), twin_direct.cycle().shape());
  EXPECT_EQ(direct->cycle().flat().to_vector(), twin_direct.cycle().flat().to_vector());
  // The highest frame index counting from zero: 5 cycles of 4 frames give 20 frames, so 19. The
  // last cycle is included here, unlike in the maps.
  EXPECT_EQ(direct->frame_max_index(), 5 * 4 - 1);
  EXPECT_EQ(direct->precursor_cycle_max_index(), 5);
  // The fixture gives times in minutes while runs report seconds, hence the factor of 60.
  EXPECT_FLOAT_EQ(direct->start_rt(), static_cast<float>(sample.spectra[0][0].rt_minutes * 60.0));
  EXPECT_FLOAT_EQ(direct->end_rt(), static_cast<float>(sample.spectra[4][3].rt_minutes * 60.0));
  // Its rts are those of the maps, which leave out the last cycle.
  EXPECT_EQ(direct->rts().size(), 4u * 4u);

  // Window by window and map by map, the canonical maps of both runs hold
  // the same peaks at the same times.
  vyx::SciexRun a(wiff, std::nullopt, "A", 0, std::nullopt, "canonical");
  // Both runs ask for "canonical" instead of the default "auto", because the casts to
  // `CanonicalSpectraMap` further down depend on that layout.
  vyx::MzMLRun b(twin, std::nullopt, "A", 1, std::nullopt, "canonical");
  ASSERT_EQ(a.length(), 4u);
  ASSERT_EQ(b.length(), 4u);
  auto ta = a.window_table();
  auto tb = b.window_table();
  for (const char* column : {"level", "precursor_mz", "precursor_lower_mz", "precursor_upper_mz"}) {
    SCOPED_TRACE(column);
    auto x = ta.numeric(column), y = tb.numeric(column);
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      // A row without a precursor, such as the MS1 window, holds NaN in the precursor columns. NaN
      // compares unequal even to itself, so these cells need a check of their own.
      if (std::isnan(y[i])) {
        EXPECT_TRUE(std::isnan(x[i])) << i;
      } else {
        EXPECT_DOUBLE_EQ(x[i], y[i]) << i;
      }
    }
  }
  for (std::int64_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // The cast gives null for another layout, and the assertion after it stops the test before a
    // null map is used.
    auto ma = std::dynamic_pointer_cast<const vyx::CanonicalSpectraMap>(a[i]);
    auto mb = std::dynamic_pointer_cast<const vyx::CanonicalSpectraMap>(b[i]);
    ASSERT_TRUE(ma && mb);
    // Five cycles were written and the map drops the last one, so four spectra remain in each
    // window.
    EXPECT_EQ(ma->length(), 4u);
    EXPECT_EQ(ma->mzs().to_vector(), mb->mzs().to_vector());
    EXPECT_EQ(ma->ints().to_vector(), mb->ints().to_vector());
    EXPECT_EQ(ma->last_indices().to_vector(), mb->last_indices().to_vector());
    auto ra = ma->rts().to_vector(), rb = mb->rts().to_vector();
    ASSERT_EQ(ra.size(), rb.size());
    // Peaks have to match exactly, but retention times are allowed to differ by a thousandth of a
    // second.
    for (std::size_t k = 0; k < ra.size(); ++k) EXPECT_NEAR(ra[k], rb[k], 1e-3) << k;
  }

  // No analysis path converts a SCIEX run: the container refuses it.
  vyx::VYXExperiment out(dir / "runs.vyx", "w");
  EXPECT_EQ(error_of([&] { out.append(a); }), "Unsupported run type");
}

// ---------------------------------------------------------------------------
// The parser's scans, windows and peaks.

TEST_F(Wiff, ParserNumbersScansByCycleAndMergesRepeatedMasses) {
  TempDir dir;
  WiffFixture fixture = odd_fixture();
  // A reference into `fixture`, which therefore has to outlive the comparisons below.
  const auto& s = fixture.samples[0];
  fs::path path = write_run(dir, "RUN.WIFF", fixture);

  // Must exist before the parser is built, because the message about several samples is logged
  // while the file is being opened. The same capture later counts the merge message.
  LogCapture debug(klog::Level::DEBUG);
  vyx::WiffParser parser(path, false);
  EXPECT_EQ(debug.count("There are multiple samples in `.wiff` file. use 1th sample"), 1u);
  // The printed form keeps the file name as written, while `name()` drops the suffix even in upper
  // case.
  EXPECT_EQ(parser.to_string(), "WiffParser('RUN.WIFF')");
  EXPECT_EQ(parser.name(), "RUN");
  EXPECT_EQ(parser.n_windows(), 4);
  EXPECT_EQ(parser.n_cycles(), 4);
  // 4 windows x 4 cycles. The parser counts the last cycle too, although its maps leave it out.
  EXPECT_EQ(parser.n_spectra(), 16);

  const auto& windows = parser.windows();
  ASSERT_EQ(windows.size(), 4u);
  // The MS1 window carries no precursor, and its collision energy reads as 0 instead of being
  // absent.
  EXPECT_EQ(windows[0].level, 1);
  EXPECT_FALSE(windows[0].precursor);
  EXPECT_EQ(windows[0].nce, 0.0);
  ASSERT_TRUE(windows[1].precursor);
  EXPECT_DOUBLE_EQ(windows[1].precursor->lower_mz, s.experiments[1].center_mz - 12.5);
  EXPECT_DOUBLE_EQ(windows[1].nce, s.experiments[1].collision_energy);
  // Without an isolation width the window is 3 m/z wide.
  ASSERT_TRUE(windows[2].precursor);
  EXPECT_DOUBLE_EQ(windows[2].precursor->lower_mz, s.experiments[2].center_mz - 1.5);
  EXPECT_DOUBLE_EQ(windows[2].precursor->upper_mz, s.experiments[2].center_mz + 1.5);
  // The time of the window's scan in cycle 0, converted from minutes to seconds.
  EXPECT_FLOAT_EQ(windows[3].first_rt, static_cast<float>(s.spectra[0][3].rt_minutes * 60.0));
  EXPECT_EQ(parser.window_table().column_names(),
            (std::vector<std::string>{"name", "level", "nce", "precursor_mz", "precursor_lower_mz",
                                      "precursor_upper_mz", "first_rt"}));

  // Scan id = window + cycle x n_windows.
  struct Case {
    std::int64_t scan_id, window, cycle;
  };
  // Scan 7, for example, splits into window 7 % 4 = 3 and cycle 7 / 4 = 1. The chosen ids avoid 5
  // and 10, the edited scans, whose peak count would differ or whose arrays are absent.
  for (const Case c : {Case{0, 0, 0}, Case{4, 0, 1}, Case{7, 3, 1}, Case{15, 3, 3}}) {
    SCOPED_TRACE(c.scan_id);
    auto sp = parser.get_spectrum(c.scan_id);
    EXPECT_EQ(sp.window_index(), c.window);
    EXPECT_EQ(sp.cycle_index(), c.cycle);
    EXPECT_EQ(sp.scan_id(), c.scan_id);
    EXPECT_EQ(sp.rt(), static_cast<float>(s.spectra[c.cycle][c.window].rt_minutes * 60.0));
    EXPECT_EQ(sp.mzs().size(), s.spectra[c.cycle][c.window].mzs->size());
  }
  // Valid ids run from 0 to 15, so 16 is the first one out of range.
  EXPECT_THROW(parser.get_spectrum(16), karvost::IndexError);

  // Unsorted masses are sorted and equal ones merged, each intensity
  // following its own mass.
  auto merged = parser.get_spectrum(1 + 1 * 4);
  // By mass the pairs are 150.25/2, 180/4, 200.5/1 and 200.5/3, and the last two add up to 4.
  // These masses are exact in single precision, which allows a plain comparison.
  EXPECT_EQ(merged.mzs().to_vector(), (std::vector<float>{150.25f, 180.0f, 200.5f}));
  EXPECT_EQ(merged.ints().to_vector(), (std::vector<float>{2.0f, 4.0f, 4.0f}));
  EXPECT_EQ(merged.scan_mz_range(), (std::pair<double, double>(150.25, 200.5)));
  // Checked before the map of window 1 is requested, since that map covers scan 5 as well and
  // could add to the count.
  EXPECT_EQ(debug.count("Duplicated m/z values detected: 4 -> 3 at scan_id=5"), 1u);

  // Absent arrays give a spectrum without peaks.
  auto empty = parser.get_spectrum(2 + 2 * 4);
  EXPECT_EQ(empty.mzs().size(), 0u);
  EXPECT_FALSE(empty.scan_mz_range());

  // A map leaves out the last cycle; its scan ids step by n_windows.
  auto map = parser.get_spectra_map(1);
  // Window 1 owns scans 1, 5, 9 and 13; the last belongs to the dropped cycle, which leaves three.
  EXPECT_EQ(map.length(), 3u);
  EXPECT_EQ(map.scan_ids()->to_vector(), (std::vector<std::int32_t>{1, 5, 9}));
  EXPECT_THROW(parser.get_spectra_map(4), karvost::IndexError);
}

// `SciexRun` sits on top of the parser and shows less of its table, yet its list of retention
// times still covers the scans of the last cycle that its maps omit.
TEST_F(Wiff, RunCutsTheTableAndSortsEveryRetentionTime) {
  TempDir dir;
  WiffFixture fixture = odd_fixture();
  fs::path path = write_run(dir, "RUN.WIFF", fixture);
  vyx::SciexRun run(path);
  EXPECT_EQ(run.name(), "RUN");
  EXPECT_EQ(run.length(), 4u);
  EXPECT_TRUE(run.attrs().empty());
  // The parser's table also has "name" and "first_rt"; the run leaves these two out.
  EXPECT_EQ(run.window_table().column_names(),
            (std::vector<std::string>{"level", "nce", "precursor_mz", "precursor_lower_mz", "precursor_upper_mz"}));
  auto rts = run.rts().to_vector();
  // 4 windows x 4 cycles, the last cycle included, whereas the map taken below has only 3 spectra.
  EXPECT_EQ(rts.size(), 16u);
  EXPECT_TRUE(std::is_sorted(rts.begin(), rts.end()));
  EXPECT_EQ(run.to_string(), "SciexRun(name='RUN', condition=None, replicate=None, n_spectra_maps=4, mode='auto')");
  auto map = run[1];
  EXPECT_EQ(map->length(), 3u);
}

// ---------------------------------------------------------------------------
// .NET arrays of every element type.

namespace {

// Copies the raw bytes of `values` into a new .NET array. `T` must have the size and
// representation of the elements of `klass`, because nothing is converted on the way. The runtime
// has to be started before the call.
template <typename T>
hv::NetObject make_array(MonoClass* klass, const std::vector<T>& values) {
  // A thread has to be attached to the runtime before it may allocate managed objects.
  hv::DotNetHost::instance().attach_current_thread();
  MonoArray* array = mono_array_new(mono_domain_get(), klass, values.size());
  // An empty array has no element 0 to take the address of, so the copy is skipped.
  if (!values.empty()) std::memcpy(mono_array_addr_with_size(array, sizeof(T), 0), values.data(), values.size() * sizeof(T));
  return hv::NetObject(reinterpret_cast<MonoObject*>(array));
}

// The expected result of loading. The test values survive the conversion to double exactly,
// including the 64-bit ones, which are powers of two or small numbers.
template <typename T>
std::vector<double> widened(const std::vector<T>& values) {
  return std::vector<double>(values.begin(), values.end());
}

}  // namespace

TEST(WiffArrays, LoadDotnetArrayWidensEveryNumericElementType) {
  // `make_array` allocates inside the runtime, so the host has to be running first.
  hv::DotNetHost::instance().start();
  struct Case {
    const char* name;
    // A function, so that the array is allocated only when its case runs and is wrapped straight
    // away.
    std::function<hv::NetObject()> make;
    vs::NetElementType type;
    std::vector<double> expected;
  };
  // 1e300 does not fit in single precision, so a detour through float would show.
  const std::vector<double> doubles{1.5, -2.25, 1e300, 0.0};
  const std::vector<float> floats{1.5f, -3.25f, 3.0e38f};
  const std::vector<std::int8_t> i8{-128, 0, 127};
  // 200 and 255 would come out as -56 and -1 if the bytes were read as signed.
  const std::vector<std::uint8_t> u8{0, 200, 255};
  const std::vector<std::int16_t> i16{-32768, 7, 32767};
  const std::vector<std::uint16_t> u16{0, 65535};
  const std::vector<std::int32_t> i32{-7, 2147483647};
  // Read as signed, the first value would be -1.
  const std::vector<std::uint32_t> u32{4294967295u, 1u};
  // -2^40 does not fit in 32 bits, so a truncated read would show.
  const std::vector<std::int64_t> i64{-(std::int64_t{1} << 40), 5};
  // 2^63 is one above the largest signed 64-bit value and would turn negative if read as signed; a
  // double holds it exactly.
  const std::vector<std::uint64_t> u64{std::uint64_t{1} << 63, 3};
  // The lambdas capture the vectors above by reference, so those have to outlive this list. The
  // empty case shows that the element type is known without any element.
  const std::vector<Case> cases = {
      {"double", [&] { return make_array(mono_get_double_class(), doubles); }, vs::NetElementType::Double, doubles},
      {"empty double", [&] { return make_array(mono_get_double_class(), std::vector<double>{}); },
       vs::NetElementType::Double, {}},
      {"float", [&] { return make_array(mono_get_single_class(), floats); }, vs::NetElementType::Single, widened(floats)},
      {"sbyte", [&] { return make_array(mono_get_sbyte_class(), i8); }, vs::NetElementType::SByte, widened(i8)},
      {"byte", [&] { return make_array(mono_get_byte_class(), u8); }, vs::NetElementType::Byte, widened(u8)},
      {"int16", [&] { return make_array(mono_get_int16_class(), i16); }, vs::NetElementType::Int16, widened(i16)},
      {"uint16", [&] { return make_array(mono_get_uint16_class(), u16); }, vs::NetElementType::UInt16, widened(u16)},
      {"int32", [&] { return make_array(mono_get_int32_class(), i32); }, vs::NetElementType::Int32, widened(i32)},
      {"uint32", [&] { return make_array(mono_get_uint32_class(), u32); }, vs::NetElementType::UInt32, widened(u32)},
      {"int64", [&] { return make_array(mono_get_int64_class(), i64); }, vs::NetElementType::Int64, widened(i64)},
      {"uint64", [&] { return make_array(mono_get_uint64_class(), u64); }, vs::NetElementType::UInt64, widened(u64)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hv::sciex::HostNetArray array(c.make());
    EXPECT_EQ(array.element_type(), c.type);
    EXPECT_EQ(array.element_type_name(), vs::net_element_type_name(c.type));
    EXPECT_EQ(array.length(), c.expected.size());
    EXPECT_EQ(vyx::load_dotnet_array(&array), c.expected);
  }
  // A null array counts as one without values and is not an error.
  EXPECT_TRUE(vyx::load_dotnet_array(nullptr).empty());

  // Arrays that hold no numbers are refused instead of being read as doubles.
  hv::sciex::HostNetArray flags(make_array(mono_get_boolean_class(), std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(error_of([&] { vyx::load_dotnet_array(&flags); }),
            "Cannot load a .NET array of System.Boolean as numbers");
  // The elements stay null references. The refusal rests on the element type alone, so their
  // content does not matter.
  MonoArray* texts = mono_array_new(mono_domain_get(), mono_get_string_class(), 2);
  hv::sciex::HostNetArray strings{hv::NetObject(reinterpret_cast<MonoObject*>(texts))};
  EXPECT_EQ(strings.element_type(), vs::NetElementType::Other);
  EXPECT_THROW(vyx::load_dotnet_array(&strings), karvost::TypeError);
}

// ---------------------------------------------------------------------------
// Errors.

TEST_F(Wiff, BadFilesAndArgumentsFailWithTheirMessages) {
  TempDir dir;
  fs::path good = write_run(dir, "good.wiff", odd_fixture());
  fs::path text = dir / "notes.wiff";
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // reader opens the file.
  std::ofstream(text) << "hello\n";
  fs::path absent = dir / "absent.wiff";
  struct Case {
    const char* name;
    std::function<void()> open;
    std::string message;  // the whole message, or a part of it when `part`
    bool part = false;
  };
  // The cases run only in the loop below. The file of "other suffix" is never written, so its
  // suffix is reported although it does not exist. Sample index 2 is the first invalid one, since
  // the fixture holds samples 0 and 1.
  const std::vector<Case> cases = {
      {"centroid by default", [&] { karvost::readers::load_dia_run(good); },
       "Centroid mode is not supported for `.wiff` files yet."},
      {"missing file", [&] { karvost::readers::load_dia_run(absent, false); }, absent.string(), true},
      {"not a fixture", [&] { vyx::SciexRun r(text); }, "Not a WIFF fixture file: " + text.string()},
      {"other suffix", [&] { vyx::SciexRun r(dir / "run.raw"); }, "unsupported file format: .raw"},
      {"mode", [&] { vyx::SciexRun r(good, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "dense"); },
       "mode must be one of 'canonical', 'flat', 'sparse', or 'auto', not dense"},
      {"sample index", [&] { vyx::WiffParser p(good, false, 2); }, "No sample with this index", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = error_of(c.open);
    if (c.part) {
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
  // Errors of the .NET side keep their .NET type.
  try {
    // `error_of` yields only the text, so the exception's type is checked by catching it here. Any
    // other type escapes the handler and fails the test.
    vyx::SciexRun r(absent);
    ADD_FAILURE() << "no error";
  } catch (const hv::DotNetError& e) {
    EXPECT_TRUE(e.is_a("System.IO.FileNotFoundException")) << e.type_name();
  }
}

namespace {

// A bridge whose runtime has some major version; nothing else is called.
class VersionBridge final : public vs::SciexBridge {
 public:
  // The number decides whether the reader accepts the bridge at all: 8 is refused below, while the
  // bridge reporting 4 in the provider test is accepted.
  explicit VersionBridge(int major) : major_(major) {}
  int runtime_major_version() const override { return major_; }
  // No text means that loading succeeded, so the version is the only thing that can disable the
  // reader.
  std::optional<std::string> load_assemblies() const override { return std::nullopt; }
  std::unique_ptr<vs::AnalystWiffDataProvider> create_data_provider() const override { return nullptr; }
  std::unique_ptr<vs::Batch> create_batch(const std::string&, const vs::AnalystWiffDataProvider&) const override {
    return nullptr;
  }
  double get_isolation_window(const vs::ExperimentDetails&) const override { return 0.0; }
  double get_center_mz(const vs::ExperimentDetails&) const override { return 0.0; }

 private:
  int major_;
};

}  // namespace

TEST_F(Wiff, DisabledReaderWarnsOnceAndLeavesMzmlWorking) {
  TempDir dir;
  fs::path wiff = write_run(dir, "run.wiff", odd_fixture());
  fs::path mzml = dir / "twin.mzML";
  // The second sample has one MS1 experiment and one SWATH window, so its twin opens as a run of 2
  // windows.
  karvost::testing::write_wiff_mzml_twin(mzml, odd_fixture().samples[1]);
  // An existing but empty directory, so the search for the first assembly fails and the warning
  // can name this path.
  fs::path empty = dir / "no_assemblies";
  fs::create_directories(empty);
  hv::DotNetHost::instance().start();  // its own start-up warning comes first

  struct Case {
    const char* name;
    vs::SciexBridgeLoader loader;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"no bridge", [] { return std::shared_ptr<const vs::SciexBridge>(); },
       "halvane is not installed; Sciex WIFF parsing is disabled."},
      {"runtime 8", [] { return std::make_shared<const VersionBridge>(8); },
       "halvane with .NET Framework 4.x is required; Sciex WIFF parsing is disabled."},
      {"missing assemblies", [&] { return hv::sciex::make_sciex_bridge(empty); },
       "halvane could not load the SCIEX assemblies (Clearcore2.Data.AnalystDataProvider.dll not found in " +
           empty.string() + "); Sciex WIFF parsing is disabled."},
  };
  // Setting a new loader makes the reader decide again, which is why the cases can follow each
  // other in one process and each produces its own warning.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case and before the loader changes, so it holds this case's warnings
    // only.
    LogCapture warnings;
    vs::set_sciex_bridge_loader(c.loader);
    EXPECT_FALSE(vyx::sciex_wiff_enabled());
    EXPECT_FALSE(vyx::sciex_wiff_enabled());
    // Opening fails with the same text in all three cases; only the logged warning tells the
    // reason.
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(error_of([&] { karvost::readers::load_dia_run(wiff, false); }),
                "halvane with .NET Framework 4.x is required to parse Sciex WIFF files");
    // Two queries and two failed opens leave exactly one message. Comparing the whole list also
    // catches an unexpected second warning.
    EXPECT_EQ(warnings.messages(), std::vector<std::string>{c.warning});
    // Other readers keep working in the same process.
    auto run = karvost::readers::load_dia_run(mzml);
    EXPECT_EQ(run->as_run().length(), 2u);
  }

  // Once the assemblies are found the reader is enabled again.
  hv::install_sciex_bridge();
  EXPECT_TRUE(vyx::sciex_wiff_enabled());
  // The first sample is read: MS1 and three windows.
  EXPECT_EQ(karvost::readers::load_dia_run(wiff, false)->as_run().length(), 4u);
}

// ---------------------------------------------------------------------------
// The data provider is closed once: by the run's end, and by a failed open.

namespace {

// Kept outside the provider, because the counts are read after the providers are gone.
struct ProviderLog {
  int created = 0;
  int closed = 0;
};

// Only explicit calls of `close()` are counted. The destructor adds nothing, so a provider that is
// destroyed without being closed leaves `closed` behind `created`.
class CountingProvider final : public vs::AnalystWiffDataProvider {
 public:
  explicit CountingProvider(ProviderLog& log) : log_(log) { ++log_.created; }
  void close() override { ++log_.closed; }

 private:
  ProviderLog& log_;
};

// One MS1 experiment of two cycles; batches of paths ending in "bad.wiff"
// fail to open, as a damaged file does.
class OneExperimentBridge final : public vs::SciexBridge {
 public:
  explicit OneExperimentBridge(ProviderLog& log) : log_(log) {}
  int runtime_major_version() const override { return 4; }
  std::optional<std::string> load_assemblies() const override { return std::nullopt; }
  // A new provider for each call, so `created` equals the number of opens that got this far.
  std::unique_ptr<vs::AnalystWiffDataProvider> create_data_provider() const override {
    return std::make_unique<CountingProvider>(log_);
  }
  // The provider is passed in, so it already exists when the batch fails; the failed open is then
  // responsible for closing it.
  std::unique_ptr<vs::Batch> create_batch(const std::string& path, const vs::AnalystWiffDataProvider&) const override {
    if (path.ends_with("bad.wiff")) throw karvost::ValueError("damaged batch");
    return std::make_unique<OneBatch>();
  }
  double get_isolation_window(const vs::ExperimentDetails&) const override { return 0.0; }
  double get_center_mz(const vs::ExperimentDetails&) const override { return 0.0; }

 private:
  // The reader walks from batch to sample, mass spectrometer sample, experiment and details. These
  // small types answer with fixed values at each step and ignore the index they are given, apart
  // from the cycle of the retention time.
  struct Details final : vs::ExperimentDetails {
    std::string name() const override { return "TOF MS"; }
    std::int64_t number_of_scans() const override { return 2; }
  };
  struct Experiment final : vs::MSExperiment {
    Details d;
    const vs::ExperimentDetails& details() const override { return d; }
    vs::MassSpectrumInfo get_mass_spectrum_info(std::int64_t) const override { return {1, 0.0, 0.0}; }
    // In minutes: cycles 0 and 1 give 1 and 2, which the run reports as 60 and 120 seconds.
    double get_rt_from_experiment_cycle(std::int64_t cycle) const override { return 1.0 + cycle; }
    // No peaks are provided, so tests on this bridge may ask for times but not for spectra.
    std::unique_ptr<vs::MassSpectrum> get_mass_spectrum(std::int64_t) const override { return nullptr; }
  };
  struct MSSample final : vs::MassSpectrometerSample {
    std::int64_t experiment_count() const override { return 1; }
    std::unique_ptr<vs::MSExperiment> get_ms_experiment(std::int64_t) const override {
      return std::make_unique<Experiment>();
    }
  };
  struct OneSample final : vs::Sample {
    std::unique_ptr<vs::MassSpectrometerSample> mass_spectrometer_sample() const override {
      return std::make_unique<MSSample>();
    }
  };
  struct OneBatch final : vs::Batch {
    std::vector<std::string> get_sample_names() const override { return {"only"}; }
    std::unique_ptr<vs::Sample> get_sample(std::int64_t) const override { return std::make_unique<OneSample>(); }
  };
  ProviderLog& log_;
};

}  // namespace

TEST_F(Wiff, DataProviderIsClosedOnceWhenTheRunEndsOrTheOpenFails) {
  ProviderLog log;
  vs::set_sciex_bridge_loader([&] { return std::make_shared<const OneExperimentBridge>(log); });
  {
    // No such file is needed, because this bridge looks only at the end of the path.
    vyx::SciexRun run("/data/good.wiff");
    EXPECT_EQ(run.rts().to_vector(), (std::vector<float>{60.0f, 120.0f}));
    EXPECT_EQ(log.closed, 0);
  }
  EXPECT_EQ(log.created, 1);
  // Leaving the block destroyed the run, and that closed its provider.
  EXPECT_EQ(log.closed, 1);
  {
    vyx::WiffParser parser("/data/good.wiff", false);
    parser.close();
    parser.close();
  }
  // Two explicit closes and the parser's destructor add just one to the count.
  EXPECT_EQ(log.closed, 2);
  EXPECT_EQ(error_of([] { vyx::SciexRun run("/data/bad.wiff"); }), "damaged batch");
  // The mode is refused after the provider was created, so this path has to close it as well.
  EXPECT_EQ(error_of([] { vyx::SciexRun run("/data/good.wiff", std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt, "dense"); }),
            "mode must be one of 'canonical', 'flat', 'sparse', or 'auto', not dense");
  // One run, one parser and two failed opens make four providers, each closed once.
  EXPECT_EQ(log.created, 4);
  EXPECT_EQ(log.closed, 4);
}
