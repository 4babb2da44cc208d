/*
 * Turns the items exchanged through the coordinator and worker queues into CBOR bytes and back,
 * refusing input that does not fit. On the way out a message becomes a JSON tree, is wrapped as
 * {"kind", "item"} and is encoded under a size limit. On the way in the bytes pass the size and
 * depth limits, then the kind tag, then the checks on individual fields, before a typed message is
 * built. Two constant tables supply the texts for message types and payload keys, and both are
 * indexed by enum value, so their order must follow the enums in the header. Malformed input ends
 * in MessageDecodeError, raised through one helper.
 */
#include "workflow/messages.h"

#include <array>
#include <cmath>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include <fmt/format.h>

namespace karvost::workflow {

namespace {

// One row of the message type table. The views point at string literals, so they stay valid for
// the whole program and can be returned to callers without copying.
struct TypeInfo {
  MessageType type;
  std::string_view name;
  std::string_view value;
};

// Rows must stand in the enum's declaration order, because message_type_value and
// message_type_name use the enum's number as the index: AGGREGATE_RESULT is 14 and so reads the
// fifteenth row. A new member needs a row at the matching place and a larger array size; a row in
// the wrong place would silently give its neighbours the wrong texts.
constexpr std::array<TypeInfo, 18> kTypes{{
    {MessageType::VYX_WORKER_STARTED, "VYX_WORKER_STARTED", "vyx_worker_started"},
    {MessageType::VYX_FILE_CONVERTED, "VYX_FILE_CONVERTED", "vyx_file_converted"},
    {MessageType::VYX_ALL_COMPLETED, "VYX_ALL_COMPLETED", "vyx_all_completed"},
    {MessageType::VYX_ERROR, "VYX_ERROR", "vyx_error"},
    {MessageType::LIBRARY_WORKER_STARTED, "LIBRARY_WORKER_STARTED", "library_worker_started"},
    {MessageType::BASE_LIBRARY_CREATED, "BASE_LIBRARY_CREATED", "base_library_created"},
    {MessageType::LIBRARY_BATCH_COMPLETED, "LIBRARY_BATCH_COMPLETED", "library_batch_completed"},
    {MessageType::LIBRARY_COMPLETED, "LIBRARY_COMPLETED", "library_completed"},
    {MessageType::LIBRARY_USED_IN_ALL_RUNS, "LIBRARY_USED_IN_ALL_RUNS", "library_used_in_all_runs"},
    {MessageType::LIBRARY_ERROR, "LIBRARY_ERROR", "library_error"},
    {MessageType::ANALYSIS_COMPLETED, "ANALYSIS_COMPLETED", "analysis_completed"},
    {MessageType::ANALYSIS_ERROR, "ANALYSIS_ERROR", "analysis_error"},
    {MessageType::SHUTDOWN_WORKER, "SHUTDOWN_WORKER", "shutdown_worker"},
    {MessageType::SHUTDOWN_MANAGER, "SHUTDOWN_MANAGER", "shutdown_manager"},
    {MessageType::AGGREGATE_RESULT, "AGGREGATE_RESULT", "aggregate_results_started"},
    {MessageType::AGGREGATION_COMPLETED, "AGGREGATION_COMPLETED", "aggregation_completed"},
    {MessageType::UNHANDLED_ERROR, "UNHANDLED_ERROR", "unhandled_error"},
    {MessageType::OPTIMIZATION_STATE_SAVED, "OPTIMIZATION_STATE_SAVED", "optimization_state_saved"},
}};

struct KeyInfo {
  MainInboxData key;
  std::string_view name;
  std::string_view value;
};

// Follows the same index rule as kTypes: OPTIMIZATION_FILE is 10 in its enum and must be the
// eleventh row here. The upper-case name, not the lower-case value, is what payload_to_json writes
// and key_from_name looks up, so changing a name changes the encoded form.
constexpr std::array<KeyInfo, 14> kKeys{{
    {MainInboxData::VYX_PATH, "VYX_PATH", "vyx_path"},
    {MainInboxData::RUN_NAME, "RUN_NAME", "run_name"},
    {MainInboxData::RUN_NAMES, "RUN_NAMES", "run_names"},
    {MainInboxData::LIBRARY_PATH, "LIBRARY_PATH", "library_path"},
    {MainInboxData::RUN_INDEX, "RUN_INDEX", "run_index"},
    {MainInboxData::N_LIBRARY_BATCHES, "N_LIBRARY_BATCHES", "n_library_batches"},
    {MainInboxData::BATCH_INDEX, "BATCH_INDEX", "batch_index"},
    {MainInboxData::LIBRARY_BATCH_PATH, "LIBRARY_BATCH_PATH", "library_batch_path"},
    {MainInboxData::PRECURSOR_FILE, "PRECURSOR_FILE", "precursor_file"},
    {MainInboxData::FRAGMENT_FILE, "FRAGMENT_FILE", "fragment_file"},
    {MainInboxData::OPTIMIZATION_FILE, "OPTIMIZATION_FILE", "optimization_file"},
    {MainInboxData::ERROR_MESSAGE, "ERROR_MESSAGE", "error_message"},
    {MainInboxData::AGGREGATION_SUCCESS, "AGGREGATION_SUCCESS", "aggregation_success"},
    {MainInboxData::AGGREGATION_ERROR, "AGGREGATION_ERROR", "aggregation_error"},
}};

// Which payload value types a key admits.
enum class Kind { Integer, Text, TextList, Boolean, TextOrNull };

// Drives the type check on decoded payloads. A key without a case of its own counts as text, so a
// new key holding a number, list or boolean must be added here or its messages will be refused on
// decoding.
Kind key_kind(MainInboxData key) {
  switch (key) {
    case MainInboxData::RUN_INDEX:
    case MainInboxData::N_LIBRARY_BATCHES:
    case MainInboxData::BATCH_INDEX:
      return Kind::Integer;
    case MainInboxData::RUN_NAMES:
      return Kind::TextList;
    case MainInboxData::AGGREGATION_SUCCESS:
      return Kind::Boolean;
    case MainInboxData::OPTIMIZATION_FILE:
      return Kind::TextOrNull;
    default:
      return Kind::Text;
  }
}

// The tests are strict and convert nothing: 3 is an integer, but 3.0, "3" and true are not. Signed
// and unsigned integers both pass as Integer.
bool value_has_kind(const Json& v, Kind kind) {
  switch (kind) {
    case Kind::Integer:
      return v.is_number_integer();
    case Kind::Text:
      return v.is_string();
    case Kind::TextOrNull:
      return v.is_string() || v.is_null();
    case Kind::Boolean:
      return v.is_boolean();
    case Kind::TextList:
      // An empty array passes as a text list, while one element that is not a string rejects the
      // whole list.
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!e.is_string()) return false;
      return true;
  }
  return false;
}

// Being noreturn, it lets the lookup functions end in a call to it without a return value after
// the loop. Checks that call it can likewise rely on their condition in the lines that follow.
[[noreturn]] void decode_fail(const std::string& what) { throw MessageDecodeError(what); }

// A SAX handler that builds the tree like the library's own DOM parser
// but refuses nesting deeper than the limit, so that a hostile item cannot
// exhaust the stack while it is decoded.
class DepthLimitedSax {
 public:
  // The tree builder keeps a reference to root, so root must outlive this handler. The false
  // argument turns off throwing on parse errors, which are reported through parse_error and a
  // false return instead.
  DepthLimitedSax(Json& root, int max_depth) : dom_(root, false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  // The depth is tested before the builder sees the container, and the short circuit means a
  // refused container is never added to the tree. Returning false from a handler method stops the
  // parse.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(std::string& k) { return dom_.key(k); }
  // Leaving a container gives its level back, so the limit applies to containers open at the same
  // time, not to their total number. A long list of shallow objects therefore passes.
  bool end_object() { --depth_; return dom_.end_object(); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() { --depth_; return dom_.end_array(); }
  // Keeps the text for decode_json to raise later, since returning false only ends the parse and
  // carries no reason with it.
  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& ex) {
    error_ = fmt::format("malformed item at byte {}: {}", pos, ex.what());
    (void)token;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  // Counts first and compares afterwards, so with a limit of 32 the 32nd nested container is
  // accepted and the 33rd refused. The count is not restored on refusal, as the parse ends there.
  bool enter() {
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int max_depth_;
  int depth_ = 0;
  bool too_deep_ = false;
  // Stays empty when the parse stops because of depth, which is why decode_json looks at
  // too_deep() before this text.
  std::string error_;
};

Json payload_to_json(const MainInboxPayload& payload) {
  Json out = Json::object();
  // The payload is a std::map, so keys come out in enum order whatever order they were inserted
  // in. As the JSON type keeps insertion order, equal payloads give the same sequence of entries.
  for (const auto& [key, value] : payload) out[std::string(main_inbox_data_name(key))] = value;
  return out;
}

// Reverse of the naming in payload_to_json. The match is exact and case-sensitive, so "RUN_INDEX"
// is found and "run_index" is refused.
MainInboxData key_from_name(std::string_view name) {
  for (const auto& k : kKeys)
    if (k.name == name) return k.key;
  decode_fail(fmt::format("unknown payload key '{}'", name));
}

// Returns a reference into j, so the caller must keep j alive or copy the text. It also proves
// that j is an object, which later lookups in the same function rely on.
const std::string& require_text(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j.at(key).is_string())
    decode_fail(fmt::format("item field '{}' must be a text", key));
  return j.at(key).get_ref<const std::string&>();
}

}  // namespace

// ---- Names and values ----------------------------------------------------

const std::vector<MessageType>& all_message_types() {
  // Built once, on the first call, and shared by later callers; initialisation of a local static
  // is thread-safe. The returned reference stays valid afterwards.
  static const std::vector<MessageType> all = [] {
    std::vector<MessageType> v;
    for (const auto& t : kTypes) v.push_back(t.type);
    return v;
  }();
  return all;
}

// The checked at() throws std::out_of_range for a number outside the table, such as one produced
// by a bad cast, instead of reading past its end.
std::string_view message_type_value(MessageType type) { return kTypes.at(static_cast<int>(type)).value; }
std::string_view message_type_name(MessageType type) { return kTypes.at(static_cast<int>(type)).name; }

// Searches by value and not by name, so "vyx_error" is accepted and "VYX_ERROR" is refused. The
// linear scan also means this direction does not depend on the row order.
MessageType message_type_from_value(std::string_view value) {
  for (const auto& t : kTypes)
    if (t.value == value) return t.type;
  decode_fail(fmt::format("unknown message type '{}'", value));
}

// UNHANDLED_ERROR is not included despite its name, so code that branches on this function must
// handle that type separately.
bool is_error_message(MessageType type) {
  return type == MessageType::VYX_ERROR || type == MessageType::LIBRARY_ERROR ||
         type == MessageType::ANALYSIS_ERROR;
}

std::string_view main_inbox_data_value(MainInboxData key) { return kKeys.at(static_cast<int>(key)).value; }
std::string_view main_inbox_data_name(MainInboxData key) { return kKeys.at(static_cast<int>(key)).name; }

const std::vector<MainInboxData>& all_main_inbox_data() {
  static const std::vector<MainInboxData> all = [] {
    std::vector<MainInboxData> v;
    for (const auto& k : kKeys) v.push_back(k.key);
    return v;
  }();
  return all;
}

std::string_view library_inbox_data_value(LibraryInboxData key) {
  switch (key) {
    case LibraryInboxData::BATCH_INDEX: return "batch_index";
    case LibraryInboxData::LIBRARY_PATH: return "library_path";
    case LibraryInboxData::N_BATCHES: return "n_batches";
  }
  // Reached only for a number that matches no enumerator, since each of them returns from the
  // switch.
  return "";
}

std::string_view task_status_value(TaskStatus status) {
  switch (status) {
    case TaskStatus::EMPTY: return "empty";
    case TaskStatus::SUBMITTED: return "submitted";
    case TaskStatus::COMPLETED: return "completed";
    case TaskStatus::FAILED: return "failed";
  }
  return "";
}

TaskStatus task_status_from_value(std::string_view value) {
  // Compares against the output of task_status_value, so the texts are kept in one place. A new
  // status must be added to this list as well as to that switch, or it could be written but not
  // read back.
  for (auto s : {TaskStatus::EMPTY, TaskStatus::SUBMITTED, TaskStatus::COMPLETED, TaskStatus::FAILED})
    if (task_status_value(s) == value) return s;
  decode_fail(fmt::format("unknown task status '{}'", value));
}

// ---- Records -------------------------------------------------------------

Json AnalysisTask::to_json() const {
  Json j = Json::object();
  j["run_index"] = run_index;
  j["batch_index"] = batch_index;
  j["status"] = std::string(task_status_value(status));
  // The pair becomes a two-element array, precursor path first and fragment path second. A cell
  // without results gets an explicit null, so the field is present either way.
  if (result_files)
    j["result_files"] = Json::array({result_files->first.string(), result_files->second.string()});
  else
    j["result_files"] = nullptr;
  return j;
}

// The two indices are required, while status and result_files may be missing. A missing status
// leaves the struct's default, SUBMITTED, and a missing or null result_files leaves the optional
// empty.
AnalysisTask AnalysisTask::from_json(const Json& j) {
  if (!j.is_object()) decode_fail("an analysis task must be a mapping");
  AnalysisTask t;
  if (!j.contains("run_index") || !j["run_index"].is_number_integer())
    decode_fail("analysis task field 'run_index' must be an integer");
  if (!j.contains("batch_index") || !j["batch_index"].is_number_integer())
    decode_fail("analysis task field 'batch_index' must be an integer");
  t.run_index = j["run_index"].get<int>();
  t.batch_index = j["batch_index"].get<int>();
  if (j.contains("status")) t.status = task_status_from_value(require_text(j, "status"));
  if (j.contains("result_files") && !j["result_files"].is_null()) {
    const auto& rf = j["result_files"];
    // The size test comes before the element tests so that rf[0] and rf[1] exist when they are
    // read. An array of one or three paths is refused, not padded or cut.
    if (!rf.is_array() || rf.size() != 2 || !rf[0].is_string() || !rf[1].is_string())
      decode_fail("analysis task field 'result_files' must be a pair of paths");
    t.result_files = std::make_pair(std::filesystem::path(rf[0].get<std::string>()),
                                    std::filesystem::path(rf[1].get<std::string>()));
  }
  return t;
}

Json grid_to_json(const AnalysisTaskGrid& grid) {
  Json rows = Json::array();
  for (const auto& row : grid) {
    Json r = Json::array();
    for (const auto& cell : row) r.push_back(cell.to_json());
    rows.push_back(std::move(r));
  }
  return rows;
}

// The shape is taken as it comes: an empty list gives an empty grid, and rows may differ in
// length. Each cell keeps the run_index and batch_index stored in it; they are not derived from
// its position.
AnalysisTaskGrid grid_from_json(const Json& j) {
  if (!j.is_array()) decode_fail("a task grid must be a list of rows");
  AnalysisTaskGrid grid;
  for (const auto& row : j) {
    if (!row.is_array()) decode_fail("a task grid row must be a list");
    // The reference into grid is used only until the next emplace_back, which may move the rows to
    // new storage.
    auto& out = grid.emplace_back();
    for (const auto& cell : row) out.push_back(AnalysisTask::from_json(cell));
  }
  return grid;
}

Json TaskResults::to_json() const {
  Json j = Json::object();
  j["success"] = success;
  j["message"] = message ? Json(*message) : Json(nullptr);
  return j;
}

TaskResults TaskResults::from_json(const Json& j) {
  if (!j.is_object() || !j.contains("success") || !j["success"].is_boolean())
    decode_fail("task results need a boolean 'success'");
  TaskResults r;
  r.success = j["success"].get<bool>();
  // Absent and null both mean no message. A present value of another type, such as a number, is
  // refused by require_text and not turned into text.
  if (j.contains("message") && !j["message"].is_null()) r.message = require_text(j, "message");
  return r;
}

// ---- Error records -------------------------------------------------------

std::string exception_type_name(const std::exception& error) {
  if (const auto* e = dynamic_cast<const Error*>(&error)) return e->kind();
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&error)) return "IndexError";
  if (dynamic_cast<const std::system_error*>(&error)) return "OSError";
  if (dynamic_cast<const std::runtime_error*>(&error)) return "RuntimeError";
  return "Exception";
}

