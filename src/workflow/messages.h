#pragma once
// The vocabulary that the coordinator and its worker tasks exchange: the
// message types, the payload keys, the task-grid records and the four kinds
// of queue item, with their byte encoding for the queues.
//
// Items travel between processes as CBOR. Decoding checks the size, the
// nesting depth and the type of every field a kind of item must carry, so
// a damaged or foreign item is a clear error and never anything more.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/errors.h"

namespace karvost::workflow {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// An item that cannot be decoded (too large, too deep, wrong types, an
// unknown member name).
KARVOST_ERROR_KIND(MessageDecodeError, ValueError)

// Largest encoded queue item and the deepest nesting of its values.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 16u << 20;
inline constexpr int MAX_MESSAGE_DEPTH = 32;

// ---- Message types -------------------------------------------------------

enum class MessageType : int {
  VYX_WORKER_STARTED,
  VYX_FILE_CONVERTED,
  VYX_ALL_COMPLETED,
  VYX_ERROR,
  LIBRARY_WORKER_STARTED,
  BASE_LIBRARY_CREATED,
  LIBRARY_BATCH_COMPLETED,
  LIBRARY_COMPLETED,
  LIBRARY_USED_IN_ALL_RUNS,
  LIBRARY_ERROR,
  ANALYSIS_COMPLETED,
  ANALYSIS_ERROR,
  SHUTDOWN_WORKER,
  SHUTDOWN_MANAGER,
  AGGREGATE_RESULT,
  AGGREGATION_COMPLETED,
  UNHANDLED_ERROR,
  // Put by a search task once it has saved its run's optimisation states,
  // before its own final search: {RUN_INDEX, BATCH_INDEX, OPTIMIZATION_FILE}.
  // The coordinator records the state file and schedules the run's later
  // batches, which need nothing else of the first batch.
  OPTIMIZATION_STATE_SAVED,
};

// Every member in declaration order.
const std::vector<MessageType>& all_message_types();
// The member's text value ("vyx_worker_started", ...; AGGREGATE_RESULT is
// "aggregate_results_started").
std::string_view message_type_value(MessageType type);
// The member's name ("VYX_WORKER_STARTED", ...).
std::string_view message_type_name(MessageType type);
// By text value; MessageDecodeError for an unknown one.
MessageType message_type_from_value(std::string_view value);
// The three error kinds whose payload is a TaskErrorRecord.
bool is_error_message(MessageType type);

// ---- Payload keys --------------------------------------------------------

enum class MainInboxData : int {
  VYX_PATH,
  RUN_NAME,
  RUN_NAMES,
  LIBRARY_PATH,
  RUN_INDEX,
  N_LIBRARY_BATCHES,
  BATCH_INDEX,
  LIBRARY_BATCH_PATH,
  PRECURSOR_FILE,
  FRAGMENT_FILE,
  OPTIMIZATION_FILE,
  ERROR_MESSAGE,
  AGGREGATION_SUCCESS,
  AGGREGATION_ERROR,
};
std::string_view main_inbox_data_value(MainInboxData key);  // "vyx_path", ...
std::string_view main_inbox_data_name(MainInboxData key);   // "VYX_PATH", ...
const std::vector<MainInboxData>& all_main_inbox_data();

enum class LibraryInboxData : int { BATCH_INDEX, LIBRARY_PATH, N_BATCHES };
std::string_view library_inbox_data_value(LibraryInboxData key);  // "batch_index", ...

// ---- Records -------------------------------------------------------------

enum class TaskStatus : int { EMPTY, SUBMITTED, COMPLETED, FAILED };
std::string_view task_status_value(TaskStatus status);  // "empty", ...
TaskStatus task_status_from_value(std::string_view value);

// One cell of the coordinator's task grid: the search of one run against
// one library batch.
struct AnalysisTask {
  int run_index = 0;
  int batch_index = 0;
  TaskStatus status = TaskStatus::SUBMITTED;
  // (precursor file, fragment file) once the cell is completed.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> result_files;

  bool operator==(const AnalysisTask&) const = default;
  Json to_json() const;
  // Type-checked; MessageDecodeError on a bad field.
  static AnalysisTask from_json(const Json& j);
};

// Rows are runs, columns batches.
using AnalysisTaskGrid = std::vector<std::vector<AnalysisTask>>;
Json grid_to_json(const AnalysisTaskGrid& grid);
AnalysisTaskGrid grid_from_json(const Json& j);

// What the converter, the searches and the aggregation return.
struct TaskResults {
  bool success = false;
  std::optional<std::string> message;

