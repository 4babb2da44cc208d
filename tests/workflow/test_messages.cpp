// Queue items survive their byte encoding, and items that are damaged,
// too large, too deep or of the wrong shape are refused with a clear error.
#include <gtest/gtest.h>

#include "workflow/messages.h"

namespace kw = karvost::workflow;
using kw::MainInboxData;
using kw::MessageType;

// The text a type travels under and the name of its enumerator are two separate things, so each is
// pinned on its own: AGGREGATE_RESULT travels as "aggregate_results_started", while
// message_type_name gives back the enumerator's spelling. The first and last entries and the count
// of 18 fix the ends of the list; adding a type means changing the count here.
TEST(Messages, TypeValuesAndNamesInDeclarationOrder) {
  const auto& all = kw::all_message_types();
  ASSERT_EQ(all.size(), 18u);
  EXPECT_EQ(kw::message_type_value(all.front()), "vyx_worker_started");
  EXPECT_EQ(kw::message_type_value(all.back()), "optimization_state_saved");
  EXPECT_EQ(kw::message_type_value(MessageType::AGGREGATE_RESULT), "aggregate_results_started");
  EXPECT_EQ(kw::message_type_name(MessageType::LIBRARY_USED_IN_ALL_RUNS), "LIBRARY_USED_IN_ALL_RUNS");
  // This also catches two types sharing one text: the lookup can return only one of them, so the
  // other would fail to come back as itself.
  for (auto t : all) EXPECT_EQ(kw::message_type_from_value(kw::message_type_value(t)), t);
  EXPECT_THROW(kw::message_type_from_value("no_such_type"), kw::MessageDecodeError);
  EXPECT_EQ(kw::main_inbox_data_value(MainInboxData::OPTIMIZATION_FILE), "optimization_file");
  EXPECT_EQ(kw::library_inbox_data_value(kw::LibraryInboxData::N_BATCHES), "n_batches");
}

// Encoding, decoding and comparing with == covers the whole item, so a field lost on the way fails
// here as long as the item's equality looks at it.
TEST(Messages, EveryItemKindRoundTrips) {
  // The items differ in payload shape: none given, a data map, or an error record. The data values
  // cover integers, text, a list of texts, a boolean and an explicit null. The braces in "boom {}"
  // must come through as plain text, and the error record mixes text entries with a number.
  std::vector<kw::MainInboxMessage> mains = {
      kw::make_message(MessageType::VYX_WORKER_STARTED),
      kw::make_message(MessageType::VYX_FILE_CONVERTED,
                       {{MainInboxData::RUN_INDEX, 3}, {MainInboxData::RUN_NAME, "run_0003"}}),
      kw::make_message(MessageType::VYX_ALL_COMPLETED,
                       {{MainInboxData::VYX_PATH, "/o/converted.vyx"},
                        {MainInboxData::RUN_NAMES, kw::Json::array({"run_0000", "run_0001"})}}),
      kw::make_message(MessageType::ANALYSIS_COMPLETED,
                       {{MainInboxData::RUN_INDEX, 1},
                        {MainInboxData::BATCH_INDEX, 2},
                        {MainInboxData::PRECURSOR_FILE, "p.parquet"},
                        {MainInboxData::FRAGMENT_FILE, "f.parquet"},
                        {MainInboxData::OPTIMIZATION_FILE, nullptr}}),
      kw::make_message(MessageType::AGGREGATION_COMPLETED, {{MainInboxData::AGGREGATION_SUCCESS, false},
                                                            {MainInboxData::AGGREGATION_ERROR, "boom {}"}}),
      kw::make_error_message(MessageType::LIBRARY_ERROR,
                             kw::Json{{"exception_type", "ValueError"}, {"current_batch_index", "unknown"},
                                      {"n_library_batches", 4}}),
  };
  for (const auto& m : mains) {
    auto back = kw::decode_main_inbox_message(kw::encode_item(m));
    EXPECT_EQ(back, m) << kw::message_type_name(m.type);
  }
  // Equality compares whole messages; this reads a decoded entry through its typed accessor, as a
  // receiver would. mains[1] was built with RUN_INDEX 3.
  EXPECT_EQ(kw::decode_main_inbox_message(kw::encode_item(mains[1])).get_int(MainInboxData::RUN_INDEX), 3);

  kw::LibraryInboxMessage lib{MessageType::ANALYSIS_COMPLETED, 7};
  EXPECT_EQ(kw::decode_library_inbox_message(kw::encode_item(lib)), lib);
  kw::WorkerLogRecord rec{"SUCCESS", "text with {braces} and <angles>", "Analysis Worker run-0 / library-1"};
  EXPECT_EQ(kw::decode_worker_log_record(kw::encode_item(rec)), rec);
  EXPECT_EQ(kw::decode_text_item(kw::encode_item(std::string("alive"))), "alive");
  EXPECT_TRUE(kw::is_none_item(kw::encode_none()));
  EXPECT_FALSE(kw::is_none_item(kw::encode_item(rec)));
}