// Produces text values only, which fits the text-or-integer rule that main_inbox_message_from_json
// applies to records. As an example, runtime_error("disk full") during "search" with context "run
// 2" gives the traceback "RuntimeError: disk full", then a second line "  during search (run 2)".
TaskErrorRecord make_task_error_record(const std::exception& error, std::string_view current_operation,
                                       std::string_view context) {
  TaskErrorRecord r = Json::object();
  const std::string type = exception_type_name(error);
  r["exception_type"] = type;
  r["exception_message"] = std::string(error.what());
  // No stack of the throw point survives in C++; the trace names the
  // exception and where the task was, which is what a reader acts on.
  r["traceback"] = fmt::format("{}: {}\n  during {} ({})", type, error.what(), current_operation, context);
  r["current_operation"] = std::string(current_operation);
  r["context"] = std::string(context);
  return r;
}

// ---- Main inbox messages ---------------------------------------------------

bool MainInboxMessage::has(MainInboxData key) const {
  // get_if yields null when the payload is the flag or an error record, so the answer is then
  // false and nothing is thrown. Entries of an error record are not visible through this method.
  const auto* p = std::get_if<MainInboxPayload>(&payload);
  return p && p->count(key) > 0;
}

// Separates the two failures by text: a message with no mapping at all, and a mapping without this
// key. The returned reference points into the payload and lasts only as long as that payload is
// left in place.
const Json& MainInboxMessage::at(MainInboxData key) const {
  const auto* p = std::get_if<MainInboxPayload>(&payload);
  if (!p) throw KeyError(fmt::format("'{}': the message {} carries no mapping", main_inbox_data_name(key),
                                     message_type_name(type)));
  auto it = p->find(key);
  if (it == p->end())
    throw KeyError(fmt::format("'{}' missing in message {}", main_inbox_data_name(key), message_type_name(type)));
  return it->second;
}

