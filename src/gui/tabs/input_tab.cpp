/*
 * Lets the user pick runs, FASTA files or a library, and an output folder, and stores each choice
 * in the controller's settings. A button leads to open_picker, which passes the picked paths to a
 * handler; the handler changes the settings, tells the controller and refreshes the view. Details
 * of runs and libraries arrive later in reader callbacks, which first check that the tab and the
 * entry are still there. The settings are the shared state: redraw_fasta_list and
 * set_button_states read them afresh, so they must run after a change, not before it.
 */
#include "foundation/logging.h"
#include "gui/tabs/input_tab.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "analytics/analytics.h"
#include "foundation/logging.h"
#include "gui/components/library_table.h"
#include "gui/components/ms_files_table.h"
#include "gui/components/style.h"
#include "gui/components/table_style.h"
#include "gui/detail_probe.h"
#include "gui/file_picker.h"
#include "gui/tabs/tab_layout.h"

namespace karvost::gui {

namespace fs = std::filesystem;

// Lower-cases a copy first, so "AMD64" and "x86_64" both match, while "arm64" and "i686" do not.
bool is_x86_machine_name(const std::string& machine) {
  std::string m = machine;
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return m.find("x86") != std::string::npos || m.find("amd64") != std::string::npos;
}

// A failing uname counts as not x86, which hides the ".d" button unless the constructor's caller
// overrides the check.
bool is_x86_machine() {
  struct utsname u {};
  return ::uname(&u) == 0 && is_x86_machine_name(u.machine);
}

namespace {

// Tests the last component of the path by its text alone; whether it is a folder is left to the
// caller. The case matters, and a bare ".d" is refused because something must stand before the
// suffix.
bool ends_in_d(const fs::path& p) {
  fs::path q = p;
  // A trailing slash leaves the filename empty: "/data/run.d/" becomes "/data/run.d" here, so its
  // name can be compared.
  if (q.filename().empty() && q.has_parent_path()) q = q.parent_path();
  const std::string name = q.filename().string();
  return name.size() > 2 && name.compare(name.size() - 2, 2, ".d") == 0;
}

// Walks the tree depth first and appends to `out`. An error while opening or advancing ends the
// listing of that folder alone: what was found before stays in `out`, and the callers further up
// go on with their next entry.
void collect_d(const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Kept apart from `ec`, since an entry that cannot be examined should be skipped without
    // ending the loop over its neighbours.
    std::error_code dir_ec;
    if (!it->is_directory(dir_ec)) continue;
    // A link named like a run is accepted, but other links are not followed, so a link back to a
    // parent folder cannot make the recursion endless.
    if (ends_in_d(it->path())) out.push_back(it->path());
    // A ".d" run is itself a folder of files: runs are not looked for in it.
    else if (!it->is_symlink(dir_ec)) collect_d(it->path(), out);
  }
}

// The Maximum policy keeps the button from growing wider than its text and icon need, even when
// the layout has room to spare.
QPushButton* picker_button(const QString& text, const char* icon, QWidget* parent) {
  auto* b = new QPushButton(material_icon(icon), text, parent);
  b->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  b->setMinimumHeight(34);
  b->setStyleSheet(QStringLiteral("QPushButton { padding: 4px 14px; font-size: %1px; }").arg(BASE_STYLE.FONT_SIZE_BASE));
  return b;
}

// The outer frame has the full height and the thin line is centred in it, so `height` sets the gap
// between two sections rather than the thickness of the line.
QWidget* divider(int height, QWidget* parent) {
  auto* d = new QFrame(parent);
  d->setFixedHeight(height);
  d->setFrameShape(QFrame::NoFrame);
  auto* layout = new QVBoxLayout(d);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* line = new QFrame(d);
  line->setFrameShape(QFrame::HLine);
  line->setStyleSheet(QStringLiteral("color: %1;").arg(material_hex("grey300")));
  layout->addWidget(line, 0, Qt::AlignVCenter);
  return d;
}

}  // namespace