TEST(Messages, PayloadAccessorsCheckPresenceAndType) {
  // BATCH_INDEX is 0 on purpose: a zero is still present, so asking for it as text is a type
  // error, not a missing key. RUN_INDEX is absent and gives the key error instead.
  auto m = kw::make_message(MessageType::LIBRARY_BATCH_COMPLETED,
                            {{MainInboxData::BATCH_INDEX, 0}, {MainInboxData::LIBRARY_BATCH_PATH, "b0.ddb"}});
  EXPECT_EQ(m.get_text(MainInboxData::LIBRARY_BATCH_PATH), "b0.ddb");
  EXPECT_THROW(m.get_text(MainInboxData::BATCH_INDEX), karvost::TypeError);
  EXPECT_THROW(m.get_int(MainInboxData::RUN_INDEX), karvost::KeyError);
  EXPECT_THROW(m.error_record(), karvost::TypeError);
  // A message built without data behaves like one whose data lacks the key: KeyError, not
  // TypeError.
  EXPECT_THROW(kw::make_message(MessageType::LIBRARY_COMPLETED).get_int(MainInboxData::RUN_INDEX), karvost::KeyError);
}

TEST(Messages, MalformedItemsAreRefused) {
  using J = kw::Json;
  // Wraps a body in the "main" envelope, so that a case built with it gets past the check of the
  // kind and is refused for its body.
  auto main_item = [](J body) { return kw::encode_json(J{{"kind", "main"}, {"item", std::move(body)}}); };
  struct Case {
    const char* what;
    kw::Bytes bytes;
  };
  std::vector<Case> cases = {
      {"not CBOR", kw::Bytes{0xff, 0x00, 0x13}},
      {"cut short", [] { auto b = kw::encode_item(kw::make_message(MessageType::VYX_WORKER_STARTED)); b.pop_back(); return b; }()},
      {"untagged", kw::encode_json(J{{"type", "vyx_worker_started"}, {"flag", true}})},
      {"other kind", kw::encode_item(kw::WorkerLogRecord{"INFO", "x", "w"})},
      {"unknown type", main_item(J{{"type", "format_disk"}, {"flag", true}})},
      {"two payloads", main_item(J{{"type", "vyx_worker_started"}, {"flag", true}, {"data", J::object()}})},
      {"unknown key", main_item(J{{"type", "vyx_file_converted"}, {"data", {{"RUN_CMD", "rm -rf"}}}})},
      {"index as text", main_item(J{{"type", "vyx_file_converted"}, {"data", {{"RUN_INDEX", "0"}}}})},
      {"names not texts", main_item(J{{"type", "vyx_all_completed"}, {"data", {{"RUN_NAMES", J::array({1, 2})}}}})},
      {"nested error entry", main_item(J{{"type", "vyx_error"}, {"error", {{"context", J::object()}}}})},
  };
  // Nesting far beyond any real item.
  J deep = 1;
  // Each turn puts the value inside one more array, leaving the 1 under 200 of them. Encoding
  // happens outside the expectation below, so encode_json has to accept this depth; the refusal
  // must come from the decoder.
  for (int i = 0; i < 200; ++i) deep = J::array({deep});
  cases.push_back({"too deep", kw::encode_json(J{{"kind", "main"}, {"item", deep}})});
  for (const auto& c : cases)
    EXPECT_THROW(kw::decode_main_inbox_message(c.bytes), kw::MessageDecodeError) << c.what;

  // Size limits hold on both sides.
  kw::Bytes huge(kw::MAX_MESSAGE_BYTES + 1, 0x60);
  EXPECT_THROW(kw::decode_json(huge), kw::MessageDecodeError);
  // The text alone is exactly MAX_MESSAGE_BYTES long, so the other fields push the item over the
  // limit. The sender gets a ValueError, the reader of oversized bytes a MessageDecodeError.
  EXPECT_THROW(kw::encode_item(kw::WorkerLogRecord{"INFO", std::string(kw::MAX_MESSAGE_BYTES, 'x'), "w"}),
               karvost::ValueError);

  // Library inbox: a request without a batch index, a type that is no request.
  EXPECT_THROW(kw::decode_library_inbox_message(kw::encode_item(kw::LibraryInboxMessage{MessageType::ANALYSIS_COMPLETED, {}})),
               kw::MessageDecodeError);
  // The batch index is given here, which leaves the type as the reason for the refusal.
  EXPECT_THROW(kw::decode_library_inbox_message(kw::encode_item(kw::LibraryInboxMessage{MessageType::VYX_ERROR, 1})),
               kw::MessageDecodeError);
}