// A missing key fails in at() with KeyError before the type is looked at, so TypeError here means
// that the key exists with another kind of value. The other typed getters work the same way.
std::int64_t MainInboxMessage::get_int(MainInboxData key) const {
  const auto& v = at(key);
  if (!v.is_number_integer()) throw TypeError(fmt::format("'{}' must be an integer", main_inbox_data_name(key)));
  return v.get<std::int64_t>();
}

std::string MainInboxMessage::get_text(MainInboxData key) const {
  const auto& v = at(key);
  if (!v.is_string()) throw TypeError(fmt::format("'{}' must be a text", main_inbox_data_name(key)));
  return v.get<std::string>();
}

bool MainInboxMessage::get_bool(MainInboxData key) const {
  const auto& v = at(key);
  if (!v.is_boolean()) throw TypeError(fmt::format("'{}' must be a boolean", main_inbox_data_name(key)));
  return v.get<bool>();
}

const TaskErrorRecord& MainInboxMessage::error_record() const {
  // Decides by the alternative the payload holds, not by the message type, so is_error_message
  // alone does not guarantee that this call succeeds.
  const auto* r = std::get_if<TaskErrorRecord>(&payload);
  if (!r) throw TypeError(fmt::format("the message {} carries no error record", message_type_name(type)));
  return *r;
}