// The folder's own name is looked at only after the search below it found nothing. Picking
// "/data/run.d" with no ".d" folder inside gives that path itself; picking "/data" with "a.d" and
// "b.d" inside gives those two.
std::vector<fs::path> find_d_directories(const fs::path& folder) {
  std::vector<fs::path> found;
  collect_d(folder, found);
  if (found.empty() && ends_in_d(folder)) found.push_back(folder);
  return found;
}

// Fills the widgets from the current settings, so choices already stored show up at once. The
// steps at the end depend on the earlier ones: redraw_fasta_list needs the row layout inside its
// scroll area, and set_button_states needs both the FASTA and the library button.
InputTab::InputTab(SettingsController& controller, analytics::AnalyticsManager& analytics, FilePicker& picker,
                   DetailReader& reader, std::optional<bool> x86, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      analytics_(analytics),
      picker_(picker),
      reader_(reader),
      x86_(x86.value_or(is_x86_machine())) {
  QVBoxLayout* column = tab_layout::scrolling_column(this, 10, 20);
  GUISettings& s = controller_.get_settings();

  auto* run_buttons = new QHBoxLayout;
  input_button_ = picker_button(QStringLiteral("Select Input Files"), "FOLDER_OPEN", this);
  d_button_ = picker_button(QStringLiteral("Add .d Directories"), "CREATE_NEW_FOLDER", this);
  // Only the button is hidden; open_picker still accepts the ".d directory" target on other
  // machines.
  d_button_->setVisible(x86_);
  run_buttons->addWidget(input_button_);
  run_buttons->addWidget(d_button_);
  run_buttons->addStretch(1);
  column->addLayout(run_buttons);
  connect(input_button_, &QPushButton::clicked, this, [this] { open_picker("input_files"); });
  connect(d_button_, &QPushButton::clicked, this, [this] { open_picker(".d directory"); });

  ms_table_ = new MSFilesTable(controller_, analytics_, this);
  ms_table_->set_ms_file_list(s.input.ms_file_data);
  column->addWidget(ms_table_->container());
  column->addWidget(divider(10, this));

  fasta_button_ = picker_button(QStringLiteral("Select Fasta Files"), "FOLDER_OPEN", this);
  column->addWidget(fasta_button_, 0, Qt::AlignLeft);
  connect(fasta_button_, &QPushButton::clicked, this, [this] { open_picker("fasta_files"); });

  auto* fasta_box = new QScrollArea(this);
  fasta_box->setObjectName(QStringLiteral("fastaList"));
  fasta_box->setFixedHeight(100);
  fasta_box->setWidgetResizable(true);
  fasta_box->setStyleSheet(QStringLiteral("QScrollArea#fastaList { border: %1px solid %2; border-radius: %3px; }")
                               .arg(BASE_STYLE.BORDER_WIDTH)
                               .arg(material_hex(BASE_STYLE.BORDER_COLOR))
                               .arg(BASE_STYLE.BORDER_RADIUS));
  fasta_list_ = new QWidget(fasta_box);
  fasta_list_->setObjectName(QStringLiteral("fastaRows"));
  fasta_list_->setStyleSheet(QStringLiteral("QWidget#fastaRows { background: white; }"));
  fasta_rows_ = new QVBoxLayout(fasta_list_);
  fasta_rows_->setContentsMargins(10, 10, 10, 10);
  fasta_rows_->setSpacing(5);
  // From here on the scroll area owns the list widget and places it in its viewport.
  // redraw_fasta_list relies on this when it climbs two parents to reach the scroll area.
  fasta_box->setWidget(fasta_list_);
  column->addWidget(fasta_box);
  column->addWidget(divider(10, this));

  library_button_ = picker_button(QStringLiteral("Select Library File"), "FOLDER_OPEN", this);
  column->addWidget(library_button_, 0, Qt::AlignLeft);
  connect(library_button_, &QPushButton::clicked, this, [this] { open_picker("library_files"); });
  library_table_ = new LibraryTable(controller_, analytics_, this);
  library_table_->set_library(s.input.selected_library_file);
  // Removing the library happens inside the table, so the tab needs this call to enable the FASTA
  // button again.
  library_table_->set_on_removed([this] { set_button_states(); });
  column->addWidget(library_table_->container());
  column->addWidget(divider(10, this));

  output_button_ = picker_button(QStringLiteral("Select Output Directory"), "FOLDER_SPECIAL", this);
  column->addWidget(output_button_, 0, Qt::AlignLeft);
  connect(output_button_, &QPushButton::clicked, this, [this] { open_picker("output_directory"); });
  output_label_ = new QLabel(this);
  output_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(output_label_);
  // Needs output_label_, so it comes after the label is created.
  show_output_directory();
  column->addStretch(1);

  redraw_fasta_list();
  set_button_states();
}

QIcon InputTab::tab_icon() { return material_icon("INPUT"); }

// An unset folder shows a placeholder in italics; the font is set on both paths so that a later
// choice returns to upright text.
void InputTab::show_output_directory() {
  const auto& dir = controller_.get_settings().input.output_directory;
  QFont f = output_label_->font();
  f.setItalic(!dir);
  output_label_->setFont(f);
  output_label_->setText(dir ? QString::fromStdString(dir->string()) : QStringLiteral("No output directory selected"));
}

// The target string selects the branch and also becomes part of the event name: "fasta_files"
// reports "picker_fasta_files_opened". A cancelled dialog yields no value and changes nothing,
// though the opening has been reported by then. An unknown target is reported too, but opens no
// dialog.
void InputTab::open_picker(const std::string& target) {
  analytics_.track_event("picker_" + target + "_opened");
  picker_target_ = target;
  if (target == "output_directory") {
    if (auto dir = picker_.pick_directory("Select an Output Directory")) {
      analytics_.track_event("directory_output_selected");
      controller_.update_output_directory(*dir);
      show_output_directory();
    }
  } else if (target == ".d directory") {
    if (auto dir = picker_.pick_directory("Select folder containing .d directories (or a single .d directory)")) {
      auto runs = find_d_directories(*dir);
      // A folder without runs ends here, so the list and the settings stay as they were.
      if (!runs.empty()) handle_input_file(runs);
    }
  } else if (target == "library_files") {
    if (auto files = picker_.pick_files("Select Library File", {"ddb", "txt"}, false)) handle_library_file(*files);
  } else if (target == "input_files") {
    if (auto files = picker_.pick_files("Select Input Files", {"raw", "mzML"}, true)) handle_input_file(*files);
  } else if (target == "fasta_files") {
    if (auto files = picker_.pick_files("Select Fasta Files", {"fasta"}, true)) handle_fasta_file(*files);
  }
}

// Adds the new runs as loading entries first, then asks the reader for the details of each. All
// entries are in the list before the first read starts, so a callback finds its entry however
// early it comes.
void InputTab::handle_input_file(const std::vector<fs::path>& paths) {
  MsFileList& list = controller_.get_settings().input.ms_file_data;
  // Insertion into the set filters out both listed paths and repeats within the selection: with
  // a.raw listed, picking a.raw, b.raw and b.raw leaves one fresh b.raw. Paths are compared as
  // written, so two spellings of one file count as two.
  std::set<fs::path> listed;
  for (const auto& e : list) listed.insert(e.path);
  std::vector<fs::path> fresh;
  for (const auto& p : paths)
    if (listed.insert(p).second) fresh.push_back(p);
  if (fresh.empty()) {
    log::info("All selected files are already in the list");
    return;
  }
  analytics_.track_event("file_ms_added", {{"count", fresh.size()}});
  for (const auto& p : fresh) list.push_back(MsFileEntry::loading(p));
  ms_table_->set_ms_file_list(list);
  controller_.update_ms_file_data(list);

  // Reading may outlast the tab; the guarded pointer turns null when the tab is destroyed, and the
  // callback then returns. As the callback touches widgets, it has to run on the GUI thread.
  QPointer<InputTab> self(this);
  for (const auto& p : fresh) {
    reader_.read_run(p, [self, p](const MsFileEntry& read, const std::string& error) {
      if (!self) return;
      // Fetched again from the settings instead of keeping a reference or an index, because
      // additions and removals in the meantime can move the entries.
      MsFileList& runs = self->controller_.get_settings().input.ms_file_data;
      // Found by its path: an entry removed meanwhile is simply not filled.
      auto it = std::find_if(runs.begin(), runs.end(), [&p](const MsFileEntry& e) { return e.path == p; });
      if (it == runs.end()) return;
      if (!error.empty()) {
        log::error("Error processing file {}: {}", p.string(), error);
        // The fields are emptied along with setting the error, so no loading text or older detail
        // remains beside it.
        it->condition.clear();
        it->replicate.clear();
        it->instrument.clear();
        it->error = error;
      } else {
        it->condition = read.condition;
        it->replicate = read.replicate;
        it->instrument = read.instrument;
        it->error = read.error;
      }
      self->ms_table_->update();
      self->controller_.update_ms_file_data(runs);
    });
  }
}

// New files go to the end in the order they were picked, which is why the redraw scrolls to the
// bottom. A non-empty list then disables the library button.
void InputTab::handle_fasta_file(const std::vector<fs::path>& paths) {
  PathList& list = controller_.get_settings().input.selected_fasta_files;
  std::set<fs::path> listed(list.begin(), list.end());
  std::vector<fs::path> fresh;
  for (const auto& p : paths)
    if (listed.insert(p).second) fresh.push_back(p);
  if (fresh.empty()) {
    log::info("All selected FASTA files are already in the list");
    return;
  }
  analytics_.track_event("file_fasta_added", {{"count", fresh.size()}});
  list.insert(list.end(), fresh.begin(), fresh.end());
  controller_.update_selected_fasta_files(list);
  redraw_fasta_list();
  set_button_states();
}

// Also redraws when the path is not in the list; with an empty list it returns before reporting an
// event.
void InputTab::remove_fasta_file(const fs::path& path) {
  PathList& list = controller_.get_settings().input.selected_fasta_files;
  if (list.empty()) return;
  analytics_.track_event("file_fasta_removed");
  auto it = std::find(list.begin(), list.end(), path);
  if (it != list.end()) list.erase(it);
  // From now on an emptied list shows the other placeholder text; the flag is not reset while the
  // tab lives.
  fasta_ever_removed_ = true;
  controller_.update_selected_fasta_files(list);
  redraw_fasta_list();
  set_button_states();
}

// Uses the first path and ignores the rest. The new file replaces the former one in the table and
// the settings at once, and its statistics follow when the reader answers.
void InputTab::handle_library_file(const std::vector<fs::path>& paths) {
  if (paths.empty()) return;
  const fs::path file = paths.front();
  analytics_.track_event("file_library_added", {{"file_type", file.extension().string()}});
  LibraryFileInfo loading;
  loading.type = "loading";
  library_table_->set_library(file, loading);
  controller_.update_selected_library_file(file);
  // Reads the library path from the settings, so it must follow the update above; it then disables
  // the FASTA button.
  set_button_states();

  QPointer<InputTab> self(this);
  reader_.read_library(file, [self, file](const LibraryFileInfo& info, const std::string& error) {
    if (!self) return;
    // A later choice (or a removal) replaced this file meanwhile.
    if (self->library_table_->get_library_file() != file) return;
    if (!error.empty()) {
      log::error("Error loading library file info: {}", error);
      // The file stays selected with its error shown, and the callback does not touch the
      // settings, so the FASTA button stays disabled.
      LibraryFileInfo failed;
      failed.type = "error";
      failed.error = error;
      self->library_table_->set_library(file, failed);
      return;
    }
    self->library_table_->set_library(file, info);
  });
}

// Rebuilds all rows from the settings instead of patching single ones, so the list cannot drift
// from them.
void InputTab::redraw_fasta_list() {
  while (QLayoutItem* item = fasta_rows_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Hidden at once: the deletion itself waits for the event loop.
      w->hide();
      w->deleteLater();
    }
    // takeAt hands the layout item to the caller, and deleting the item does not delete its
    // widget; both have to be released.
    delete item;
  }
  const PathList& list = controller_.get_settings().input.selected_fasta_files;
  if (list.empty()) {
    QLabel* placeholder = tab_layout::text(
        fasta_ever_removed_ ? QStringLiteral("Files will appear here...") : QStringLiteral("Fasta files will appear here..."),
        BASE_STYLE.FONT_SIZE_BASE, false, fasta_list_);
    placeholder->setObjectName(QStringLiteral("fastaPlaceholder"));
    QFont f = placeholder->font();
    f.setItalic(true);
    placeholder->setFont(f);
    placeholder->setStyleSheet(placeholder->styleSheet() + QStringLiteral(" color: %1;").arg(material_hex("grey600")));
    fasta_rows_->addWidget(placeholder);
  } else {
    for (const auto& path : list) {
      auto* row = new QWidget(fasta_list_);
      row->setObjectName(QStringLiteral("fastaRow"));
      auto* layout = new QHBoxLayout(row);
      layout->setContentsMargins(0, 0, 0, 0);
      QLabel* name = tab_layout::text(QString::fromStdString(path.filename().string()), BASE_STYLE.FONT_SIZE_BASE,
                                      false, row);
      name->setObjectName(QStringLiteral("fastaName"));
      name->setToolTip(QString::fromStdString(path.string()));
      layout->addWidget(name, 1);
      QToolButton* remove = table_style::remove_button(row);
      remove->setObjectName(QStringLiteral("fastaRemove"));
      // The rows are rebuilt with deleteLater, so the button outlives its click.
      connect(remove, &QToolButton::clicked, this, [this, path] { remove_fasta_file(path); });
      layout->addWidget(remove);
      fasta_rows_->addWidget(row);
    }
  }
  // Takes up the spare height so that a few rows stay at the top instead of spreading out.
  fasta_rows_->addStretch(1);
  // Scrolled to the end, where the newest file is.
  if (auto* area = qobject_cast<QScrollArea*>(fasta_list_->parentWidget()->parentWidget())) {
    // The scroll bar's maximum is only updated once the new rows are laid out, so the jump waits
    // for the event loop. With the area as context, the call is dropped if the area is gone by
    // then.
    QTimer::singleShot(0, area, [area] { area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum()); });
  }
}

// Goes through the layout, not the child widgets, so old rows still waiting for deletion are not
// counted. The placeholder is itself a label, a file row holds its label as a child, and the
// trailing stretch has no widget.
std::vector<QString> InputTab::fasta_list_texts() const {
  std::vector<QString> out;
  for (int i = 0; i < fasta_rows_->count(); ++i) {
    QWidget* w = fasta_rows_->itemAt(i)->widget();
    if (!w) continue;
    if (auto* label = qobject_cast<QLabel*>(w)) out.push_back(label->text());
    else if (auto* name = w->findChild<QLabel*>(QStringLiteral("fastaName"))) out.push_back(name->text());
  }
  return out;
}

// Keeps the two sources exclusive: a chosen FASTA file blocks picking a library, and a chosen
// library blocks picking FASTA files. Emptying one side frees the other.
void InputTab::set_button_states() {
  const GUISettings& s = controller_.get_settings();
  library_button_->setEnabled(s.input.selected_fasta_files.empty());
  fasta_button_->setEnabled(!s.input.selected_library_file.has_value());
}

}  // namespace karvost::gui
