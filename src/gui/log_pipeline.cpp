/*
 * Turns log records into JSON texts and back into rows, and shows them in the window's log table.
 * Texts arrive by two routes: a listener thread takes them from the controller's queue, and a
 * process sink serialises what the window itself logs. Both end in write(), which parses on the
 * calling thread and queues the row change to the handler's thread, where the row list and the
 * table are changed together. The listener uses the handler and the controller directly, so it has
 * to be joined before either goes.
 */
#include "gui/log_pipeline.h"

#include <unistd.h>

#include "foundation/errors.h"
#include "gui/run_control.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QMetaObject>
#include <QStatusBar>
#include <QTableWidget>
#include <QTimer>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QFontMetrics>

#include <cctype>
#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/errors.h"
#include "gui/components/badge.h"
#include "gui/components/style.h"
#include "gui/run_control.h"

namespace karvost::gui {

using OJson = nlohmann::ordered_json;

// ---- Serialised records ------------------------------------------------------------

namespace {

// "2026-12-15 18:20:01.123456+01:00": local time with its UTC offset.
std::string local_time_repr(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(tp.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // The division truncates towards zero, so a time before 1970 leaves a negative remainder. One
  // microsecond before the epoch gives secs 0 and frac -1, which becomes secs -1 and frac 999999.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // The offset is in seconds east of UTC. The sign is split off first so that division and
  // remainder work on a positive number: -12600 gives '-', 3 hours and 1800 / 60 = 30 minutes,
  // written "-03:30".
  long offset = tm.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}{}{:02d}:{:02d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac, sign, offset / 3600,
                     (offset % 3600) / 60);
}

// The result is a view into the caller's text, which must outlive it. The casts are needed because
// std::isspace is undefined for negative char values, which UTF-8 bytes can be.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The "HH:MM:SS" of an ISO 8601 date and time (the clock time as written,
// that is in the record's own offset).
std::string clock_part(const std::string& repr) {
  // Nineteen characters are the shortest date with a full clock time, and index 10 is the
  // separator between the two. Checking the length first keeps the index and the substr() below in
  // range.
  if (repr.size() < 19 || (repr[10] != ' ' && repr[10] != 'T')) {
    throw ValueError(fmt::format("log record time is not a date and time: '{}'", repr));
  }
  std::string hms = repr.substr(11, 8);
  for (std::size_t i = 0; i < hms.size(); ++i) {
    // In "18:20:01" the indexes 2 and 5 hold the colons and the other six hold digits.
    bool ok = (i == 2 || i == 5) ? hms[i] == ':' : std::isdigit(static_cast<unsigned char>(hms[i])) != 0;
    if (!ok) throw ValueError(fmt::format("log record time is not a date and time: '{}'", repr));
  }
  return hms;
}

}  // namespace

// append_row() builds the same prefix on its own, so a change to the brackets or spaces has to be
// made in both places, or copied lines will differ from the table.
std::string LogRow::message_cell_text() const {
  return worker.empty() ? message : "[ " + worker + " ] " + message;
}

std::string serialize_log_record(const log::Record& record) {
  OJson rec;
  rec["time"] = OJson{{"repr", local_time_repr(record.time)},
                      {"timestamp", std::chrono::duration<double>(record.time.time_since_epoch()).count()}};
  rec["level"] = OJson{{"name", std::string(log::level_name(record.level))}, {"no", static_cast<int>(record.level)}};
  rec["message"] = record.message;
  // An extra that is not an object is replaced by an empty one, so that a reader can look up keys
  // in it without testing its type.
  rec["extra"] = record.extra.is_object() ? record.extra : OJson::object();
  rec["file"] = record.file;
  rec["line"] = record.line;
  // A process id of 0 counts as unset and is replaced by the id of the process that serialises the
  // record.
  rec["process"] = OJson{{"id", record.process_id ? record.process_id : static_cast<std::int64_t>(::getpid())}};
  OJson j;
  j["text"] = log::format_with_worker(record) + "\n";
  j["record"] = std::move(rec);
  // Without the replace handler, dump() throws on a message that is not valid UTF-8; with it the
  // bad bytes become replacement characters. Line breaks inside a message are escaped, so the only
  // raw one is the last.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

LogRow parse_serialized_log_record(std::string_view text) {
  OJson j;
  try {
    j = OJson::parse(trim(text));
  } catch (const std::exception& e) {
    throw ValueError(fmt::format("log record is not JSON: {}", e.what()));
  }
  try {
    const OJson& rec = j.at("record");
    LogRow row;
    row.time = clock_part(rec.at("time").at("repr").get<std::string>());
    row.level = rec.at("level").at("name").get<std::string>();
    row.message = rec.at("message").get<std::string>();
    // The worker is optional: a missing or oddly typed extra or worker leaves the field empty,
    // while a missing time, level or message rejects the whole text.
    if (auto extra = rec.find("extra"); extra != rec.end() && extra->is_object()) {
      if (auto w = extra->find("worker"); w != extra->end() && w->is_string()) row.worker = w->get<std::string>();
    }
    return row;
  } catch (const ValueError&) {
    // clock_part() has already given this error its own text. Passing it on unchanged keeps the
    // handler below from reporting it as a missing field.
    throw;
  } catch (const std::exception& e) {
    throw ValueError(fmt::format("log record lacks its time, level or message: {}", e.what()));
  }
}

// A level shorter than eight characters is filled with blanks and a longer one is not cut. Worker
// "w1" and message "done" at level INFO give "18:20:01 | INFO     | [ w1 ] done".
std::string copy_line(const LogRow& row) {
  return fmt::format("{} | {:<8} | {}", row.time, row.level, row.message_cell_text());
}

// ---- The table ----------------------------------------------------------------------

namespace {

// The Level cell: the level's badge (bold text on a rounded background).
class LevelBadgeDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QString level = index.data(Qt::DisplayRole).toString();
    const BadgeColors colors = badge_colors(level.toStdString());
    QFont f = option.font;
    f.setBold(true);
    f.setPixelSize(12);
    QFontMetrics fm(f);
    // The badge is sized from its text: 10 pixels are added on each side and 5 above and below,
    // and the result is centred on the height of the cell.
    const int w = fm.horizontalAdvance(level) + 20;
    const int h = fm.height() + 10;
    QRect r(option.rect.left() + 2, option.rect.center().y() - h / 2, w, h);
    // The view uses one painter for many cells, so the pen, brush and font set here must be
    // restored or they would carry over into the next cell.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(Qt::NoPen);
    p->setBrush(material_color(colors.background));
    p->drawRoundedRect(r, 8, 8);
    p->setFont(f);
    p->setPen(material_color(colors.text));
    p->drawText(r, Qt::AlignCenter, level);
    p->restore();
  }
};

// The Message cell: the worker prefix in bold cyan, then the message.
class MessageDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QString text = opt.text;
    const int prefix = index.data(WORKER_PREFIX_LENGTH_ROLE).toInt();
    // With its text emptied, the style draws only the cell's background and selection. Leaving the
    // text in would draw it a second time under the two pieces below.
    opt.text.clear();
    opt.widget->style()->drawControl(QStyle::CE_ItemViewItem, &opt, p, opt.widget);
    QRect r = option.rect.adjusted(4, 0, -4, 0);
    p->save();
    // The text is drawn without wrapping or shortening, so the clip keeps a long message inside
    // its cell.
    p->setClipRect(option.rect);
    int x = r.left();
    if (prefix > 0) {
      QFont bold = option.font;
      bold.setBold(true);
      p->setFont(bold);
      p->setPen(QColor(WORKER_PREFIX_COLOR));
      const QString head = text.left(prefix);
      p->drawText(QRect(x, r.top(), r.width(), r.height()), Qt::AlignVCenter | Qt::AlignLeft, head);
      // The width is measured with the bold font that drew the prefix; the normal font would
      // usually give a smaller width and let the message overlap it.
      x += QFontMetrics(bold).horizontalAdvance(head);
    }
    p->setFont(option.font);
    p->setPen(option.palette.color(QPalette::Text));
    p->drawText(QRect(x, r.top(), r.right() - x, r.height()), Qt::AlignVCenter | Qt::AlignLeft,
                text.mid(prefix));
    p->restore();
  }
};

}  // namespace