MainInboxMessage make_message(MessageType type, bool flag) {
  MainInboxMessage m;
  m.type = type;
  m.payload = flag;
  return m;
}

MainInboxMessage make_message(MessageType type, MainInboxPayload payload) {
  MainInboxMessage m;
  m.type = type;
  m.payload = std::move(payload);
  return m;
}

MainInboxMessage make_error_message(MessageType type, TaskErrorRecord record) {
  MainInboxMessage m;
  m.type = type;
  // Names the alternative outright instead of assigning. Json converts to and from many types, so
  // this fixes which member of the variant is held without relying on conversion rules.
  m.payload.emplace<TaskErrorRecord>(std::move(record));
  return m;
}

// The name of the payload field tells the reader which alternative was held: a worker start
// becomes {"type": "vyx_worker_started", "flag": true}. Exactly one of the three fields is
// written, which is what the decoder demands.
Json main_inbox_message_to_json(const MainInboxMessage& m) {
  Json j = Json::object();
  j["type"] = std::string(message_type_value(m.type));
  if (const auto* b = std::get_if<bool>(&m.payload)) {
    j["flag"] = *b;
  } else if (const auto* p = std::get_if<MainInboxPayload>(&m.payload)) {
    j["data"] = payload_to_json(*p);
  } else {
    j["error"] = std::get<TaskErrorRecord>(m.payload);
  }
  return j;
}

