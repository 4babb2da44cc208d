// The library store: chunked builds through the temporary database and the
// swap, metadata, read-only behaviour and the candidate reads.
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/duckdb.h"
#include "foundation/logging.h"
#include "spectral_library/base_library.h"
#include "spectral_library/partition.h"
#include "spectral_library/store.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace lg = karvost::log;
using namespace karvost::spectral_library;
using karvost::foundation::ListData;
using karvost::testing::TempDir;

// Collects the records logged while it lives.
struct LogCapture {
  // Filled by the callback registered in the constructor, which appends every record the sink
  // passes on, at DEBUG or above, in the order received.
  std::vector<lg::Record> records;
  int id;
  // The callback captures this object's address, so a LogCapture must stay where it was built. A
  // copy would hold the same id, remove the sink a second time and see none of the new records.
  LogCapture() {
    id = lg::add_sink(std::make_shared<lg::CallbackSink>([this](const lg::Record& r) { records.push_back(r); }),
                      lg::Level::DEBUG);
  }
  // Removing the sink here keeps the callback from running on a dead object once the test scope
  // ends.
  ~LogCapture() { lg::remove_sink(id); }
  // Matches the level and the whole message. A test that knows only the start of a message has to
  // search the records itself.
  bool has(lg::Level level, const std::string& text) const {
    for (const auto& r : records)
      if (r.level == level && r.message == text) return true;
    return false;
  }
};

