/*
 * Carries log records from workers to the coordinator. In a worker, setup_worker_logger installs a
 * LoggerQueueHandler, which filters by level and queues each record under the worker's name. In
 * the coordinator, log_consumer takes records off that queue and logs them again through the local
 * sinks.
 */
#include "workflow/worker_log.h"

#include <array>

namespace karvost::workflow {

namespace {
constexpr std::array<std::string_view, 6> kLevelOrder{"DEBUG", "INFO", "SUCCESS", "WARNING", "ERROR", "CRITICAL"};
}

int level_rank(std::string_view level_name) {
  for (std::size_t i = 0; i < kLevelOrder.size(); ++i)
    if (kLevelOrder[i] == level_name) return static_cast<int>(i);
  return -1;
}

LoggerQueueHandler::LoggerQueueHandler(LogQueue queue, std::string worker_name, log::Level min_level)
    : queue_(std::move(queue)), worker_name_(std::move(worker_name)), min_level_(min_level) {}

void LoggerQueueHandler::write(const log::Record& record) {
  write(log::level_name(record.level), record.message);
}

void LoggerQueueHandler::write(std::string_view level_name, const std::string& message) {
  // With a minimum of WARNING (rank 3), SUCCESS (2) is dropped; an unknown name (-1) is dropped
  // even at DEBUG (0).
  if (level_rank(level_name) < level_rank(log::level_name(min_level_))) return;
  try {
    queue_.put(WorkerLogRecord{std::string(level_name), message, worker_name_});
  } catch (const std::exception&) {
    // The manager is gone (end of the analysis) or the record is too big:
    // the record is lost, the task goes on.
  }
}

void setup_worker_logger(const LogQueue& queue, const std::string& worker_name, log::Level min_level) {
  // Must come before add_sink, or the new handler would be removed too.
  log::remove_all_sinks();
  log::add_sink(std::make_shared<LoggerQueueHandler>(queue, worker_name, min_level), min_level);
}

void log_consumer(LogQueue queue) {
  while (true) {
    std::optional<WorkerLogRecord> record;
    bool none = false;
    try {
      record = queue.get(std::nullopt, &none);
    } catch (const QueueClosedError&) {
      log::debug("Log queue is empty, break");
      return;
    } catch (const QueueAccessError&) {
      log::debug("Log queue is empty, break");
      return;
    } catch (const MessageDecodeError& e) {
      log::warning("Dropped a malformed worker log record: {}", e.what());
      // One malformed record costs only itself; the loop keeps reading.
      continue;
    }
    // The flag tells a none item, which ends the loop, from an empty result, which is skipped.
    if (none) return;
    if (!record) continue;
    log::Level level = log::Level::INFO;
    // Looked up only for names in kLevelOrder; others keep INFO.
    if (level_rank(record->level) >= 0) level = log::level_from_name(record->level);
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    extra["worker"] = record->worker;
    // The text is logged as it came: it is data, never a template.
    log::log_message(level, record->msg, std::move(extra));
  }
}

}  // namespace karvost::workflow