QTableWidget* make_log_table(QWidget* parent) {
  auto* table = new QTableWidget(0, 3, parent);
  table->setObjectName("log_table");
  table->setHorizontalHeaderLabels({"Time", "Level", "Message"});
  table->verticalHeader()->setVisible(false);
  // One fixed height for the rows spares the view from measuring contents as rows arrive.
  table->verticalHeader()->setDefaultSectionSize(30);
  table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
  table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
  table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
  table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  table->setColumnWidth(0, 80 + 20);
  table->setColumnWidth(1, 110);
  // A view does not take ownership of its delegates, so the table is passed as their parent and
  // they are deleted with it.
  table->setItemDelegateForColumn(1, new LevelBadgeDelegate(table));
  table->setItemDelegateForColumn(2, new MessageDelegate(table));
  table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table->setSelectionBehavior(QAbstractItemView::SelectItems);
  table->setShowGrid(false);
  table->setWordWrap(false);
  table->setStyleSheet(QStringLiteral("QTableWidget { border: none; border-bottom: %1px solid %2; border-radius: %3px;"
                                      " background: #FFFFFF; }"
                                      "QHeaderView::section { background: #FFFFFF; border: none;"
                                      " border-bottom: %1px solid %2; padding: 4px; font-weight: bold; }")
                           .arg(BASE_STYLE.BORDER_WIDTH)
                           .arg(material_hex(BASE_STYLE.BORDER_COLOR))
                           .arg(BASE_STYLE.BORDER_RADIUS));
  return table;
}