// Each value equals its row position, from 0 to n - 1. The order checks below rely on this: a
// lost, repeated or moved row shows up as a value that differs from its position.
Table numbers(std::int64_t n) {
  std::vector<std::int64_t> v(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
  Table t;
  t.add_column("value", std::move(v));
  return t;
}

// A candidate table of the imported form: groups 1..12, each a target and
// a decoy (the decoy 0.5 higher in m/z), m/z 400 + 10 x group.
Table candidates() {
  std::vector<std::int64_t> index, original;
  std::vector<std::string> seq;
  std::vector<std::int32_t> charge, n_aas, n_mods;
  std::vector<std::uint8_t> decoy;
  std::vector<double> irt, mz;
  ListData<double> iso_ints, frag_mzs, frag_ints;
  ListData<std::int32_t> frag_ids;
  for (std::int64_t g = 1; g <= 12; ++g) {
    for (int d = 0; d < 2; ++d) {
      // The size is taken before the push, so the index is one-based and has no gaps: the target
      // of group 5 gets 9 and its decoy gets 10.
      index.push_back(static_cast<std::int64_t>(index.size()) + 1);
      seq.push_back(d ? fmt::format("DECOY{}K", g) : fmt::format("PEP{}K", g));
      charge.push_back(2);
      decoy.push_back(static_cast<std::uint8_t>(d));
      irt.push_back(static_cast<double>(g));
      n_aas.push_back(5);
      n_mods.push_back(0);
      // Group 5 gives 450.0 for the target and 450.5 for the decoy. These are exact in binary, so
      // the range tests can place a bound right on a row.
      mz.push_back(400.0 + 10.0 * static_cast<double>(g) + 0.5 * d);
      iso_ints.push_back({0.6, 0.4});
      frag_ids.push_back({1, 2});
      frag_mzs.push_back({200.0, 300.0});
      frag_ints.push_back({1.0, 0.5});
      // Target and decoy share this value, so a group is two rows, and a read that returns groups
      // has to remove the repeat.
      original.push_back(g);
    }
  }
  Table t;
  t.add_column("candidate_index", std::move(index));
  t.add_column("modified_sequence", std::move(seq));
  t.add_column("precursor_charge", std::move(charge));
  t.add_column("decoy", karvost::foundation::ColumnData(std::move(decoy)));
  t.add_column("irt", std::move(irt));
  t.add_column("n_aas", std::move(n_aas));
  t.add_column("n_mods", std::move(n_mods));
  t.add_column("precursor_mz", std::move(mz));
  t.add_column("isotope_ints", std::move(iso_ints));
  t.add_column("fragment_ids", std::move(frag_ids));
  t.add_column("fragment_mzs", std::move(frag_mzs));
  t.add_column("fragment_ints", std::move(frag_ints));
  t.add_column("original_index", std::move(original));
  return t;
}

// Sorting makes the comparison independent of the row order of the read. Repeats are kept on
// purpose: a group appears twice when both its target and its decoy were selected.
std::vector<std::int64_t> sorted_groups(const Table& t) {
  std::vector<std::int64_t> g(t.values<std::int64_t>("original_index").begin(),
                              t.values<std::int64_t>("original_index").end());
  std::sort(g.begin(), g.end());
  return g;
}

TEST(Store, ChunksComeInOrderOfTheirFactorAndNeedASource) {
  TempDir tmp;
  Store store(tmp / "lib.ddb");
  {
    auto con = store.connection();
    karvost::foundation::write_table(con, "numbers", numbers(5000));
  }
  auto reader = store.read_chunks(1, std::string("numbers"));
  std::vector<std::size_t> sizes;
  // Both counters run on across the chunks, so a row dropped or read twice at a chunk border fails
  // the value check, and ids have to start at 1 without gaps.
  std::int64_t expected = 0, id = 0;
  while (auto chunk = reader.next()) {
    EXPECT_EQ(chunk->id, ++id);
    sizes.push_back(chunk->rows.num_rows());
    for (auto v : chunk->rows.values<std::int64_t>("value")) ASSERT_EQ(v, expected++);
  }
  // A factor of 1 gives chunks of 2048 rows, and the last one takes the rest: 5000 - 2 x 2048 =
  // 904.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2048, 2048, 904}));
  // The message is compared as well as the type, hence the try block. FAIL leaves the test when
  // nothing is thrown.
  try {
    store.read_chunks(1, std::nullopt);
    FAIL();
  } catch (const karvost::ValueError& e) {
    EXPECT_STREQ(e.what(), "Either table_name or query must be provided.");
  }
}

TEST(Store, BuildSwapsThroughTheTemporaryDatabaseAndRemovesIt) {
  TempDir tmp;
  // A quote in the folder name must survive the ATTACH of the temporary file.
  fs::create_directories(tmp / "it's here");
  LibraryStore store(tmp / "it's here" / "lib.ddb");
  EXPECT_EQ(store.temporary_db_path(), fs::absolute(tmp / "it's here" / "lib_tmp.ddb"));
  {
    auto con = store.connection();
    karvost::foundation::write_table(con, "numbers", numbers(5000));
  }
  // A stale temporary database and its write-ahead log from an interrupted
  // build are removed before the build writes.
  std::ofstream(store.temporary_db_path()) << "not a database";
  std::ofstream(store.temporary_db_path().string() + ".wal") << "stale log";

  const std::string schema = "CREATE TABLE doubled (value BIGINT, twice BIGINT)";
  // The finished rows are read through the schema name src. Numbering by descending value gives
  // 4999 the index 1, so the result shows that this statement ran and that the rows were not
  // simply copied across.
  const std::string swap =
      "DROP TABLE IF EXISTS doubled; CREATE TABLE doubled AS SELECT ROW_NUMBER() OVER (ORDER BY value DESC) "
      "AS doubled_index, * FROM src.doubled ORDER BY doubled_index";
  const ChunkTransform transform = [](const Chunk& chunk) -> std::optional<Table> {
    std::vector<std::int64_t> twice;
    for (auto v : chunk.rows.values<std::int64_t>("value")) twice.push_back(2 * v);
    // Starting from the chunk's own table keeps value as the first column and puts twice second,
    // the order in which the schema declares them.
    Table out = chunk.rows;
    out.add_column("twice", std::move(twice));
    return out;
  };
  auto reader = store.read_chunks(1, std::string("numbers"));
  // The two calls belong together: the first fills the temporary database, the second runs the
  // swap against it and removes the file and its log.
  store.ingest_to_temporary_table("doubled", transform, reader, schema);
  store.ingest_from_temporary_table(swap);
  EXPECT_FALSE(fs::exists(store.temporary_db_path()));
  EXPECT_FALSE(fs::exists(store.temporary_db_path().string() + ".wal"));
  const Table t = store.fetch_df("SELECT * FROM doubled ORDER BY doubled_index");
  ASSERT_EQ(t.num_rows(), 5000u);
  // Row 0 is the one with index 1, which holds the highest value, 4999, and its double, 9998.
  EXPECT_EQ(t.values<std::int64_t>("value")[0], 4999);
  EXPECT_EQ(t.values<std::int64_t>("twice")[0], 9998);

  // A transform that returns nothing for every chunk still gives the table,
  // empty, with the index column and every column of the schema.
  LogCapture logs;
  const ChunkTransform nothing = [](const Chunk&) -> std::optional<Table> { return std::nullopt; };
  // The first build ran the earlier reader to its end, so the second build needs a new one.
  auto again = store.read_chunks(1, std::string("numbers"));
  store.ingest_to_temporary_table("doubled", nothing, again, schema);
  store.ingest_from_temporary_table(swap);
  const Table empty = store.fetch_df("SELECT * FROM doubled");
  // The DROP in the swap replaced the 5000 rows of the first build, so zero rows also shows that
  // nothing old is left over.
  EXPECT_EQ(empty.num_rows(), 0u);
  EXPECT_EQ(empty.column_names(), (std::vector<std::string>{"doubled_index", "value", "twice"}));
  // The 5000 rows make three chunks, so a warning for chunk 3 shows that the build went on after
  // the earlier chunks gave nothing.
  EXPECT_TRUE(logs.has(lg::Level::WARNING, "No doubled generated for chunk 3"));
}

TEST(Store, AFailedChunkOrSwapLeavesTheTargetAsItWas) {
  TempDir tmp;
  LibraryStore store(tmp / "lib.ddb");
  {
    auto con = store.connection();
    karvost::foundation::write_table(con, "numbers", numbers(3000));
    // Seven rows, so the old table cannot be mistaken for one built from the 3000 source rows.
    karvost::foundation::write_table(con, "target", numbers(7));
  }
  LogCapture logs;
  const ChunkTransform failing = [](const Chunk& chunk) -> std::optional<Table> {
    // The wrapper logs the error with the chunk id and lets it go on to the caller. The two checks
    // after the build need both effects.
    return handle_errors(chunk, [](const Chunk& c) -> std::optional<Table> {
      // With 3000 rows, chunk 2 is the last one and holds 952, so the failure comes after a whole
      // chunk has passed the transform.
      if (c.id == 2) throw karvost::ValueError("boom");
      return c.rows;
    });
  };
  auto reader = store.read_chunks(1, std::string("numbers"));
  EXPECT_THROW(store.ingest_to_temporary_table("target", failing, reader, "CREATE TABLE target (value BIGINT)"),
               karvost::ValueError);
  EXPECT_TRUE(logs.has(lg::Level::ERROR, "Error processing chunk 2: boom"));
  // The swap was never called, so the target must still have its seven rows.
  EXPECT_EQ(store.get_count("target"), 7);

  // A swap statement that fails is rolled back: the old table stays, the
  // temporary file goes.
  auto ok = store.read_chunks(1, std::string("numbers"));
  // This build has to succeed, here without a transform, so that the failure tested next can only
  // come from the swap.
  store.ingest_to_temporary_table("target", {}, ok, "CREATE TABLE target (value BIGINT)");
  // The DROP is valid and comes first, and only the CREATE fails. Finding seven rows afterwards
  // therefore proves that the DROP was undone too.
  EXPECT_THROW(store.ingest_from_temporary_table(
                   "DROP TABLE IF EXISTS target; CREATE TABLE target AS SELECT * FROM src.no_such_table"),
               karvost::foundation::DuckDBError);
  EXPECT_EQ(store.get_count("target"), 7);
  EXPECT_FALSE(fs::exists(store.temporary_db_path()));
  // Only the start of the message is compared, since the rest comes from the database error.
  EXPECT_TRUE(std::any_of(logs.records.begin(), logs.records.end(), [](const lg::Record& r) {
    return r.level == lg::Level::ERROR && r.message.starts_with("Error ingesting from temporary table: ");
  }));

  // A build whose source table is missing fails before writing anything.
  try {
    build_peptide_table(store, "trypsin", 1, {7, 35});
    FAIL();
  } catch (const karvost::ValueError& e) {
    EXPECT_STREQ(e.what(), "Table 'protein' does not exist. Please create and populate it first.");
  }
  EXPECT_FALSE(store.check_table_exists("peptide"));
  EXPECT_FALSE(fs::exists(store.temporary_db_path()));
}

// The append of a chunk overlaps the transform of the next one: the rows
// still land in chunk order, and an append that fails on a later chunk
// stops the build with its own error and leaves no temporary database.
TEST(Store, ChunksAreAppendedInOrderAndAFailedAppendStopsTheBuild) {
  TempDir tmp;
  LibraryStore store(tmp / "lib.ddb");
  {
    auto con = store.connection();
    karvost::foundation::write_table(con, "numbers", numbers(9000));
  }
  const std::string schema = "CREATE TABLE copied (value BIGINT, chunk BIGINT)";
  auto tagged = [](const Chunk& c) {
    Table out = c.rows;
    // Stamping each row with its chunk id lets the stored table show which chunk a row came from.
    out.add_column("chunk", std::vector<std::int64_t>(c.rows.num_rows(), c.id));
    return out;
  };
  const ChunkTransform copy = [&](const Chunk& c) -> std::optional<Table> { return tagged(c); };
  auto reader = store.read_chunks(1, std::string("numbers"));
  store.ingest_to_temporary_table("copied", copy, reader, schema);
  // The window has no ORDER BY, so position follows the order in which the rows are read from the
  // temporary table. Sorting by value here would hide chunks appended in the wrong order.
  store.ingest_from_temporary_table(
      "DROP TABLE IF EXISTS copied; CREATE TABLE copied AS SELECT ROW_NUMBER() OVER () AS position, * FROM "
      "src.copied");
  const Table t = store.fetch_df("SELECT value, chunk FROM copied ORDER BY position");
  ASSERT_EQ(t.num_rows(), 9000u);
  const auto values = t.values<std::int64_t>("value");
  const auto chunks = t.values<std::int64_t>("chunk");
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(values[i], static_cast<std::int64_t>(i)) << "row " << i;
    // Integer division gives the one-based chunk: row 2047 belongs to chunk 1, row 2048 to chunk 2
    // and row 8999 to chunk 5.
    ASSERT_EQ(chunks[i], static_cast<std::int64_t>(i / 2048 + 1)) << "row " << i;
  }

  // Chunk 3 holds text that the BIGINT column cannot take.
  const ChunkTransform bad_third = [&](const Chunk& c) -> std::optional<Table> {
    // The 9000 rows make five chunks, so the bad one has good chunks before and after it, and the
    // build has to stop with work still left.
    if (c.id != 3) return tagged(c);
    Table out;
    out.add_column("value", std::vector<std::string>(c.rows.num_rows(), "not a number"));
    out.add_column("chunk", std::vector<std::int64_t>(c.rows.num_rows(), c.id));
    return out;
  };
  auto again = store.read_chunks(1, std::string("numbers"));
  EXPECT_THROW(store.ingest_to_temporary_table("copied", bad_third, again, schema), karvost::Error);
  EXPECT_FALSE(fs::exists(store.temporary_db_path()));
  // The table from the first build is untouched, because the failed build never reached a swap.
  EXPECT_EQ(store.get_count("copied"), 9000);
}

