/*
 * Builds the general settings tab: a panel of machine facts, a core-count slider and four switches
 * that report each change to analytics and store it through the controller. A background thread
 * samples memory and processor load and posts finished texts to the GUI thread, which alone
 * touches the labels. The stop flag, its mutex and its condition variable are shared between that
 * thread and the destructor, which must end the thread before the widget goes away.
 */
#include "foundation/logging.h"
#include "gui/tabs/general_tab.h"

#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QSlider>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "analytics/analytics.h"
#include "foundation/settings/system_info.h"
#include "foundation/utils.h"
#include "gui/components/controls.h"
#include "gui/components/style.h"
#include "gui/tabs/tab_layout.h"

namespace karvost::gui {

namespace {

// Running tick counters since boot; a single reading says nothing about present load, only the
// difference between two does.
struct CpuTimes {
  unsigned long long idle = 0;
  unsigned long long total = 0;
};

std::optional<CpuTimes> read_cpu_times() {
  std::ifstream in("/proc/stat");
  std::string label;
  if (!(in >> label) || label != "cpu") return std::nullopt;
  CpuTimes t;
  unsigned long long v = 0;
  // Stops after the first eight counters because the guest times that follow are already contained
  // in the user and nice times and would be counted twice. A shorter line simply ends the loop
  // early.
  for (int i = 0; i < 8 && (in >> v); ++i) {
    t.total += v;
    if (i == 3 || i == 4) t.idle += v;  // idle and iowait
  }
  return t;
}

}  // namespace

SystemInfoTexts static_system_info() {
  SystemInfoTexts t;
  struct utsname u {};
  // When the call fails, both texts keep their default values and the tab is still built.
  if (::uname(&u) == 0) {
    t.os = std::string(u.sysname) + " " + u.release;
    t.architecture = u.machine;
  }
  return t;
}

std::string ram_text(std::uint64_t total_bytes, std::uint64_t available_bytes) {
  constexpr double GB = 1073741824.0;
  // The subtraction is unsigned, so available is capped at total to keep it from wrapping round,
  // and a total of zero gives 0% instead of a division by zero. With 16 GB total and 4 GB
  // available the result is 75.0% used.
  const double used = total_bytes ? 100.0 * double(total_bytes - std::min(total_bytes, available_bytes)) / double(total_bytes) : 0.0;
  return fmt::format("{:.1f} GB available / {:.1f} GB total ({:.1f}% used)", double(available_bytes) / GB,
                     double(total_bytes) / GB, used);
}

// Blocks the calling thread for the whole window, since the load is measured between two readings.
// If the total grows by 80 ticks and idle by 60, the result is 100 * (1 - 60/80) = "25.0%". A
// failed reading, or a total that has not grown, gives "0.0%".
std::string cpu_usage_text(std::chrono::milliseconds window) {
  auto a = read_cpu_times();
  std::this_thread::sleep_for(window);
  auto b = read_cpu_times();
  double usage = 0.0;
  if (a && b && b->total > a->total) {
    const double total = double(b->total - a->total);
    // The iowait part of idle can go down between readings, so a negative difference counts as
    // zero instead of wrapping to a huge unsigned number.
    const double idle = double(b->idle >= a->idle ? b->idle - a->idle : 0);
    usage = std::clamp(100.0 * (1.0 - idle / total), 0.0, 100.0);
  }
  return fmt::format("{:.1f}%", usage);
}

MachineFacts MachineFacts::probe() {
  MachineFacts m;
  // An unknown count becomes 1, so the result is at least 1 and can serve as a slider maximum.
  m.logical_cpus = std::max(1, foundation::logical_cpu_count().value_or(1));
  m.gpu_count = foundation::get_nvidia_gpu_count();
  return m;
}

namespace {

// Called on the GUI thread while the tab is built and later on the refresher thread, so it must
// not touch widgets.
std::string current_ram_text() {
  auto mem = foundation::read_memory_info();
  return mem ? ram_text(mem->total_bytes, mem->available_bytes) : std::string("unknown");
}

}  // namespace

GeneralTab::GeneralTab(SettingsController& controller, analytics::AnalyticsManager& analytics,
                       std::optional<MachineFacts> machine, bool refresh, QWidget* parent)
    : QWidget(parent), controller_(controller), analytics_(analytics) {
  QVBoxLayout* column = tab_layout::scrolling_column(this, 15, 20);
  const GUISettings& s = controller_.get_settings();

  // System information, filled once now; the refresher keeps RAM and CPU
  // current.
  const SystemInfoTexts info = static_system_info();
  auto* box = new QFrame(this);
  box->setObjectName(QStringLiteral("systemInfo"));
  // The selector names this one frame because QLabel is itself a QFrame; a plain QFrame rule would
  // draw the border round every label inside the box too.
  box->setStyleSheet(QStringLiteral("QFrame#systemInfo { border: 1px solid %1; border-radius: 8px; }")
                         .arg(material_hex("grey400")));
  auto* box_layout = new QVBoxLayout(box);
  box_layout->setContentsMargins(15, 15, 15, 15);
  box_layout->setSpacing(8);
  auto* head = new QHBoxLayout;
  head->setSpacing(10);
  auto* icon = new QLabel(box);
  icon->setPixmap(material_icon("COMPUTER").pixmap(20, 20));
  head->addWidget(icon);
  head->addWidget(tab_layout::text(QStringLiteral("System Information"), 14, true, box));
  head->addStretch(1);
  box_layout->addLayout(head);
  auto* divider = new QFrame(box);
  divider->setFrameShape(QFrame::HLine);
  divider->setStyleSheet(QStringLiteral("color: %1;").arg(material_hex("grey300")));
  box_layout->addWidget(divider);
  // Returns the value label so that the caller can keep those whose text changes later.
  auto info_row = [&](const QString& label, const std::string& value) {
    auto* row = new QHBoxLayout;
    QLabel* l = tab_layout::text(label, 12, true, box);
    l->setFixedWidth(120);
    QLabel* v = tab_layout::text(QString::fromStdString(value), 12, false, box);
    row->addWidget(l);
    row->addWidget(v, 1);
    box_layout->addLayout(row);
    return v;
  };
  info_row(QStringLiteral("OS:"), info.os);
  info_row(QStringLiteral("Architecture:"), info.architecture);
  ram_ = info_row(QStringLiteral("RAM:"), current_ram_text());
  // A placeholder, because measuring the load here would hold up the GUI thread; without the
  // refresher it stays as it is.
  cpu_ = info_row(QStringLiteral("CPU Usage:"), "...");
  column->addWidget(box);
  column->addSpacing(5);

  const MachineFacts facts = machine.value_or(MachineFacts::probe());
  const bool has_gpu = facts.gpu_count >= 1;
  const int max_cores = std::max(1, facts.logical_cpus);

  // Cores.
  auto* cores_row = new QHBoxLayout;
  cores_row->addWidget(tab_layout::text(QStringLiteral("Number of CPU Cores:"), BASE_STYLE.FONT_SIZE_BASE, false, this));
  cores_slider_ = new QSlider(Qt::Horizontal, this);
  // The range has to be set before the value: a slider starts with a maximum of 99 and would cut a
  // larger core count down to that.
  cores_slider_->setRange(1, max_cores);
  cores_slider_->setSingleStep(1);
  cores_slider_->setPageStep(1);
  cores_slider_->setFixedWidth(400);
  cores_slider_->setValue(std::clamp(s.general.n_cores, 1, max_cores));
  cores_row->addWidget(cores_slider_);
  // Takes the number from the slider, not from the settings, so that the label agrees with the
  // limited value.
  cores_value_ = tab_layout::text(QString::number(cores_slider_->value()), BASE_STYLE.FONT_SIZE_BASE, false, this);
  cores_row->addWidget(cores_value_);
  cores_row->addStretch(1);
  column->addLayout(cores_row);
  // Connected after the initial value is set, so that opening the tab sends no event and does not
  // write to the model.
  connect(cores_slider_, &QSlider::valueChanged, this, [this](int value) {
    analytics_.track_event("setting_n_cores_changed", {{"cores", value}});
    controller_.update_n_cores(value);
    cores_value_->setText(QString::number(value));
  });

  run_mbr_ = make_switch(QStringLiteral("Run MBR"), s.general.run_mbr, this);
  // The switches use clicked, which fires on user action but not when code calls setChecked, so
  // setting a switch from code neither sends an event nor updates the model.
  connect(run_mbr_, &QCheckBox::clicked, this, [this](bool on) {
    analytics_.track_event("setting_run_mbr_changed", {{"enabled", on}});
    controller_.update_run_mbr(on);
  });
  // Without a GPU the switch is shown off and disabled, whatever the stored setting says.
  hardware_ = make_switch(QStringLiteral("Hardware Acceleration"), has_gpu && s.general.use_hardware_acceleration, this);
  hardware_->setEnabled(has_gpu);
  connect(hardware_, &QCheckBox::clicked, this, [this](bool on) {
    analytics_.track_event("setting_hardware_accel_changed", {{"enabled", on}});
    controller_.update_use_hardware_acceleration(on);
  });
  log_verbose_ = make_switch(QStringLiteral("Log Verbose"), s.general.log_verbose, this);
  connect(log_verbose_, &QCheckBox::clicked, this, [this](bool on) {
    analytics_.track_event("setting_log_verbose_changed", {{"enabled", on}});
    controller_.update_log_verbose(on);
  });
  no_track_ = make_switch(QStringLiteral("Disable Analytics Tracking"), s.general.no_track, this);
  connect(no_track_, &QCheckBox::clicked, this, [this](bool off) {
    // The opt-out takes effect before anything is sent: switching tracking
    // off sends nothing; switching it back on reports the change.
    analytics_.set_no_track(off);
    if (!off) analytics_.track_event("setting_no_track_changed", {{"enabled", off}});
    controller_.update_no_track(off);
  });
  for (QCheckBox* sw : {run_mbr_, hardware_, log_verbose_, no_track_}) column->addWidget(sw);
  column->addStretch(1);

  // Started last, once the labels that the thread's posted updates write to exist.
  if (refresh) refresher_ = std::thread([this] { refresh_loop(); });
}

// The flag is set under the mutex so that the refresher cannot miss the wake-up between testing it
// and going to sleep. Joining here, before any member is destroyed, keeps the thread from using a
// dead object, and a std::thread still joinable at destruction would end the program. The wait is
// short: at most the sample in progress, not the two-second pause.
GeneralTab::~GeneralTab() {
  {
    std::lock_guard lock(stop_mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (refresher_.joinable()) refresher_.join();
}

// One round takes about 2.1 seconds: a 100 ms load sample and then the pause. Sampling runs
// without the lock, so the destructor can set the flag meanwhile.
void GeneralTab::refresh_loop() {
  for (;;) {
    std::string ram = current_ram_text();
    std::string cpu = cpu_usage_text(std::chrono::milliseconds(100));
    {
      // Held across both the test and the post, so the destructor either sets the flag first and
      // nothing is posted, or waits until the post is done while the widget still exists. The
      // queued call returns at once; a blocking one would deadlock with a GUI thread waiting in
      // the destructor.
      std::lock_guard lock(stop_mutex_);
      if (stop_) return;
      // Widgets are touched on the GUI thread only; a text posted just
      // before the tab goes is dropped with it.
      QMetaObject::invokeMethod(
          this,
          [this, ram = std::move(ram), cpu = std::move(cpu)] {
            ram_->setText(QString::fromStdString(ram));
            cpu_->setText(QString::fromStdString(cpu));
          },
          Qt::QueuedConnection);
    }
    std::unique_lock lock(stop_mutex_);
    // The predicate is tested before sleeping as well as after each wake-up, so a stop requested
    // since the block above ends the loop at once and a spurious wake-up does not cut the pause
    // short.
    if (stop_cv_.wait_for(lock, std::chrono::seconds(2), [this] { return stop_; })) return;
  }
}

QIcon GeneralTab::tab_icon() { return material_icon("SETTINGS_OUTLINED"); }

}  // namespace karvost::gui