LogTableHandler::LogTableHandler(QTableWidget* table, QObject* parent) : QObject(parent), table_(table) {}

void LogTableHandler::write(const std::string& text) {
  LogRow row;
  try {
    // Parsing here leaves the toolkit's thread only the insertion of a finished row. A failure is
    // counted and not thrown, because write() also runs inside a log sink and would throw into the
    // code that logged.
    row = parse_serialized_log_record(text);
  } catch (const std::exception&) {
    dropped_.fetch_add(1);
    return;
  }
  // Rows change only on the toolkit's thread; a queued call keeps the
  // records of every thread in the order they were written.
  QMetaObject::invokeMethod(this, [this, row = std::move(row)] { append_row(row); }, Qt::QueuedConnection);
}

void LogTableHandler::append_row(const LogRow& row) {
  rows_.push_back(row);
  // The pointer becomes null when the table is destroyed. The row is still kept in the list, which
  // is what copying reads.
  if (table_) {
    const Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    int r = table_->rowCount();
    table_->insertRow(r);
    auto* time_item = new QTableWidgetItem(QString::fromStdString(row.time));
    time_item->setFlags(flags);
    table_->setItem(r, 0, time_item);
    auto* level_item = new QTableWidgetItem(QString::fromStdString(row.level));
    level_item->setFlags(flags);
    table_->setItem(r, 1, level_item);
    const QString prefix = row.worker.empty() ? QString() : QString::fromStdString("[ " + row.worker + " ] ");
    auto* message_item = new QTableWidgetItem(prefix + QString::fromStdString(row.message));
    message_item->setFlags(flags);
    // The length is counted in QString units, the same units that left() and mid() use in
    // MessageDelegate::paint(). Worker "w1" gives "[ w1 ] " and so 7.
    message_item->setData(WORKER_PREFIX_LENGTH_ROLE, static_cast<int>(prefix.size()));
    message_item->setToolTip(QString::fromStdString(row.message));
    table_->setItem(r, 2, message_item);
  }
  // Each call adds one row, so removing one is enough: the row after the 1000th makes 1001 and the
  // oldest goes from both list and table, which keeps their indexes equal.
  if (rows_.size() > max_logs) {
    rows_.pop_front();
    if (table_) table_->removeRow(0);
  }
  if (table_) table_->scrollToBottom();
}