TEST(Store, ATransactionKeepsItsWorkOnlyWhenCommitted) {
  TempDir tmp;
  const LibraryStore store(tmp / "lib.ddb");
  store.execute_sql("CREATE TABLE t (x BIGINT); INSERT INTO t VALUES (1)");
  struct Case {
    const char* label;
    bool commit;
    // Makes a query fail between the insert and the commit, so the commit line is not reached even
    // though commit is true.
    bool fail_before_end;
    std::int64_t rows_after;
  };
  for (const Case& c : {Case{"committed", true, false, 2}, Case{"left without commit", false, false, 1},
                        Case{"error before the commit", true, true, 1}}) {
    SCOPED_TRACE(c.label);
    // Brings the table back to the single row 1, so that each case starts from the same state
    // whatever the one before it kept.
    store.execute_sql("DELETE FROM t WHERE x <> 1");
    try {
      auto con = store.connection();
      // Declared after the connection, so it is destroyed first, while the connection is still
      // open. Both are gone before the count below, which therefore sees only what was really
      // kept.
      Transaction transaction(con);
      con.query("INSERT INTO t VALUES (2)");
      if (c.fail_before_end) con.query("SELECT * FROM no_such_table");
      if (c.commit) transaction.commit();
    } catch (const karvost::foundation::DuckDBError&) {
      // Only the third case may end up here. A database error in one of the others fails the test.
      EXPECT_TRUE(c.fail_before_end);
    }
    EXPECT_EQ(store.get_count("t"), c.rows_after);
  }
}