MainInboxMessage main_inbox_message_from_json(const Json& j) {
  MainInboxMessage m;
  m.type = message_type_from_value(require_text(j, "type"));
  // Counts the payload fields present. An item with both 'flag' and 'data' gives 2 and one with
  // neither gives 0; both are refused, so the branches below never have to choose between
  // competing payloads.
  int forms = int(j.contains("flag")) + int(j.contains("data")) + int(j.contains("error"));
  if (forms != 1) decode_fail("a main inbox item needs exactly one of 'flag', 'data', 'error'");
  if (j.contains("flag")) {
    if (!j["flag"].is_boolean()) decode_fail("item field 'flag' must be a boolean");
    m.payload = j["flag"].get<bool>();
  } else if (j.contains("error")) {
    const auto& r = j["error"];
    if (!r.is_object()) decode_fail("an error record must be a mapping");
    // Entry names are left open, because tasks add their own to the common five. Values are
    // limited to texts and integers, so nested mappings, booleans and nulls are refused.
    for (const auto& [k, v] : r.items())
      if (!(v.is_string() || v.is_number_integer()))
        decode_fail(fmt::format("error record entry '{}' must be a text or an integer", k));
    m.payload.emplace<TaskErrorRecord>(r);
  } else {
    const auto& d = j["data"];
    if (!d.is_object()) decode_fail("item field 'data' must be a mapping");
    MainInboxPayload payload;
    for (const auto& [k, v] : d.items()) {
      // An unknown name fails here, before its value is examined. The kind check then guards the
      // typed getters: a RUN_INDEX of "3" is refused now instead of failing later in get_int.
      auto key = key_from_name(k);
      if (!value_has_kind(v, key_kind(key)))
        decode_fail(fmt::format("payload value '{}' has the wrong type", k));
      payload.emplace(key, v);
    }
    m.payload = std::move(payload);
  }
  return m;
}