TEST(Messages, RecordsRoundTripAndErrorRecordsCarryTheFiveEntries) {
  // Two runs of three batches, indexed as grid[run][batch]; the task at [1][2] carries the same
  // pair of indices. Cells left untouched keep their defaults and have no file pair, so the round
  // trip covers tasks with and without files.
  kw::AnalysisTaskGrid grid(2, std::vector<kw::AnalysisTask>(3));
  grid[1][2] = kw::AnalysisTask{1, 2, kw::TaskStatus::COMPLETED, std::make_pair("p.parquet", "f.parquet")};
  grid[0][0].status = kw::TaskStatus::EMPTY;
  EXPECT_EQ(kw::grid_from_json(kw::grid_to_json(grid)), grid);
  EXPECT_EQ(kw::AnalysisTask{}.status, kw::TaskStatus::SUBMITTED);
  // An unknown status text is an error; it does not fall back to the default SUBMITTED.
  EXPECT_THROW(kw::AnalysisTask::from_json(kw::Json{{"run_index", 0}, {"batch_index", 0}, {"status", "done"}}),
               kw::MessageDecodeError);

  kw::TaskResults r{true, "VYX conversion completed successfully."};
  EXPECT_EQ(kw::TaskResults::from_json(r.to_json()), r);
  // A missing message reads back as no value, which stays distinct from an empty text.
  EXPECT_EQ(kw::TaskResults::from_json(kw::Json{{"success", false}}).message, std::nullopt);

  // The type and message entries come from the exception, the operation and context from the
  // caller. For the traceback only its presence is checked.
  auto rec = kw::make_task_error_record(karvost::ValueError("bad run"), "peptide_search", "Processing run 1, batch 2");
  EXPECT_EQ(rec["exception_type"], "ValueError");
  EXPECT_EQ(rec["exception_message"], "bad run");
  EXPECT_EQ(rec["current_operation"], "peptide_search");
  EXPECT_EQ(rec["context"], "Processing run 1, batch 2");
  EXPECT_TRUE(rec.contains("traceback"));
  // A standard exception is reported under a name of the same style as the program's own errors,
  // not under its C++ type name.
  EXPECT_EQ(kw::exception_type_name(std::runtime_error("x")), "RuntimeError");
}