TEST(Store, MetadataAndReadOnlyStores) {
  TempDir tmp;
  const fs::path file = tmp / "lib.ddb";
  {
    Store rw(file);
    // A quote inside a quoted SQL name is doubled, so the table is really called odd "name. The
    // checks further down pass that plain name, and the store has to do the quoting.
    rw.execute_sql("CREATE TABLE a (x INT); CREATE TABLE \"odd \"\"name\" (x INT)");
  }
  // A read on a read-only store creates nothing.
  Store ro(file, true);
  // The metadata table does not exist yet. The read must give an empty result, not an error.
  EXPECT_FALSE(ro.get_metadata("version"));
  EXPECT_TRUE(ro.get_database_info().empty());
  EXPECT_FALSE(ro.check_table_exists("metadata"));
  // The store itself refuses this write with a PermissionError, while the plain SQL on the next
  // line is refused with a database error.
  EXPECT_THROW(ro.set_metadata("k", "v"), karvost::PermissionError);
  EXPECT_THROW(ro.execute_sql("CREATE TABLE b (x INT)"), karvost::foundation::DuckDBError);

  Store rw(file);
  EXPECT_FALSE(rw.get_metadata("version"));
  EXPECT_TRUE(rw.check_table_exists("metadata"));  // left behind, empty
  EXPECT_EQ(rw.get_count("metadata"), 0);
  rw.set_metadata("version", "1");
  // Setting a key again replaces its value, which is why two rows are expected below after three
  // calls.
  rw.set_metadata("version", "2");
  rw.set_metadata("source", "it's a test");
  EXPECT_EQ(rw.get_metadata("version"), "2");
  const auto info = rw.get_database_info();
  EXPECT_EQ(info.values, (std::map<std::string, std::string>{{"source", "it's a test"}, {"version", "2"}}));
  EXPECT_EQ(info.timestamps.size(), 2u);

  EXPECT_TRUE(rw.check_table_exists("odd \"name"));
  rw.drop_if_exists("odd \"name");
  EXPECT_FALSE(rw.check_table_exists("odd \"name"));
  // The dropped table is gone from the text, and the row counts are part of it: none in a, two in
  // metadata.
  EXPECT_EQ(rw.to_string(), fmt::format("Store(db_path={}, tables: a (0 rows), metadata (2 rows))", file.string()));
  TempDir other;
  LibraryStore fresh(other / "fresh.ddb");
  EXPECT_EQ(fresh.to_string(), fmt::format("LibraryStore(db_path={}, tables: no tables)", (other / "fresh.ddb").string()));
}