// ---- Encoding --------------------------------------------------------------

Bytes encode_json(const Json& value) {
  Bytes out = Json::to_cbor(value);
  if (out.size() > MAX_MESSAGE_BYTES)
    throw ValueError(fmt::format("queue item of {} bytes exceeds the limit of {} bytes", out.size(),
                                 MAX_MESSAGE_BYTES));
  return out;
}

Json decode_json(std::span<const std::uint8_t> bytes, std::size_t max_bytes) {
  // Tested before parsing, so an oversized item costs no tree building.
  if (bytes.size() > max_bytes)
    decode_fail(fmt::format("queue item of {} bytes exceeds the limit of {} bytes", bytes.size(), max_bytes));
  Json root;
  DepthLimitedSax sax(root, MAX_MESSAGE_DEPTH);
  bool ok = false;
  try {
    // The last argument asks for the whole input to be consumed, so extra bytes after a complete
    // item make the parse fail.
    ok = Json::sax_parse(bytes.begin(), bytes.end(), &sax, nlohmann::json::input_format_t::cbor, true);
  } catch (const nlohmann::json::exception& e) {
    decode_fail(fmt::format("malformed item: {}", e.what()));
  }
  if (!ok) {
    if (sax.too_deep()) decode_fail(fmt::format("queue item nested deeper than {}", MAX_MESSAGE_DEPTH));
    decode_fail(sax.error().empty() ? std::string("malformed item") : sax.error());
  }
  return root;
}

