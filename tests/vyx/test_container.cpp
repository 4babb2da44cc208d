// The container file: dataset codec, run layouts, opening rules, bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "vyx/layouts/sparse_spectra_map.h"
#include "vyx/container/dataset_codec.h"
#include "vyx/container/vyx_file.h"
#include "vyx/test_container_fixtures.h"

namespace karvost::vyx {
namespace {

using karvost::testing::canonical_map;
using karvost::testing::flat_map;
using karvost::testing::MapSpec;
using karvost::testing::RawTestRun;
using karvost::testing::TempDir;
using karvost::testing::TimsTestRun;
using karvost::testing::window;
namespace fs = std::filesystem;

// The message of the exception `fn` throws as E (fails the test otherwise).
template <typename E, typename Fn>
std::string error_of(Fn&& fn) {
  // The handler for E has to come first, because a std::exception handler would also catch the
  // types derived from it. On a wrong type or no throw the failure is recorded without stopping
  // the test, and the empty string returned then tends to fail the caller's message checks too.
  // Something thrown that is neither E nor a std::exception passes through.
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no exception";
  return {};
}

// Binary mode keeps the bytes as stored, so two calls can be compared to show that a file was left
// alone. A file that can't be opened gives an empty string, the same as an empty file.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The range is half open: a pointer one past the last mapped byte counts as outside, and so does
// any pointer when the map is null. Tests use this to tell views of the file from copies.
bool inside(const MemoryMapPtr& map, const void* p) {
  auto* b = static_cast<const std::uint8_t*>(p);
  return map && b >= map->data() && b < map->data() + map->size();
}

// Peak k of spectrum i gets m/z 200 + 10k + i, so spectrum 1 with three peaks holds 201, 211 and
// 221. The values ascend within a spectrum and differ between neighbouring ones, so a mix-up of
// spectra shows in a comparison. With peaks = 0 the spectra exist but are empty.
MapSpec ms2(std::string name, double lo, double hi, std::vector<float> rts, std::size_t peaks = 3) {
  MapSpec s;
  s.name = std::move(name);
  s.precursor = window(lo, hi);
  s.rts = std::move(rts);
  for (std::size_t i = 0; i < s.rts.size(); ++i) {
    std::vector<float> mz;
    for (std::size_t k = 0; k < peaks; ++k) mz.push_back(200.0f + 10.0f * static_cast<float>(k) + static_cast<float>(i));
    s.mzs.push_back(mz);
  }
  return s;
}

// Built through ms2 for the same peak pattern; the 0 to 0 window passed there is a placeholder
// that the reset throws away, leaving a spec without a precursor at level 1.
MapSpec ms1(std::string name, std::vector<float> rts, std::size_t peaks = 4) {
  auto s = ms2(std::move(name), 0, 0, std::move(rts), peaks);
  s.precursor.reset();
  s.level = 1;
  return s;
}

// Writes one ".raw" run and closes the file.
void write_raw(const fs::path& file, std::vector<SpectraMapPtr> maps, std::string run = "run",
               RunAttrs attrs = RunAttrs::object()) {
  VYXExperiment out(file, "w");
  out.append(RawTestRun(std::move(run), std::move(maps), "A", 0, std::move(attrs)));
}

// ---------------------------------------------------------------------------
// Dataset codec

class CodecFile : public ::testing::Test {
 protected:
  // A scratch file with one group "g"; `fill` writes into it.
  template <typename Fn>
  MemoryMapPtr make(Fn&& fill) {
    // The group handle is released before the file is closed, since an open object can keep an
    // HDF5 file open past its close. Mapping comes last, once the writer has let go of the file,
    // so that the map covers the finished bytes. The group handle given to `fill` is borrowed and
    // must not be kept.
    auto f = h5::create_file(path_.string(), CONTAINER_ALIGNMENT);
    auto g = h5::create_group(f, "g");
    fill(static_cast<hid_t>(g));
    g.reset();
    f.close();
    return MemoryMap::open(path_.string());
  }
  h5::Handle open_group() {
    // The file handle is kept in the fixture so that it outlives this call, while the caller works
    // with the group and its datasets. Call it after make, which creates the file.
    file_ = h5::open_file(path_.string(), false, false);
    return h5::open_group(file_, "g");
  }
  // The order of these members matters: path_ is initialised from dir_, and because members are
  // destroyed in reverse, file_ lets go of the file before dir_ is destroyed.
  TempDir dir_;
  fs::path path_ = dir_ / "codec.h5";
  h5::Handle file_;
  ReadContext where_{"run", "/g/blob"};
};

// A record without peaks still takes 8 bytes, its two counts of 4 bytes each, so the second record
// starts at 8. With two peaks it adds 8 + 2 * 2 * 4 = 24 bytes, and the reader must be done after
// exactly two records.
TEST_F(CodecFile, SpectrumRecordsWithAndWithoutPeaks) {
  std::vector<std::uint8_t> blob;
  append_spectrum_record(blob, {}, {});
  EXPECT_EQ(blob.size(), 8u);
  std::vector<float> mz = {100.5f, 200.25f}, in = {7.0f, 9.0f};
  append_spectrum_record(blob, mz, in);
  auto map = make([&](hid_t g) { h5::create_dataset<std::uint8_t>(g, "blob", blob); });
  auto g = open_group();
  auto reader = parse_dataset(map, h5::open_dataset(g, "blob"), spectrum_record_fields(), 2, 0, where_);
  auto first = reader.next();
  EXPECT_TRUE(std::get<SharedArray<float>>(first[0]).empty());
  EXPECT_TRUE(std::get<SharedArray<float>>(first[1]).empty());
  EXPECT_EQ(reader.position(), 8u);
  auto second = reader.next();
  EXPECT_EQ(std::get<SharedArray<float>>(second[0]).to_vector(), mz);
  EXPECT_EQ(std::get<SharedArray<float>>(second[1]).to_vector(), in);
  EXPECT_TRUE(inside(map, std::get<SharedArray<float>>(second[0]).data()));  // a view, not a copy
  EXPECT_TRUE(reader.done());
}

// Floats and counts fill whole groups of 4 bytes, but the three uint16 values of p1 take 6, so its
// record ends two bytes past a multiple of 4. No padding is added between records, which is why p2
// starts there and has to be readable from such an offset.
TEST_F(CodecFile, PatchRecordAfterAnOddCountStartsTwoBytesOffAndReadsBack) {
  // First patch: rt_indptr 2 entries + mz_indices 1 entry = 3 uint16 values.
  SparseSpectraPatch p1(SharedArray<float>({100.0f}), SharedArray<std::uint16_t>({0, 1}),
                        SharedArray<std::uint16_t>({0}), SharedArray<float>({5.0f}));
  SparseSpectraPatch p2(SharedArray<float>({200.0f, 201.0f}), SharedArray<std::uint16_t>({0, 1, 2}),
                        SharedArray<std::uint16_t>({0, 1}), SharedArray<float>({1.0f, 2.0f}));
  std::vector<std::uint8_t> blob;
  append_patch_record(blob, p1);
  std::size_t second_start = blob.size();
  append_patch_record(blob, p2);
  EXPECT_EQ(second_start % 4, 2u);
  auto map = make([&](hid_t g) { h5::create_dataset<std::uint8_t>(g, "blob", blob); });
  auto g = open_group();
  auto reader = parse_dataset(map, h5::open_dataset(g, "blob"), patch_record_fields(), 2, 0, where_);
  reader.next();
  EXPECT_EQ(reader.position(), second_start);
  auto r = reader.next();
  // The stored field order is not the constructor's: both float fields come first in the record,
  // then the two uint16 fields. Hence the indices 0, 2, 3, 1 here; passing them in record order
  // would not match the parameter types.
  SparseSpectraPatch back(std::get<SharedArray<float>>(r[0]), std::get<SharedArray<std::uint16_t>>(r[2]),
                          std::get<SharedArray<std::uint16_t>>(r[3]), std::get<SharedArray<float>>(r[1]));
  EXPECT_TRUE(back.equal(p2));
}

TEST_F(CodecFile, RecordCountsPastTheBlobAreRefused) {
  std::vector<std::uint8_t> blob;
  std::vector<float> mz = {1.0f, 2.0f};
  // Two peaks make a record of 8 + 2 * 2 * 4 = 24 bytes. That leaves far too little room for the
  // 255 values claimed below, and it is also the start offset given to reader2, which therefore
  // begins at the very end of the blob.
  append_spectrum_record(blob, mz, mz);
  blob[0] = 0xff;  // the first count now claims 255 values
  auto map = make([&](hid_t g) { h5::create_dataset<std::uint8_t>(g, "blob", blob); });
  auto g = open_group();
  auto reader = parse_dataset(map, h5::open_dataset(g, "blob"), spectrum_record_fields(), 1, 0, where_);
  // The parse call above succeeds although the count is already wrong: counts are checked as a
  // record is read, and the message carries the run and dataset from where_.
  auto msg = error_of<ContainerFormatError>([&] { reader.next(); });
  EXPECT_NE(msg.find("run 'run'"), std::string::npos) << msg;
  EXPECT_NE(msg.find("/g/blob"), std::string::npos) << msg;
  EXPECT_NE(msg.find("past the end of the blob"), std::string::npos) << msg;
  // More records than the blob holds fail the same way, and never read on.
  auto reader2 = parse_dataset(map, h5::open_dataset(g, "blob"), spectrum_record_fields(), 3, 24, where_);
  EXPECT_THROW(reader2.next(), ContainerFormatError);
}

// The same dataset is taken two ways. With a map the array points into the mapped file; with a
// null map the values are read into memory of their own. Shape and values must agree, so callers
// needn't care which one they got.
TEST_F(CodecFile, ArrayFromDatasetViewsOrReads) {
  std::vector<float> values = {1, 2, 3, 4, 5, 6};
  auto map = make([&](hid_t g) { h5::create_dataset<float>(g, "a", values, {3, 2}); });
  auto g = open_group();
  auto view = array_from_dataset<float>(map, h5::open_dataset(g, "a"), where_);
  // The shape is row major: of the values 1 to 6 in three rows of two, (0, 1) is the second value
  // stored, 2.
  ASSERT_EQ(view.shape(), (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(view(0, 0), 1.0f);
  EXPECT_EQ(view(0, 1), 2.0f);
  EXPECT_TRUE(inside(map, view.data()));
  auto read = array_from_dataset<float>(nullptr, h5::open_dataset(g, "a"), where_);
  EXPECT_EQ(read.shape(), view.shape());
  EXPECT_EQ(read.flat().to_vector(), values);
  EXPECT_FALSE(inside(map, read.data()));
  // The element type is part of the contract, with or without a map.
  EXPECT_THROW(array_from_dataset<double>(map, h5::open_dataset(g, "a"), where_), ContainerFormatError);
  EXPECT_THROW(array_from_dataset<double>(nullptr, h5::open_dataset(g, "a"), where_), ContainerFormatError);
}

TEST_F(CodecFile, ViewsOutsideTheMapOrMisalignedAreRefused) {
  auto map = make([&](hid_t g) { h5::create_dataset<std::uint8_t>(g, "x", std::vector<std::uint8_t>(64)); });
  // The arguments after the map are a count and a byte offset. Four floats need 16 bytes where 8
  // remain; one float at offset 2 is misaligned; and 2^62 floats take 2^64 bytes, a product that
  // wraps to 0 in 64 bits and would slip through a bounds check that simply multiplies.
  EXPECT_THROW(array_from_buffer<float>(map, 4, map->size() - 8, {}, where_), ContainerFormatError);
  EXPECT_THROW(array_from_buffer<float>(map, 1, 2, {}, where_), ContainerFormatError);
  EXPECT_THROW(array_from_buffer<float>(map, std::size_t(1) << 62, 0, {}, where_), ContainerFormatError);
  EXPECT_NO_THROW(array_from_buffer<float>(map, 2, 0, {}, where_));
}

TEST_F(CodecFile, MetaAndOptionalDatasets) {
  make([&](hid_t g) {
    h5::write_attribute(g, "level", std::int64_t{2});
    // A mobility alone does not make a precursor: without precursor_mz the loaded meta has none,
    // rather than one with a gap in it.
    h5::write_attribute(g, "precursor_mobility", 0.9f);  // without precursor_mz
    h5::create_dataset<float>(g, "tics", std::vector<float>(9, 1.0f));
  });
  auto g = open_group();
  auto meta = load_meta(g, "g", where_);
  EXPECT_EQ(meta.level, 2);
  EXPECT_FALSE(meta.precursor.has_value());
  auto msg = error_of<ValueError>([&] { load_optional_parameters(g, 10, where_); });
  // Finding the text at position 0 is a starts-with test; the message may go on with the two
  // counts and where they were found.
  EXPECT_EQ(msg.rfind("n_spectra must match the number of tics", 0), 0u) << msg;
  EXPECT_NE(msg.find("9 != 10"), std::string::npos) << msg;
  EXPECT_TRUE(load_optional_parameters(g, 9, where_).tics.has_value());
}

// An MS1 row has no precursor, so its precursor columns and nce hold NaN instead of being left
// out, which gives all runs the same columns. The names are compared in order. With false as
// second argument there are no scan_index and precursor_index columns, which the table of a ".d"
// run does have.
TEST(ContainerCodec, WindowTableOfOneMs1Map) {
  WindowRow row;
  row.scan_type = "ms1";
  row.level = 1;
  row.first_rt = 1.5f;
  auto t = process_window_table({row}, false);
  EXPECT_EQ(t.column_names(), (std::vector<std::string>{"scan_type", "level", "nce", "precursor_mz",
                                                        "precursor_lower_mz", "precursor_upper_mz",
                                                        "precursor_mobility", "first_rt", "upper_mz",
                                                        "lower_mz"}));
  EXPECT_EQ(t.column_as<std::int64_t>("level"), std::vector<std::int64_t>{1});
  for (const char* c : {"precursor_mz", "precursor_lower_mz", "precursor_upper_mz", "precursor_mobility"})
    EXPECT_TRUE(std::isnan(t.column_as<float>(c)[0])) << c;
  EXPECT_TRUE(std::isnan(t.column_as<double>("nce")[0]));
  EXPECT_EQ(t.label_name(), "window_index");
}

// ---------------------------------------------------------------------------
// ".raw" layout

TEST(ContainerRaw, EveryEncodingReadsBackEqual) {
  // One run holds a canonical, a flat and a sparse map, with different optional data: the first
  // has scan ids and tics, the second scan ids, the third neither. The maps stay in memory so that
  // what is read back can be compared with what was written.
  TempDir dir;
  auto file = dir / "converted.vyx";
  auto a = ms1("ms1 scans", {1.0f, 2.0f, 3.0f});
  a.scan_ids = std::vector<std::int32_t>{1, 4, 7};
  a.tics = std::vector<float>{10.0f, 20.0f, 30.0f};
  auto b = ms2("flat window", 400, 425, {1.1f, 2.1f, 3.1f});
  b.scan_ids = std::vector<std::int32_t>{2, 5, 8};
  auto c = ms2("sparse window", 425, 450, {1.2f, 2.2f});
  auto flat_c = std::static_pointer_cast<const SpectraMap>(flat_map(c));
  // The sparse map itself is the reference for the comparison below, so the test covers storing
  // and loading it, not whether the conversion from the flat map keeps all values.
  auto sparse = std::make_shared<SparseSpectraMap>(SparseSpectraMap::from_spectra_map(*flat_c));
  std::vector<SpectraMapPtr> maps = {canonical_map(a), flat_map(b), sparse};
  RunAttrs attrs = {{"instrument_model", "Orbitrap Exploris 480"}, {"ms1_resolution", 60000.0},
                    {"ms2_resolution", std::nan("")}};
  write_raw(file, maps, "sample.01", attrs);

  VYXExperiment in(file);
  ASSERT_EQ(in.length(), 1u);
  auto run = in[0];
  EXPECT_EQ(run->name(), "sample.01");
  EXPECT_EQ(run->condition(), "A");
  EXPECT_EQ(run->replicate(), 0);
  EXPECT_EQ(run->file_format(), ".raw");
  EXPECT_EQ(run->attrs()["instrument_model"], "Orbitrap Exploris 480");
  EXPECT_EQ(run->attrs()["ms1_resolution"].get<double>(), 60000.0);
  // NaN is unequal to itself, so this attribute can't be compared with == like the others.
  EXPECT_TRUE(std::isnan(run->attrs()["ms2_resolution"].get<double>()));
  // These names are in append order. Sorted by name, "flat window" would come first, so a reader
  // that listed the groups alphabetically would fail here.
  EXPECT_EQ(run->map_names(), (std::vector<std::string>{"ms1 scans", "flat window", "sparse window"}));
  ASSERT_EQ(run->length(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    auto back = (*run)[static_cast<std::int64_t>(i)];
    // Checking the class as well shows that a map comes back in the encoding it was stored in, not
    // converted to another one with equal content.
    EXPECT_EQ(back->class_name(), maps[i]->class_name());
    EXPECT_TRUE(back->equal(*maps[i])) << i;
    EXPECT_EQ(back->name(), maps[i]->name());
    EXPECT_TRUE(back->precursor() == maps[i]->precursor());
  }
  auto canon = std::dynamic_pointer_cast<const CanonicalSpectraMap>((*run)[0]);
  ASSERT_TRUE(canon);
  // The peak arrays point into the mapped file, so loading a canonical map does not copy them.
  EXPECT_TRUE(inside(in.memory_map(), canon->mzs().data()));
  EXPECT_TRUE(inside(in.memory_map(), canon->last_indices().data()));
  EXPECT_EQ(canon->scan_ids()->to_vector(), *a.scan_ids);
  EXPECT_EQ(canon->tics()->to_vector(), *a.tics);
  // A flat map stored without tics gives spectra without tic; with scan ids
  // every spectrum carries its own.
  auto flat = std::dynamic_pointer_cast<const SpectraMap>((*run)[1]);
  ASSERT_TRUE(flat);
  EXPECT_FALSE(flat->get_spectrum(0).tic().has_value());
  EXPECT_FALSE(flat->get_spectrum(0).cycle_index().has_value());
  EXPECT_EQ(flat->get_spectrum(2).scan_id(), 8);

  auto table = run->window_table();
  EXPECT_EQ(table.column_as<std::string>("scan_type"),
            (std::vector<std::string>{"ms1 scans", "flat window", "sparse window"}));
  EXPECT_EQ(table.column_as<std::int64_t>("level"), (std::vector<std::int64_t>{1, 2, 2}));
  EXPECT_EQ(table.column_as<float>("precursor_lower_mz")[1], 400.0f);
  EXPECT_EQ(table.column_as<float>("first_rt")[2], 1.2f);
  // The run joins the retention times of its maps: 3 + 3 + 2 = 8.
  EXPECT_EQ(run->rts().size(), 8u);
}

TEST(ContainerRaw, RunsKeepTheirAppendOrder) {
  TempDir dir;
  auto file = dir / "converted.vyx";
  {
    // The names are appended out of alphabetical order, with replicates 0, 1, 2 as markers.
    // Listing by name would give A, B, C; the reader must give B, A, C, and index -1, counted from
    // the end, must be C with replicate 2. No name is given either, so the experiment is called
    // after the file's stem.
    VYXExperiment out(file, "w", std::nullopt, true);
    std::int64_t rep = 0;
    for (const char* name : {"B", "A", "C"})
      out.append(RawTestRun(name, {canonical_map(ms1("ms1", {1.0f}))}, "A", rep++));
  }
  VYXExperiment in(file);
  EXPECT_EQ(in.run_names(), (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(in[1]->name(), "A");
  EXPECT_EQ(in[-1]->replicate(), 2);
  EXPECT_EQ(in.replicates(), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(in.name(), "converted");
}

TEST(ContainerRaw, WriterRunsReadCanonicalMapsWithoutAMemoryMap) {
  TempDir dir;
  // While the file is being written there is no memory map. A canonical map can then still be
  // loaded from a stored run, but a flat one is refused with an error, since its records are
  // parsed out of mapped bytes.
  VYXExperiment out(dir / "converted.vyx", "w");
  auto stored = out.append(RawTestRun("r", {canonical_map(ms1("ms1", {1.0f, 2.0f})),
                                            flat_map(ms2("w", 400, 425, {1.5f}))}));
  EXPECT_EQ(stored->mmap(), nullptr);
  EXPECT_TRUE((*stored)[0]->equal(*canonical_map(ms1("ms1", {1.0f, 2.0f}))));
  EXPECT_EQ(error_of<ValueError>([&] { (*stored)[1]; }), "Memory map must be provided to load flat spectra maps");
}

// ---------------------------------------------------------------------------
// Opening

// Writes a bare file with the given root attributes (and a Runs group).
void write_root(const fs::path& file, std::optional<std::int64_t> version, std::string name = "x") {
  // The handles close on return, so the file is complete before a test opens it. Without a version
  // the attribute is left out altogether, which is a different case from an unsupported number.
  auto f = h5::create_file(file.string());
  if (version) h5::write_attribute(f, "version", *version);
  h5::write_attribute(f, "name", name);
  h5::create_group(f, "Runs");
}

TEST(ContainerOpen, VersionAndModeRules) {
  TempDir dir;
  // 4 and 10 lie just outside the versions that other tests here open, 5 and 9, so they pin both
  // ends of the accepted range.
  for (std::int64_t v : {4, 10}) {
    auto file = dir / ("v" + std::to_string(v) + ".vyx");
    write_root(file, v);
    auto msg = error_of<ValueError>([&] { VYXExperiment e(file); });
    EXPECT_EQ(msg, "Unsupported version of the file: " + std::to_string(v));
  }
  write_root(dir / "none.vyx", std::nullopt);
  EXPECT_EQ(error_of<ValueError>([&] { VYXExperiment e(dir / "none.vyx"); }), "Version attribute not found");
  write_root(dir / "ok.vyx", 7, "");
  EXPECT_EQ(VYXExperiment(dir / "ok.vyx").name(), "ok");  // empty name: the file's stem

  // Taken before the refused "w" open, to show that the refusal comes before the file is truncated
  // or touched.
  auto before = read_bytes(dir / "ok.vyx");
  EXPECT_EQ(error_of<FileExistsError>([&] { VYXExperiment e(dir / "ok.vyx", "w"); }),
            "File already exists: " + (dir / "ok.vyx").string());
  EXPECT_EQ(read_bytes(dir / "ok.vyx"), before);
  EXPECT_EQ(error_of<FileNotFoundError>([&] { VYXExperiment e(dir / "missing.vyx"); }),
            "File not found: " + (dir / "missing.vyx").string());
  EXPECT_EQ(error_of<ValueError>([&] { VYXExperiment e(dir / "ok.vyx", "r", "n"); }),
            "Name must be None in read mode");
  EXPECT_EQ(error_of<ValueError>([&] { VYXExperiment e(dir / "ok.vyx", "x"); }), "Unsupported mode: x");
  // Append mode needs a name even though the file exists, while read mode refuses one. The rule
  // for the argument thus depends on the mode.
  EXPECT_EQ(error_of<ValueError>([&] { VYXExperiment e(dir / "ok.vyx", "a"); }), "Name must not be None");
  EXPECT_EQ(error_of<RuntimeError>([&] {
              VYXExperiment(dir / "ok.vyx").append(RawTestRun("r", {canonical_map(ms1("m", {1.0f}))}));
            }),
            "Write mode is not enabled");
}

TEST(ContainerOpen, RunGroupAttributesDecideTheLayout) {
  TempDir dir;
  auto file = dir / "converted.vyx";
  write_raw(file, {canonical_map(ms1("ms1", {1.0f}))});
  // Reopens the stored file for writing and hands over the run group and the file root. The
  // handles close when the lambda returns, so the next VYXExperiment sees the changed attributes.
  // Changes add up from call to call: the version 9 set second still holds for the third.
  auto set_run_attr = [&](auto&& fn) {
    auto f = h5::open_file(file.string(), true, false);
    auto g = h5::open_group(f, "Runs");
    auto r = h5::open_group(g, "run");
    fn(static_cast<hid_t>(r), static_cast<hid_t>(f));
  };
  // Version 5: every run is ".raw", whatever it says.
  set_run_attr([](hid_t r, hid_t f) {
    h5::write_attribute(r, "file_format", ".d");
    h5::write_attribute(f, "version", std::int64_t{5});
  });
  EXPECT_EQ(VYXExperiment(file)[0]->file_format(), ".raw");
  EXPECT_EQ((*VYXExperiment(file)[0])[0]->length(), 1u);
  set_run_attr([](hid_t r, hid_t f) {
    h5::write_attribute(r, "file_format", ".xyz");
    h5::write_attribute(f, "version", std::int64_t{9});
  });
  EXPECT_EQ(error_of<ValueError>([&] { (void)VYXExperiment(file)[0]; }), "Unsupported File Format: .xyz");
  set_run_attr([](hid_t r, hid_t) {
    // The format is put back to a valid one first; otherwise the ".xyz" from the step before would
    // be reported and not the condition of the wrong type.
    h5::write_attribute(r, "file_format", ".raw");
    h5::write_attribute(r, "condition", std::int64_t{3});
  });
  EXPECT_EQ(error_of<TypeError>([&] { (void)VYXExperiment(file)[0]; }), "Expected a str, got int");
}

// ---------------------------------------------------------------------------
// ".d" layout

NDArray<double> small_cycle(std::int64_t scans) {
  // The shape is 1 x 2 frames x scans x 2 bounds, flattened row major. For 4 scans that is 16
  // values: the first eight, frame 0, become -1 and the last eight, frame 1, stay 0.
  std::vector<double> c(static_cast<std::size_t>(2 * scans * 2), 0.0);
  for (std::int64_t s = 0; s < scans; ++s) c[2 * s] = c[2 * s + 1] = -1.0;  // frame 0: MS1
  return NDArray<double>(std::move(c), {1, 2, scans, 2});
}

TimsTestRun tims_run(std::string name, std::vector<SpectraMapPtr> maps, std::int64_t replicate = 0) {
  // The cycle and the two arrays are fixed, whatever maps are given, so tests vary the maps alone.
  return TimsTestRun(std::move(name), std::move(maps), small_cycle(4), SharedArray<float>({0.0f, 1.0f, 2.0f}),
                     SharedArray<float>({1.3f, 1.2f, 1.1f, 1.0f}), replicate);
}

MapSpec scan_line(std::string name, std::optional<std::pair<double, double>> win, std::int64_t scan,
                  std::vector<float> rts) {
  // A scan with a window gets mobility 1.3 - 0.1 * scan, for example 1.0 for scan 3; an MS1 scan
  // has no precursor to carry one. precursor_index is 1 for any window, so two different windows
  // share it and can't be told apart by it.
  auto s = win ? ms2(std::move(name), win->first, win->second, std::move(rts))
               : ms1(std::move(name), std::move(rts));
  s.scan_index = scan;
  s.precursor_index = win ? 1 : 0;
  if (s.precursor) s.precursor->mobility = 1.3 - 0.1 * static_cast<double>(scan);
  return s;
}

TEST(ContainerTims, ConsecutiveWindowsShareChunks) {
  TempDir dir;
  auto file = dir / "converted.vyx";
  std::pair<double, double> A{400, 425}, B{425, 450};
  // Two MS1 maps, one of window A and two of window B make three chunks of 2, 1 and 2 maps. A and
  // B have the same precursor_index, so the split between them has to come from the window itself.
  std::vector<MapSpec> specs = {scan_line("ms1 mobility=1.3000", std::nullopt, 0, {1, 2, 3}),
                                scan_line("ms1 mobility=1.2000", std::nullopt, 1, {1, 2}),
                                scan_line("ms2 A mobility=1.1000", A, 2, {1.5f}),
                                scan_line("ms2 B mobility=1.0000", B, 3, {1.5f, 2.5f}),
                                scan_line("ms2 B mobility=0.9000", B, 4, {1.5f})};
  std::vector<SpectraMapPtr> maps;
  for (auto& s : specs) maps.push_back(canonical_map(s));
  {
    VYXExperiment out(file, "w", std::nullopt, true);
    out.append(tims_run("tims", maps));
  }
  {
    // The stored groups are read directly, without the container's own reader, so that an error
    // made alike in writing and reading would still show. The block closes these handles before
    // the reader opens the file.
    auto f = h5::open_file(file.string(), false, false);
    auto run = h5::open_group(h5::open_group(f, "Runs"), "tims");
    std::vector<std::string> chunks;
    for (auto& c : h5::list_children(run)) chunks.push_back(c.name);
    EXPECT_EQ(chunks, (std::vector<std::string>{"0", "1", "2"}));
    std::vector<std::int64_t> n_maps;
    for (auto& c : chunks) n_maps.push_back(std::get<std::int64_t>(h5::read_attribute(h5::open_group(run, c), "n_maps")));
    EXPECT_EQ(n_maps, (std::vector<std::int64_t>{2, 1, 2}));
    // Offsets rows: (rts offset, rts length, mzs offset, mzs length).
    auto offsets = h5::read_dataset<std::uint64_t>(h5::open_dataset(h5::open_group(run, "0"), "offsets"));
    // MS1 spectra have 4 peaks. The first map has 3 spectra and 12 peaks, giving 0, 3, 0, 12; the
    // second starts where it ends and has 2 spectra and 8 peaks, giving 3, 2, 12, 8.
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 3, 0, 12, 3, 2, 12, 8}));
  }
  VYXExperiment in(file);
  auto run = in[0];
  EXPECT_EQ(run->file_format(), ".d");
  // The reader puts the chunk number before the map name, and counts maps through all chunks, so
  // map 4 is the second one of chunk 2.
  EXPECT_EQ(run->map_names()[0], "0/ms1 mobility=1.3000");
  EXPECT_EQ(run->map_names()[4], "2/ms2 B mobility=0.9000");
  ASSERT_EQ(run->length(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE((*run)[static_cast<std::int64_t>(i)]->equal(*maps[i])) << i;
  auto second = std::dynamic_pointer_cast<const CanonicalSpectraMap>((*run)[1]);
  // Counted along the shared chunk these would be 16 and 20, as the 12 peaks of the first map come
  // before.
  EXPECT_EQ(second->last_indices().to_vector(), (std::vector<std::int64_t>{4, 8}));  // counts from 0 in its map
  auto table = run->window_table();
  EXPECT_EQ(table.column_as<std::int64_t>("scan_index"), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(table.column_as<std::int64_t>("precursor_index"), (std::vector<std::int64_t>{0, 0, 1, 1, 1}));
  EXPECT_TRUE(std::isnan(table.column_as<float>("precursor_mobility")[0]));
  // The mobility was computed as 1.3 - 0.1 * 3 in double and then narrowed, so it is compared with
  // a tolerance.
  EXPECT_FLOAT_EQ(table.column_as<float>("precursor_mobility")[3], 1.0f);
  ASSERT_TRUE(run->info().cycle.has_value());
  EXPECT_EQ(run->info().cycle->shape(), (std::vector<std::int64_t>{1, 2, 4, 2}));
}

TEST(ContainerTims, ManyMapsInOneChunk) {
  // Enough map subgroups that a chunk stores its links densely.
  TempDir dir;
  std::vector<SpectraMapPtr> maps;
  for (int s = 0; s < 2000; ++s)
    maps.push_back(canonical_map(scan_line("ms1 mobility=" + std::to_string(s), std::nullopt, s, {1, 2})));
  {
    VYXExperiment out(dir / "many.vyx", "w", std::nullopt, true);
    out.append(tims_run("t", maps));
  }
  VYXExperiment in(dir / "many.vyx");
  auto run = in[0];
  ASSERT_EQ(run->length(), 2000u);
  // All maps are MS1 and so fall into chunk 0. Sorted by name the last would be "mobility=999", so
  // this also checks that append order survives at this size.
  EXPECT_EQ(run->map_names()[1999], "0/ms1 mobility=1999");
  EXPECT_TRUE((*run)[1999]->equal(*maps[1999]));
}

TEST(ContainerTims, FlatChunksAndChunkRules) {
  TempDir dir;
  std::pair<double, double> A{400, 425};
  auto a = scan_line("ms1 a", std::nullopt, 0, {1, 2});
  auto b = scan_line("ms2 b", A, 1, {1.5f});
  {
    VYXExperiment out(dir / "flat.vyx", "w");
    out.append(tims_run("t", {flat_map(a), flat_map(b)}));
  }
  VYXExperiment in(dir / "flat.vyx");
  EXPECT_TRUE((*in[0])[0]->equal(*flat_map(a)));
  EXPECT_TRUE((*in[0])[1]->equal(*flat_map(b)));
  EXPECT_EQ((*in[0])[1]->class_name(), "SpectraMap");

  VYXExperiment out(dir / "bad.vyx", "w");
  // Both maps are MS1 and would share a chunk, which holds one encoding: flat or canonical, not
  // both. In the flat file above, the two maps lie in separate chunks and have the same encoding.
  EXPECT_EQ(error_of<ValueError>([&] { out.append(tims_run("mixed", {flat_map(a), canonical_map(scan_line("ms1 c", std::nullopt, 1, {3}))})); }),
            "Only multiple flat maps or multiple canonical maps are supported");
  auto msg = error_of<ValueError>([&] {
    // MS1, window A, MS1 again: a chunk covers consecutive maps of one window, so a window that
    // returns after another is refused.
    out.append(tims_run("back", {canonical_map(a), canonical_map(b), canonical_map(scan_line("ms1 z", std::nullopt, 2, {4}))}));
  });
  EXPECT_NE(msg.find("window ms1 of run 'back' comes back"), std::string::npos) << msg;
  EXPECT_EQ(out.length(), 0u);
}

TEST(ContainerTims, ChunkOfAnUnknownTypeIsRefusedOnReading) {
  TempDir dir;
  auto file = dir / "converted.vyx";
  {
    VYXExperiment out(file, "w");
    out.append(tims_run("t", {canonical_map(scan_line("ms1 a", std::nullopt, 0, {1}))}));
  }
  {
    auto f = h5::open_file(file.string(), true, false);
    // The chunk is written correctly and then relabelled, so the type attribute is the one thing
    // wrong with the file.
    h5::write_attribute(h5::open_group(h5::open_group(h5::open_group(f, "Runs"), "t"), "0"), "type", "sparse");
  }
  EXPECT_EQ(error_of<ValueError>([&] { (void)(*VYXExperiment(file)[0])[0]; }), "Unknown type: sparse");
}

// ---------------------------------------------------------------------------
// Bad input

// Rewrites one dataset of the map group "/Runs/run/m" of a stored file.
void replace_dataset(const fs::path& file, const std::string& name,
                     const std::function<void(hid_t group)>& write) {
  auto f = h5::open_file(file.string(), true, false);
  auto g = h5::open_group(h5::open_group(h5::open_group(f, "Runs"), "run"), "m");
  // The old link has to go first, because HDF5 won't create a dataset under a name in use. `write`
  // must then create it anew. If the ASSERT fails it leaves this function only; the calling test
  // goes on.
  ASSERT_GE(H5Ldelete(g, name.c_str(), H5P_DEFAULT), 0);
  write(g);
}

h5::Handle chunked_float_dataset(hid_t g, const std::string& name, const std::vector<float>& values,
                                 bool deflate) {
  // Chunks of two values spread the data over the file, so there is no single stretch of bytes to
  // view. Deflate needs a chunked layout, which is why both variants set one. The element type is
  // the expected 32-bit float, so that the layout alone gives cause for refusal.
  hsize_t n = values.size(), chunk = 2;
  auto space = h5::check_id(H5Screate_simple(1, &n, nullptr), "space");
  auto dcpl = h5::check_id(H5Pcreate(H5P_DATASET_CREATE), "dcpl");
  H5Pset_chunk(dcpl, 1, &chunk);
  if (deflate) H5Pset_deflate(dcpl, 4);
  auto d = h5::check_id(H5Dcreate2(g, name.c_str(), H5T_IEEE_F32LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT), "d");
  H5Dwrite(d, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
  return d;
}

// One way to spoil a stored file. `apply` works on the closed file, and the error from loading the
// map must then contain both `dataset` and `reason`.
struct Damage {
  const char* label;
  std::function<void(const fs::path&)> apply;
  const char* dataset;  // the dataset the message must name
  const char* reason;   // part of the message
};

TEST(ContainerBadInput, DamagedFilesAreRefusedNamingRunAndDataset) {
  // The stored map "m": 2 spectra with 3 peaks each.
  std::vector<float> six = {1, 2, 3, 4, 5, 6};
  std::vector<Damage> cases = {
      {"wrong element type",
       [&](const fs::path& f) {
         replace_dataset(f, "mzs", [&](hid_t g) {
           std::vector<double> d(six.begin(), six.end());
           h5::create_dataset<double>(g, "mzs", d);
         });
       },
       "/Runs/run/m/mzs", "stored as float64"},
      {"chunked", [&](const fs::path& f) { replace_dataset(f, "mzs", [&](hid_t g) { chunked_float_dataset(g, "mzs", six, false); }); },
       "/Runs/run/m/mzs", "chunked"},
      {"filtered", [&](const fs::path& f) { replace_dataset(f, "ints", [&](hid_t g) { chunked_float_dataset(g, "ints", six, true); }); },
       "/Runs/run/m/ints", "filtered"},
      {"decreasing last_indices",
       [&](const fs::path& f) {
         // 4, 3 also fails to end at 6, so this case passes only if the order of the entries is
         // checked before the last one is compared with the peak count.
         replace_dataset(f, "last_indices", [&](hid_t g) { h5::create_dataset<std::int64_t>(g, "last_indices", std::vector<std::int64_t>{4, 3}); });
       },
       "/Runs/run/m/last_indices", "must not decrease"},
      {"last_indices short of the peaks",
       [&](const fs::path& f) {
         // The entries ascend but stop at 5 of 6 peaks, which would leave the last peak in no
         // spectrum.
         replace_dataset(f, "last_indices", [&](hid_t g) { h5::create_dataset<std::int64_t>(g, "last_indices", std::vector<std::int64_t>{3, 5}); });
       },
       "/Runs/run/m/last_indices", "must end at the peak count (5 != 6)"},
      {"last_indices past the peaks",
       [&](const fs::path& f) {
         // Used as it stands, 600 would let the second spectrum reach far beyond the six stored
         // values.
         replace_dataset(f, "last_indices", [&](hid_t g) { h5::create_dataset<std::int64_t>(g, "last_indices", std::vector<std::int64_t>{3, 600}); });
       },
       "/Runs/run/m/last_indices", "must end at the peak count"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto file = dir / "converted.vyx";
    write_raw(file, {canonical_map(ms1("m", {1.0f, 2.0f}, 3))});
    c.apply(file);
    // Opening stays outside the checked lambda: it must succeed in spite of the damage, which is
    // reported when the map is loaded.
    VYXExperiment in(file);
    auto msg = error_of<ContainerFormatError>([&] { (*in[0])[0]; });
    EXPECT_NE(msg.find("run 'run'"), std::string::npos) << c.label << ": " << msg;
    EXPECT_NE(msg.find(c.dataset), std::string::npos) << c.label << ": " << msg;
    EXPECT_NE(msg.find(c.reason), std::string::npos) << c.label << ": " << msg;
  }
}

TEST(ContainerBadInput, ForeignUnalignedDatasetIsRefused) {
  TempDir dir;
  auto file = dir / "foreign.vyx";
  {
    // A writer that packs datasets without alignment: three bytes first.
    auto f = h5::create_file(file.string(), 1);
    h5::write_attribute(f, "version", std::int64_t{9});
    h5::write_attribute(f, "name", "foreign");
    auto runs = h5::create_group(f, "Runs");
    auto run = h5::create_group(runs, "run");
    h5::write_attribute(run, "condition", "A");
    h5::write_attribute(run, "replicate", std::int64_t{0});
    h5::write_attribute(run, "file_format", ".raw");
    auto m = h5::create_group(run, "m");
    h5::write_attribute(m, "type", "canonical");
    // Apart from its placement the file follows the ".raw" layout. These three bytes push the
    // float data behind them off a 4-byte boundary, where it can't be viewed as floats.
    h5::create_dataset<std::uint8_t>(m, "pad", std::vector<std::uint8_t>{1, 2, 3});
    h5::create_dataset<float>(m, "rts", std::vector<float>{1.0f});
    h5::create_dataset<float>(m, "mzs", std::vector<float>{100.0f});
    h5::create_dataset<float>(m, "ints", std::vector<float>{1.0f});
    h5::create_dataset<std::int64_t>(m, "last_indices", std::vector<std::int64_t>{1});
  }
  VYXExperiment in(file);
  auto msg = error_of<ContainerFormatError>([&] { (*in[0])[0]; });
  EXPECT_NE(msg.find("/Runs/run/m/rts"), std::string::npos) << msg;
  EXPECT_NE(msg.find("not aligned"), std::string::npos) << msg;
}

TEST(ContainerBadInput, FlatRecordsPastTheirBlobAndViewsPastTheMap) {
  TempDir dir;
  auto file = dir / "converted.vyx";
  write_raw(file, {flat_map(ms1("m", {1.0f, 2.0f}, 3))});
  haddr_t blob_offset;
  {
    auto f = h5::open_file(file.string(), false, false);
    auto g = h5::open_group(h5::open_group(h5::open_group(f, "Runs"), "run"), "m");
    // The place of the blob in the file, needed to patch it with plain writes. The block closes
    // the HDF5 handles before that happens.
    blob_offset = h5::describe_dataset(h5::open_dataset(g, "spectra")).offset;
  }
  {
    // The second record's first count (at byte 8 + 24) claims 2^30 values.
    int fd = ::open(file.c_str(), O_RDWR);
    std::uint32_t huge = 1u << 30;
    // The first record takes 8 bytes of counts and 2 * 3 * 4 = 24 bytes of values, so the second
    // begins at 32. 2^30 floats are 2^32 bytes, a size that would wrap to 0 in 32-bit arithmetic.
    ASSERT_EQ(::pwrite(fd, &huge, 4, static_cast<off_t>(blob_offset + 32)), 4);
    ::close(fd);
  }
  VYXExperiment in(file);
  auto msg = error_of<ContainerFormatError>([&] { (*in[0])[0]; });
  EXPECT_NE(msg.find("/Runs/run/m/spectra"), std::string::npos) << msg;
  // Records are numbered from 0 in the message, so the second one is record 1.
  EXPECT_NE(msg.find("record 1"), std::string::npos) << msg;

  // A map of the file that ends before the data (the file as it was when
  // mapped being shorter than what its metadata describe).
  auto truncated = dir / "short.bin";
  {
    auto bytes = read_bytes(file);
    // Cut four bytes into the blob, so the map ends inside the data while the HDF5 handles below
    // still describe the full file. fetch_item is called directly because this allows the short
    // map to be passed in.
    std::ofstream(truncated, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(blob_offset + 4));
  }
  auto short_map = MemoryMap::open(truncated.string());
  auto f = h5::open_file(file.string(), false, false);
  auto run = h5::open_group(h5::open_group(f, "Runs"), "run");
  auto msg2 = error_of<ContainerFormatError>(
      [&] { ThermoConnector().fetch_item(0, run, {"m"}, short_map, ReadContext{"run", "/Runs/run"}); });
  EXPECT_NE(msg2.find("past the end of the mapped file"), std::string::npos) << msg2;
  EXPECT_NE(msg2.find("/Runs/run/m/"), std::string::npos) << msg2;
}

TEST(ContainerBadInput, RefusedAppendsLoseNothing) {
  TempDir dir;
  auto file = dir / "converted.vyx";
  auto good = [](std::string name, std::int64_t rep) {
    return RawTestRun(std::move(name), {canonical_map(ms1("ms1", {1.0f, 2.0f}))}, "A", rep);
  };
  {
    VYXExperiment out(file, "w", std::nullopt, true);
    out.append(good("first", 0));
    auto slash = error_of<ValueError>([&] {
      // The first map of this run is valid and the second is not, so the refusal must leave no
      // half-written run behind. "/" separates groups in HDF5 paths and can't be part of a map's
      // name.
      out.append(RawTestRun("second", {canonical_map(ms1("ms1", {1.0f})), canonical_map(ms2("a/b", 400, 425, {1.0f}))}, "A", 1));
    });
    EXPECT_NE(slash.find("'a/b'"), std::string::npos) << slash;
    EXPECT_NE(slash.find("\"/\""), std::string::npos) << slash;
    EXPECT_NE(error_of<ValueError>([&] { out.append(good("first", 1)); }).find("A run named 'first' is already stored"),
              std::string::npos);
    // Two spectra exist, but with zero peaks in all, and such a map is refused.
    MapSpec empty = ms2("empty", 400, 425, {1.0f, 2.0f}, 0);
    auto no_peaks = error_of<ValueError>([&] { out.append(RawTestRun("third", {canonical_map(empty)}, "A", 2)); });
    EXPECT_NE(no_peaks.find("has no peaks"), std::string::npos) << no_peaks;
    EXPECT_NE(error_of<ValueError>([&] {
                out.append(RawTestRun("fourth", {canonical_map(ms1("x", {1.0f})), canonical_map(ms1("x", {2.0f}))}, "A", 3));
              }).find("are named 'x'"),
              std::string::npos);
    EXPECT_EQ(error_of<ValueError>([&] { out.append(karvost::testing::PlainTestRun("p", std::vector<SpectraMapPtr>{}, std::string("A"), 4)); }),
              "Unsupported run type");
    // None of the five refused runs counts, and the append after them shows that the writer is
    // still usable. Reading the file back then has to give "first" and "last" and nothing in
    // between.
    EXPECT_EQ(out.length(), 1u);
    out.append(good("last", 5));
  }
  VYXExperiment in(file);
  EXPECT_EQ(in.run_names(), (std::vector<std::string>{"first", "last"}));
  EXPECT_TRUE((*in[0])[0]->equal(*canonical_map(ms1("ms1", {1.0f, 2.0f}))));
  EXPECT_TRUE((*in[1])[0]->equal(*canonical_map(ms1("ms1", {1.0f, 2.0f}))));
}

TEST(ContainerBadInput, FilesThatAreNoWholeContainerAreRefusedAndLeftAsTheyWere) {
  TempDir dir;
  auto whole = dir / "whole.vyx";
  // Enough peaks to make the file larger than 4096 bytes, so that the cuts below remove real
  // content. The bytes are kept in memory and the file itself stays whole for the last check.
  write_raw(whole, {canonical_map(ms1("ms1", {1.0f, 2.0f, 3.0f}, 50)), canonical_map(ms2("a", 400, 425, {1.5f, 2.5f}, 40))});
  const std::string bytes = read_bytes(whole);
  ASSERT_GT(bytes.size(), 4096u);
  struct Case {
    const char* name;
    std::string content;
  };
  // The cases go from no HDF5 signature at all to a nearly complete file. The last is the subtle
  // one: an HDF5 file records its own length, so even one missing byte can be noticed on opening.
  const std::vector<Case> cases = {
      {"text", "run\tcondition\nA\t1\n"},
      {"an empty file", ""},
      {"the first 40 bytes of a container", bytes.substr(0, 40)},
      {"half a container", bytes.substr(0, bytes.size() / 2)},
      {"all but the last byte of a container", bytes.substr(0, bytes.size() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = dir / "converted.vyx";
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the opens below. Truncating lets the cases reuse one path.
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(c.content.data(), static_cast<std::streamsize>(c.content.size()));
    struct Open {
      const char* mode;
      bool swmr;
    };
    for (const auto& o : {Open{"r", false}, Open{"r", true}, Open{"a", false}}) {
      SCOPED_TRACE(std::string(o.mode) + (o.swmr ? " swmr" : ""));
      // The name has to suit the mode, since a missing one in "a" or a given one in "r" is a
      // ValueError of its own and would hide the Hdf5Error wanted here.
      const std::optional<std::string> name = std::string(o.mode) == "a" ? std::optional<std::string>("n") : std::nullopt;
      auto msg = error_of<Hdf5Error>([&] { VYXExperiment e(file, o.mode, name, o.swmr); });
      EXPECT_EQ(msg.rfind("opening " + file.string() + ": ", 0), 0u) << msg;
      // A failed open must leave no trace, in append mode too: the same bytes as before and no
      // lock file next to them.
      EXPECT_EQ(read_bytes(file), c.content);
      EXPECT_FALSE(fs::exists(ContainerFile::lock_path(file)));
    }
    // Nor is it replaced when asked to write a new file there.
    EXPECT_THROW(VYXExperiment(file, "w"), FileExistsError);
    EXPECT_EQ(read_bytes(file), c.content);
  }
  // The whole file still reads.
  EXPECT_EQ(VYXExperiment(whole).run_names(), (std::vector<std::string>{"run"}));
}

}  // namespace
}  // namespace karvost::vyx