TEST(Store, CandidateReadsSelectGroupsAndMzRanges) {
  TempDir tmp;
  LibraryStore store(tmp / "lib.ddb");
  store.ingest_candidate_df(candidates());
  LibraryStore ro(tmp / "lib.ddb", true);

  EXPECT_EQ(ro.get_selected_candidates_df().num_rows(), 24u);
  // The pair is inclusive and takes targets and decoys.
  EXPECT_EQ(sorted_groups(ro.get_selected_candidates_df(std::pair<std::int64_t, std::int64_t>{5, 9})),
            (std::vector<std::int64_t>{5, 5, 6, 6, 7, 7, 8, 8, 9, 9}));
  EXPECT_EQ(sorted_groups(ro.get_selected_candidates_df(std::vector<std::int64_t>{5, 9})),
            (std::vector<std::int64_t>{5, 5, 9, 9}));
  // An empty list selects nothing, unlike leaving the selection out, which returns all 24 rows.
  EXPECT_EQ(ro.get_selected_candidates_df(std::vector<std::int64_t>{}).num_rows(), 0u);
  // m/z bounds are inclusive; 450.5 is the decoy of group 5 only.
  EXPECT_EQ(sorted_groups(ro.get_selected_candidates_df(std::vector<std::int64_t>{5, 9}, MzRange{450.5, 490.0})),
            (std::vector<std::int64_t>{5, 9}));
  // With no group selection the range alone decides: the decoy of group 5 at 450.5 and the target
  // of group 6 at 460.0, both right on a bound.
  EXPECT_EQ(ro.get_selected_candidates_df({}, MzRange{450.5, 460.0}).num_rows(), 2u);

  // Each group once, in stored order, although target and decoy share it.
  EXPECT_EQ(ro.get_selected_original_indices(), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // One row inside the range is enough for a group: group 6 counts through its target at 460.0
  // although its decoy at 460.5 lies outside.
  EXPECT_EQ(ro.get_selected_original_indices(MzRange{440.0, 460.0}), (std::vector<std::int64_t>{4, 5, 6}));
  const Table irt = ro.get_original_index_and_irt();
  EXPECT_EQ(irt.column_names(), (std::vector<std::string>{"original_index", "irt"}));
  // Unlike the index read above, this one returns a row for each candidate, so shared groups
  // appear twice.
  EXPECT_EQ(irt.num_rows(), 24u);
  const Table all = ro.get_selected_candidates_df();
  EXPECT_EQ(all.list<double>("isotope_ints").row(3)[1], 0.4);
  EXPECT_FALSE(all.has_column("ccs"));

  // With ccs and mobility the imported schema grows both columns.
  Table with_ccs = candidates();
  with_ccs.add_column("ccs", std::vector<double>(24, 300.0));
  with_ccs.add_column("mobility", std::vector<double>(24, 0.9));
  store.ingest_candidate_df(with_ccs, true);
  EXPECT_EQ(store.get_selected_candidates_df().values<double>("mobility")[0], 0.9);

  EXPECT_FALSE(store.check_table_exists("decoy"));
  store.create_peptide_table();
  EXPECT_EQ(store.get_count("peptide"), 0);
}

TEST(Store, ProteinAccessionsOfCandidatesComeThroughTheirPeptides) {
  TempDir tmp;
  LibraryStore store(tmp / "lib.ddb");
  Table peptides;
  // The first two rows are the same sequence found in two proteins, so one modified peptide can
  // lead to several accessions.
  peptides.add_column("sequence", std::vector<std::string>{"PEPAK", "PEPAK", "PEPBK"});
  peptides.add_column("peptide_index", std::vector<std::int64_t>{1, 2, 3});
  peptides.add_column("digest_type", std::vector<std::string>{"Specific", "Unknown", "Specific"});
  peptides.add_column("protein_accession", std::vector<std::string>{"Q2", "Q1", "Q3"});
  peptides.add_column("position", std::vector<std::int32_t>{0, 4, 9});
  peptides.add_column("protein_n_term", std::vector<bool>{true, false, false});
  peptides.add_column("protein_c_term", std::vector<bool>{false, false, true});
  peptides.add_column("monoisotopic_mass", std::vector<double>{500.0, 500.0, 510.0});
  peptides.add_column("n_missed_cleavages", std::vector<std::int32_t>{0, 0, 1});
  store.ingest_peptide_df(peptides);
  Table modified;
  modified.add_column("modified_sequence", std::vector<std::string>{"PEP1K", "PEP2K", "PEP3K"});
  modified.add_column("monoisotopic_mass", std::vector<double>{500.0, 510.0, 520.0});
  modified.add_column("n_aas", std::vector<std::int32_t>{5, 5, 5});
  modified.add_column("n_mods", std::vector<std::int32_t>{0, 0, 0});
  ListData<std::int64_t> indices;
  indices.push_back({1, 2});
  // Names peptide 3 twice, to show that a repeated index does not repeat its accession.
  indices.push_back({3, 1, 3});
  // No peptide has index 42, so this sequence must be absent from the map.
  indices.push_back({42});
  modified.add_column("peptide_indices", std::move(indices));
  modified.add_column("n_missed_cleavages", std::vector<std::int32_t>{0, 1, 0});
  store.ingest_modified_peptide_df(modified);  // keeps the five-value DIGEST_TYPE of peptide
  Table cand = candidates().slice(0, 4);
  // Replaces the sequences of the four sliced rows. NONE matches no modified peptide and must be
  // absent from the map too.
  cand.add_column("modified_sequence", std::vector<std::string>{"PEP1K", "PEP2K", "PEP3K", "NONE"});
  store.ingest_candidate_df(cand);

  const auto map = LibraryStore(tmp / "lib.ddb", true).get_protein_accessions_map();
  // Accessions are sorted and unique: indices 1 and 2 give Q2 and Q1, stored as Q1;Q2, and 3, 1, 3
  // give Q3, Q2, Q3, stored as Q2;Q3.
  EXPECT_EQ(map, (std::unordered_map<std::string, std::string>{{"PEP1K", "Q1;Q2"}, {"PEP2K", "Q2;Q3"}}));
  const Table back = store.get_peptide_df();
  EXPECT_EQ(back.values<std::string>("digest_type")[1], "Unknown");
  // The stored list keeps its repeat, so duplicates are removed only when the map is made.
  EXPECT_EQ(store.get_modified_peptide_df().list<std::int64_t>("peptide_indices").row(1).size(), 3u);
}

TEST(Store, TruncatedOrForeignFilesAreErrorsNamingTheFile) {
  TempDir tmp;
  const fs::path good = tmp / "good.ddb";
  // The store is a temporary that ends with this statement, before the file is read as raw bytes
  // below.
  LibraryStore(good).ingest_candidate_df(candidates());
  // The first half of a real library file, and a library of another schema.
  const fs::path truncated = tmp / "truncated.ddb";
  {
    std::ifstream in(good, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  const fs::path foreign = tmp / "foreign.ddb";
  // This is a valid database with a candidate table, so a check that the table exists is not
  // enough: the column the read needs is what it lacks.
  Store(foreign).execute_sql("CREATE TABLE candidate (something VARCHAR)");
  for (const auto& file : {truncated, foreign, tmp / "missing.ddb"}) {
    try {
      // Opening and reading are both inside the try block, because the error may come from either
      // step.
      LibraryStore(file, true).get_selected_original_indices();
      // This failure does not leave the test, so the remaining files are still tried.
      ADD_FAILURE() << file << ": no error";
    } catch (const karvost::Error& e) {
      EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(fs::exists(tmp / "missing.ddb"));  // a read-only open creates nothing
}

TEST(Store, ReadOnlyStoresRefuseBuildsAndPrecursorSchemaDeclaresTheKeys) {
  TempDir tmp;
  {
    LibraryStore rw(tmp / "lib.ddb");
    rw.create_protein_table();
    // The precursor schema declares PARTITION_KEY from the partition (whose
    // keys hold ";") and creates the table with the ccs columns on request.
    rw.execute_sql(LibraryStore::precursor_schema("precursor", Partition(), true));
    const Table cols = rw.fetch_df(
        "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'precursor' "
        "ORDER BY ordinal_position");
    auto names = cols.values<std::string>("column_name");
    std::vector<std::string> expected = LibraryStore::PRECURSOR_TABLE_COLUMNS;
    expected.insert(expected.end(), {"ccs", "mobility"});
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), expected);
    // enum_range lists the labels of the type in the order they were declared, so row 0 is the
    // first key of the partition.
    const Table labels = rw.fetch_df("SELECT unnest(enum_range(NULL::PARTITION_KEY)) AS k");
    EXPECT_EQ(labels.num_rows(), 27u);
    EXPECT_EQ(labels.values<std::string>("k")[0], "n_aas=(1-15);n_mods=(0-1);n_missed_cleavages=(0-1)");
  }
  LibraryStore ro(tmp / "lib.ddb", true);
  // The protein table was created above, so the error for a missing source table cannot be the
  // cause. The refusal comes from the store being read-only.
  EXPECT_THROW(build_peptide_table(ro, "trypsin", 1, {7, 35}), karvost::PermissionError);
  EXPECT_THROW(ro.ingest_from_temporary_table("SELECT 1"), karvost::PermissionError);
}

}  // namespace