  bool operator==(const TaskResults&) const = default;
  Json to_json() const;
  static TaskResults from_json(const Json& j);
};

// The outcome of one analysis.
struct WorkflowResult {
  bool success = false;
  std::optional<std::string> error_type;
  std::optional<std::string> error_message;

  bool operator==(const WorkflowResult&) const = default;
};

// ---- Queue items ---------------------------------------------------------

// The payload of a failing worker task's error message: a mapping with text
// keys ("exception_type", "exception_message", "traceback",
// "current_operation", "context", and per task "current_batch_index",
// "n_library_batches", "run_index", "batch_index"). Values are texts or
// integers.
using TaskErrorRecord = Json;

// The five common entries of a TaskErrorRecord for an exception caught in
// a task: its kind name, its message, a traceback text, the operation and
// the context. The caller adds the task's own entries.
TaskErrorRecord make_task_error_record(const std::exception& error,
                                       std::string_view current_operation,
                                       std::string_view context);
// Kind name of an exception: Error::kind() for the system's own errors, a
// fixed name for the standard ones ("Exception" when nothing better is known).
std::string exception_type_name(const std::exception& error);

// A main_inbox payload mapping, keyed by the members themselves.
using MainInboxPayload = std::map<MainInboxData, Json>;

// (type, payload): the value true (worker started, LIBRARY_COMPLETED), a
// keyed mapping, or a TaskErrorRecord (the three error types).
struct MainInboxMessage {
  MessageType type = MessageType::VYX_WORKER_STARTED;
  std::variant<bool, MainInboxPayload, TaskErrorRecord> payload = true;

  // Payload accessors; KeyError when the payload is not a mapping or the
  // key is missing, TypeError when the value has another type.
  bool has(MainInboxData key) const;
  const Json& at(MainInboxData key) const;
  std::int64_t get_int(MainInboxData key) const;
  std::string get_text(MainInboxData key) const;
  bool get_bool(MainInboxData key) const;
  const TaskErrorRecord& error_record() const;  // TypeError unless one

  bool operator==(const MainInboxMessage&) const = default;
};

MainInboxMessage make_message(MessageType type, bool flag = true);
MainInboxMessage make_message(MessageType type, MainInboxPayload payload);
MainInboxMessage make_error_message(MessageType type, TaskErrorRecord record);

// (BASE_LIBRARY_CREATED or ANALYSIS_COMPLETED, {BATCH_INDEX: b}); a
// SHUTDOWN_WORKER item carries no batch index.
struct LibraryInboxMessage {
  MessageType type = MessageType::BASE_LIBRARY_CREATED;
  std::optional<std::int64_t> batch_index;

  bool operator==(const LibraryInboxMessage&) const = default;
};

// A worker's log record: level name, message text (placeholders filled
// in), worker name.
struct WorkerLogRecord {
  std::string level;
  std::string msg;
  std::string worker;

  bool operator==(const WorkerLogRecord&) const = default;
};

// ---- Encoding --------------------------------------------------------------

// CBOR of a JSON value, and its checked inverse (size and depth limits;
// MessageDecodeError).
Bytes encode_json(const Json& value);
Json decode_json(std::span<const std::uint8_t> bytes, std::size_t max_bytes = MAX_MESSAGE_BYTES);

// Every queue item kind encodes to bytes and decodes back with its field
// types checked. An empty optional encodes the "none" item.
Bytes encode_item(const MainInboxMessage& m);
Bytes encode_item(const LibraryInboxMessage& m);
Bytes encode_item(const WorkerLogRecord& r);
Bytes encode_item(const std::string& text);
Bytes encode_none();
bool is_none_item(std::span<const std::uint8_t> bytes);

MainInboxMessage decode_main_inbox_message(std::span<const std::uint8_t> bytes);
LibraryInboxMessage decode_library_inbox_message(std::span<const std::uint8_t> bytes);
WorkerLogRecord decode_worker_log_record(std::span<const std::uint8_t> bytes);
std::string decode_text_item(std::span<const std::uint8_t> bytes);

// The same as trees (what the bytes hold), for tests and the task arguments.
Json main_inbox_message_to_json(const MainInboxMessage& m);
MainInboxMessage main_inbox_message_from_json(const Json& j);

}  // namespace karvost::workflow