// Rows already queued by write() but not yet appended appear after the clearing. The count of
// dropped texts is kept.
void LogTableHandler::clear() {
  rows_.clear();
  if (table_) table_->setRowCount(0);
}

// ---- Snack bars ----------------------------------------------------------------------

void show_snack_bar(QWidget* page, const QString& text) {
  if (!page) return;
  if (auto* main = qobject_cast<QMainWindow*>(page->window())) {
    main->statusBar()->showMessage(text, 4000);
    return;
  }
  auto* label = new QLabel(text, page->window());
  label->setObjectName("snack_bar");
  label->setStyleSheet("background: #323232; color: #FFFFFF; padding: 8px 16px; border-radius: 4px;");
  label->adjustSize();
  QWidget* w = page->window();
  // The position needs the label's final height, so adjustSize() has to come first. The label ends
  // up 10 pixels from the left and bottom edges.
  label->move(10, w->height() - label->height() - 10);
  label->show();
  // The label is also the timer's context object, so nothing is called if the window has deleted
  // it before the four seconds are over.
  QTimer::singleShot(4000, label, &QObject::deleteLater);
}

// ---- The Log tab ----------------------------------------------------------------------

LogTab::LogTab(QWidget* page, WorkflowController& controller, QObject* parent)
    : QObject(parent), page_(page), controller_(controller) {
  table_ = make_log_table();
  handler_ = new LogTableHandler(table_, this);
  // The thread starts last because listen() uses handler_ at once.
  listener_ = std::thread([this] { listen(); });
}

LogTab::~LogTab() {
  // The sink goes first so that no new record reaches the handler, then the listener is joined.
  // The handler is a child of this object and is deleted only after this body has ended.
  if (sink_id_ >= 0) log::remove_sink(sink_id_);
  stop_listener();
  // The table belongs to the tab strip once create() was called; a table
  // never shown is ours to delete.
  if (table_ && !table_->parent()) delete table_;
}

QWidget* LogTab::create() { return table_; }

void LogTab::clear_log() { handler_->clear(); }

QString LogTab::_copy_all_logs() {
  const auto& rows = handler_->rows();
  if (rows.empty()) {
    QString text = "No logs to copy";
    show_snack_bar(page_, text);
    return text;
  }
  QStringList lines;
  for (const auto& row : rows) lines << QString::fromStdString(copy_line(row));
  if (auto* clipboard = QApplication::clipboard()) clipboard->setText(lines.join("\n"));
  QString text = QString("Copied %1 log entries to clipboard").arg(lines.size());
  show_snack_bar(page_, text);
  return text;
}

int LogTab::install_as_process_sink(log::Level min_level) {
  // Clearing the sinks first means that a repeated call leaves one handler sink and not two, which
  // would show each record twice.
  log::remove_all_sinks();
  LogTableHandler* handler = handler_;
  sink_id_ = log::add_sink(
      std::make_shared<log::CallbackSink>([handler](const log::Record& r) { handler->write(serialize_log_record(r)); }),
      min_level);
  return sink_id_;
}

// A second call is harmless, since a joined thread is no longer joinable. The wait is bounded by
// the timeouts and sleeps in listen().
void LogTab::stop_listener() {
  stopping_.store(true);
  if (listener_.joinable()) listener_.join();
}

void LogTab::listen() {
  while (!stopping_.load()) {
    auto queue = controller_.wait_log_queue(0.25);
    // No queue means either a timeout or a controller that has shut down. In the second case the
    // wait returns at once, so the sleep keeps this loop from spinning.
    if (!queue) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    try {
      while (!stopping_.load()) {
        // A bounded wait, so that the tab can end its listener when the
        // window goes.
        auto item = queue->get(0.25);
        if (item) handler_->write(std::string(item->begin(), item->end()));
      }
    } catch (const std::exception&) {
      // The queue manager is gone (the window is closing).
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace karvost::gui
