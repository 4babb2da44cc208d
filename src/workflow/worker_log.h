#pragma once
// The worker log channel: a log sink that sends a worker's records to the
// coordinator's log queue, the set-up every worker task begins with, and the
// coordinator's consumer that logs them again in its own process.
#include <string>

#include "foundation/logging.h"
#include "workflow/broker.h"

namespace karvost::workflow {

// A sink that puts {"level", "msg", "worker"} on the log queue for every
// record at or above `min_level` (levels ordered DEBUG, INFO, SUCCESS,
// WARNING, ERROR, CRITICAL). A record that cannot be delivered (the
// manager is gone) is dropped.
class LoggerQueueHandler : public log::Sink {
 public:
  LoggerQueueHandler(LogQueue queue, std::string worker_name, log::Level min_level = log::Level::INFO);
  void write(const log::Record& record) override;
  // The same test by level name (an unknown name is below every level).
  void write(std::string_view level_name, const std::string& message);

  const std::string& worker_name() const { return worker_name_; }
  log::Level min_level() const { return min_level_; }

 private:
  LogQueue queue_;
  std::string worker_name_;
  log::Level min_level_;
};

// Position of a level name in DEBUG..CRITICAL; -1 for any other name.
int level_rank(std::string_view level_name);

// The first step of a worker task: every sink of this process is removed
// and one LoggerQueueHandler becomes the only sink, at `min_level`.
void setup_worker_logger(const LogQueue& queue, const std::string& worker_name,
                         log::Level min_level = log::Level::INFO);

// The coordinator's log thread: takes records without limit and logs each
// message verbatim at its level (an unknown level name at INFO) with the
// field "worker"; ends on end of file (DEBUG "Log queue is empty, break")
// or on a none item.
void log_consumer(LogQueue queue);

}  // namespace karvost::workflow
