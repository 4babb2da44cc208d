#pragma once
// The window's log pipeline: records of the analysis process arrive on the
// controller's log queue as serialised JSON texts; the Log tab's listener
// thread hands each to the LogTableHandler, which adds a row to the log
// table (at most max_logs rows, the oldest removed first). The same handler
// is the window process's own log sink from the first Run Process on.
//
// Threads: write() may be called from any thread; the row list is changed
// only on the toolkit's thread (queued calls), so each change is atomic with
// respect to the others.
#include "foundation/logging.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTableWidget>

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class QWidget;

namespace karvost::gui {

class WorkflowController;

// One record as the window shows it.
struct LogRow {
  std::string time;     // "%H:%M:%S" in the record's own UTC offset
  std::string level;    // level name
  std::string worker;   // empty when the record has none
  std::string message;

  // The message cell's text: "[ worker ] " (when there is a worker) and the message.
  std::string message_cell_text() const;
  bool operator==(const LogRow&) const = default;
};

// The serialised form of one record (a SerializedLogRecord): a JSON object
// {"text": ..., "record": {"time": {"repr", "timestamp"}, "level": {"name",
// "no"}, "message", "extra", "process": {"id"}, "file", "line"}} and a final
// line break. "repr" is the local date and time in ISO 8601 form with the
// UTC offset ("2026-12-15 18:20:01.123456+00:00").
std::string serialize_log_record(const log::Record& record);

// Reads a SerializedLogRecord (surrounding white space allowed). Throws
// ValueError when the text is not JSON or lacks the record's time, level or
// message.
LogRow parse_serialized_log_record(std::string_view text);

// One line of the copied log: time, " | ", level padded to 8, " | ", message cell.
std::string copy_line(const LogRow& row);

// The log table and what writes into it.
class LogTableHandler : public QObject {
 public:
  static constexpr std::size_t max_logs = 1000;

  // `table` has the three columns "Time", "Level" and "Message".
  explicit LogTableHandler(QTableWidget* table, QObject* parent = nullptr);

  // The sink operation, with one SerializedLogRecord text; any thread.
  // A text that cannot be read is dropped (and counted).
  void write(const std::string& text);
  // Adds a parsed row (toolkit thread).
  void append_row(const LogRow& row);
  // Removes every row (toolkit thread).
  void clear();

  // The rows in table order (toolkit thread).
  const std::deque<LogRow>& rows() const { return rows_; }
  QTableWidget* table() const { return table_; }
  std::size_t dropped() const { return dropped_.load(); }

 private:
  QPointer<QTableWidget> table_;
  std::deque<LogRow> rows_;
  std::atomic<std::size_t> dropped_{0};
};

// Builds the log table (columns, sizes, scroll bar always shown). Its cells
// are plain items drawn by delegates (a row of widgets would make a busy
// analysis slow the window down): the Level cell as the level's badge, the
// Message cell as the worker prefix in bold cyan, then the message.
QTableWidget* make_log_table(QWidget* parent = nullptr);

// Item data of a Message cell: the length of its "[ worker ] " prefix (0 without one).
inline constexpr int WORKER_PREFIX_LENGTH_ROLE = Qt::UserRole + 1;
// The colour of the worker prefix (Material cyan 500).
inline constexpr const char* WORKER_PREFIX_COLOR = "#00BCD4";

// Shows a short message at the bottom of the window (the status bar of the
// main window `page` belongs to, else a transient label over `page`).
void show_snack_bar(QWidget* page, const QString& text);

// The Log tab: its table, handler and listener thread.
class LogTab : public QObject {
 public:
  LogTab(QWidget* page, WorkflowController& controller, QObject* parent = nullptr);
  ~LogTab() override;

  // The tab's content (the log table); the tab is "Log" with icon EDIT_NOTE.
  QWidget* create();
  static QString tab_title() { return QStringLiteral("Log"); }

  void clear_log();
  // Copies every row to the clipboard; the texts shown are returned (tests).
  QString _copy_all_logs();

  LogTableHandler& log_handler() { return *handler_; }

  // Replaces every sink of this process by the handler (serialised, at
  // `min_level`); returns the sink id. Closing the window removes it.
  int install_as_process_sink(log::Level min_level = log::Level::INFO);

  // Stops the listener thread (also done by the destructor).
  void stop_listener();

 private:
  void listen();

  QPointer<QWidget> page_;
  WorkflowController& controller_;
  QPointer<QTableWidget> table_;  // owned by the tab strip once shown
  LogTableHandler* handler_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
  int sink_id_ = -1;
};

}  // namespace karvost::gui