namespace {
// The envelope counts towards the depth limit: in a main item holding RUN_NAMES, the envelope, the
// message, its 'data' mapping and the list make four of the 32 levels.
Json kind_tagged(std::string_view kind, Json body) {
  Json j = Json::object();
  j["kind"] = std::string(kind);
  j["item"] = std::move(body);
  return j;
}

// Checks the tag before handing out the body, so an item put on the wrong queue is reported by
// both kinds and not as a puzzling field error. A null body is accepted here, because only the
// presence of 'item' is tested; the caller checks its type.
Json expect_kind(std::span<const std::uint8_t> bytes, std::string_view kind) {
  Json j = decode_json(bytes);
  if (!j.is_object() || !j.contains("kind") || !j["kind"].is_string() || !j.contains("item"))
    decode_fail("a queue item must be a tagged mapping");
  const auto& k = j["kind"].get_ref<const std::string&>();
  if (k != kind) decode_fail(fmt::format("expected a {} item, got a {} item", kind, k));
  // The body is an element of the local tree, not the tree itself, so without the move it would be
  // copied in full.
  return std::move(j["item"]);
}
}  // namespace

Bytes encode_item(const MainInboxMessage& m) { return encode_json(kind_tagged("main", main_inbox_message_to_json(m))); }

Bytes encode_item(const LibraryInboxMessage& m) {
  Json body = Json::object();
  body["type"] = std::string(message_type_value(m.type));
  // Writes null when there is no index; the decoder reads null and a missing field alike.
  body["batch_index"] = m.batch_index ? Json(*m.batch_index) : Json(nullptr);
  return encode_json(kind_tagged("library", body));
}

Bytes encode_item(const WorkerLogRecord& r) {
  Json body = Json::object();
  body["level"] = r.level;
  body["msg"] = r.msg;
  body["worker"] = r.worker;
  return encode_json(kind_tagged("log", body));
}

Bytes encode_item(const std::string& text) { return encode_json(kind_tagged("text", text)); }

// Carries a null body under its own tag, so it differs from an empty text item, and
// decode_text_item would refuse it by its kind.
Bytes encode_none() { return encode_json(kind_tagged("none", nullptr)); }

// Compares bytes with a sentinel encoded once, so nothing is decoded. This relies on encode_none
// giving the same bytes each time; another encoding of the same tree, for instance with the two
// keys swapped, does not match.
bool is_none_item(std::span<const std::uint8_t> bytes) {
  static const Bytes none = encode_none();
  return bytes.size() == none.size() && std::equal(bytes.begin(), bytes.end(), none.begin());
}

MainInboxMessage decode_main_inbox_message(std::span<const std::uint8_t> bytes) {
  return main_inbox_message_from_json(expect_kind(bytes, "main"));
}

LibraryInboxMessage decode_library_inbox_message(std::span<const std::uint8_t> bytes) {
  Json body = expect_kind(bytes, "library");
  LibraryInboxMessage m;
  m.type = message_type_from_value(require_text(body, "type"));
  // Narrows the full set of message types to the three used on this inbox. A valid type such as
  // "vyx_error" passes the lookup above and is refused here.
  if (m.type != MessageType::BASE_LIBRARY_CREATED && m.type != MessageType::ANALYSIS_COMPLETED &&
      m.type != MessageType::SHUTDOWN_WORKER)
    decode_fail(fmt::format("'{}' is not a library inbox message", message_type_value(m.type)));
  // The two branches differ in value category, so the result is a temporary copy whose life the
  // const reference extends to the end of the function. A missing field becomes null, which leaves
  // one case to handle below.
  const Json& b = body.contains("batch_index") ? body["batch_index"] : Json(nullptr);
  if (b.is_number_integer()) {
    m.batch_index = b.get<std::int64_t>();
  } else if (!b.is_null()) {
    decode_fail("item field 'batch_index' must be an integer");
  }
  // Only a shutdown may come without an index. This test is separate from the type test above
  // because null is legal for one type and an error for the other two.
  if (m.type != MessageType::SHUTDOWN_WORKER && !m.batch_index)
    decode_fail("a library inbox request needs a batch index");
  return m;
}

WorkerLogRecord decode_worker_log_record(std::span<const std::uint8_t> bytes) {
  Json body = expect_kind(bytes, "log");
  // require_text returns references into the local body; the record's string members copy them
  // before body is destroyed. All three fields are required.
  return WorkerLogRecord{require_text(body, "level"), require_text(body, "msg"), require_text(body, "worker")};
}

std::string decode_text_item(std::span<const std::uint8_t> bytes) {
  Json body = expect_kind(bytes, "text");
  if (!body.is_string()) decode_fail("a text item must hold a text");
  return body.get<std::string>();
}

}  // namespace karvost::workflow
