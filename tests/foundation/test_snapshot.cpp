/*
 * Exercises saving and loading of snapshots from three sides: a faithful round trip, refusal of
 * damaged files, and refusal of malformed values inside a tree. All three tests draw on one sample
 * tree, built afresh on every call, so edits made by a test never reach another. The file tests
 * write into a temporary directory, and the damage test alters the raw bytes of a good save before
 * loading them. The last test skips the disk and edits in-memory trees, so the decoders themselves
 * must reject them.
 */
#include "foundation/snapshot.h"

#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "support/temp_dir.h"

namespace karvost::foundation {
namespace {

namespace fs = std::filesystem;

Snapshot sample_state() {
  Snapshot s = Snapshot::object();
  s["run"] = "sample 'A' \"1\" ✓";
  s["tolerances"] = {{"ms1", 5.0}, {"ms2", 12.5}, {"rt", nullptr}};
  s["steps"] = {1, 2, 3};
  s["done"] = true;
  s["weights"] = snapshot_array(std::vector<float>{1.f, -2.f, 3.5f, 0.f, 1e-30f, 7.f}, {2, 3});
  s["ids"] = snapshot_array(std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), 0, 9});
  Table t;
  t.add_column("precursor_idx", std::vector<std::int64_t>{3, 1});
  // The second argument is the validity mask: row 0 holds 0.5, while row 1 is null and its 0.0 is
  // only a filler.
  t.add_column("score", Column(ColumnData(std::vector<double>{0.5, 0.0}), {1, 0}));
  t.add_column("name", std::vector<std::string>{"PEPTIDE", "ÄB"});
  ListData<std::string> l;
  l.push_back({"P1", "P2"});
  // An empty list still counts as a row, which keeps this column at two rows like the others.
  l.push_back({});
  t.add_column("proteins", std::move(l));
  s["table"] = snapshot_table(t);
  return s;
}

std::vector<char> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& p, const std::vector<char>& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // caller loads them.
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(Snapshot, RoundTripKeepsTreeArraysAndTables) {
  karvost::testing::TempDir tmp;
  const fs::path path = tmp / "state's.pkl";
  const Snapshot s = sample_state();
  save_pickle(s, path);
  save_pickle(s, path);  // replacing an existing file
  const Snapshot back = load_pickle(path);
  EXPECT_EQ(back, s);
  const auto w = array_from_snapshot<float>(back["weights"]);
  EXPECT_EQ(w.shape(), (std::vector<std::int64_t>{2, 3}));
  // Row-major order puts (1, 0) at flat index 1 * 3 + 0 = 3, which holds 0; column-major order
  // would give -2 instead.
  EXPECT_EQ(w(1, 0), 0.f);
  EXPECT_EQ(vector_from_snapshot<std::int64_t>(back["ids"])[0], std::numeric_limits<std::int64_t>::min());
  const Table t = table_from_snapshot(back["table"]);
  EXPECT_TRUE(t.equals(table_from_snapshot(s["table"])));
  EXPECT_FALSE(t.column("score").is_valid(1));
  EXPECT_EQ(t.column("proteins").cell_text(0), "[P1, P2]");
  // Nothing but the file itself is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(Snapshot, DamagedOrForeignFilesAreRefused) {
  karvost::testing::TempDir tmp;
  const fs::path good = tmp / "good.pkl";
  save_pickle(sample_state(), good);
  const std::vector<char> bytes = read_bytes(good);

  struct Case {
    const char* name;
    std::function<void(std::vector<char>&)> damage;
    const char* message;
  };
  // The expected messages also pin the order of checks: empty and ten-byte foreign input must fail
  // on the magic, not as a short header. The flips use XOR because it always changes the byte,
  // whereas an assignment could store the value already there.
  const std::vector<Case> cases = {
      {"truncated payload", [](auto& b) { b.resize(b.size() - 10); }, "runs past the end of the file"},
      {"truncated header", [](auto& b) { b.resize(20); }, "header is cut short"},
      {"empty file", [](auto& b) { b.clear(); }, "Not a snapshot file"},
      {"wrong magic", [](auto& b) { b[0] = 'P'; }, "Not a snapshot file"},
      {"foreign format", [](auto& b) { b = {'\x80', '\x04', '\x95', 'x', 'x', 'x', 'x', 'x', 'x', 'x'}; },
       "Not a snapshot file"},
      {"wrong version", [](auto& b) { b[8] = 2; }, "Unsupported snapshot version 2"},
      {"length past end", [](auto& b) { b[16 + 5] = 1; }, "runs past the end of the file"},
      {"trailing bytes", [](auto& b) { b.push_back(0); }, "bytes follow the payload"},
      {"flipped payload byte", [](auto& b) { b[b.size() / 2] ^= 0x20; }, "checksum mismatch"},
      {"flipped decoded length", [](auto& b) { b[24] ^= 1; }, "checksum mismatch"},
  };
  for (const auto& c : cases) {
    // Each case starts from the intact bytes, so damage does not add up.
    std::vector<char> b = bytes;
    c.damage(b);
    const fs::path p = tmp / "bad.pkl";
    write_bytes(p, b);
    try {
      (void)load_pickle(p);
      // This failure is non-fatal, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const SnapshotError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
  EXPECT_THROW(load_pickle(tmp / "missing.pkl"), FileNotFoundError);
}

TEST(Snapshot, MalformedValuesInsideAGoodFileAreErrors) {
  Snapshot a = snapshot_array(std::vector<double>{1, 2, 3});
  EXPECT_THROW(array_from_snapshot<float>(a), SnapshotError);
  a["shape"] = {4};
  EXPECT_THROW(array_from_snapshot<double>(a), SnapshotError);
  // The magnitude matches the three values, so only a check on the sign catches this.
  a["shape"] = {-3};
  EXPECT_THROW(array_from_snapshot<double>(a), SnapshotError);
  // The product does not fit in 64 bits; wrapped, it would come to 1, so the size calculation has
  // to detect overflow.
  a["shape"] = {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()};
  EXPECT_THROW(array_from_snapshot<double>(a), SnapshotError);
  EXPECT_THROW(array_from_snapshot<double>(Snapshot(5)), SnapshotError);
  EXPECT_THROW(snapshot_array(std::vector<double>{1, 2}, {3}), ValueError);

  Snapshot t = sample_state()["table"];
  // The final offset 2 agrees with the two stored strings, so checking the ends is not enough: the
  // middle one overshoots and then the sequence falls.
  t["columns"][3]["offsets"] = snapshot_array(std::vector<std::int64_t>{0, 5, 2});
  EXPECT_THROW(table_from_snapshot(t), SnapshotError);
  t = sample_state()["table"];
  t["columns"][0]["dtype"] = "complex";
  EXPECT_THROW(table_from_snapshot(t), SnapshotError);
  t = sample_state()["table"];
  t["columns"][2]["values"]["text_offsets"] = snapshot_array(std::vector<std::int64_t>{0, 100, 9});
  EXPECT_THROW(table_from_snapshot(t), SnapshotError);
}

}  // namespace
}  // namespace karvost::foundation
