#pragma once
// The General tab: the machine's system information (refreshed every 2 s by
// a thread of its own, which posts the texts to the GUI thread), the
// CPU-core slider and the switches for match-between-runs, hardware
// acceleration, verbose logging and analytics.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <QWidget>

#include "gui/settings_model.h"

class QCheckBox;
class QLabel;
class QSlider;

namespace karvost::analytics {
class AnalyticsManager;
}

namespace karvost::gui {

// The four texts of the system-information section.
struct SystemInfoTexts {
  std::string os;
  std::string architecture;
  std::string ram;
  std::string cpu;
};
// "OS" is the system name and release, "Architecture" the machine name.
SystemInfoTexts static_system_info();
// "{available:.1f} GB available / {total:.1f} GB total ({used:.1f}% used)",
// GB = 2^30 bytes.
std::string ram_text(std::uint64_t total_bytes, std::uint64_t available_bytes);
// System-wide CPU use over `window` (0.1 s in the tab), e.g. "12.5%".
std::string cpu_usage_text(std::chrono::milliseconds window);

// What the tab reads of the machine; tests give their own.
struct MachineFacts {
  int logical_cpus = 1;
  int gpu_count = 0;
  static MachineFacts probe();
};

class GeneralTab : public QWidget {
  Q_OBJECT
 public:
  // `refresh` starts the system-information thread (off in tests).
  GeneralTab(SettingsController& controller, analytics::AnalyticsManager& analytics,
             std::optional<MachineFacts> machine = std::nullopt, bool refresh = true, QWidget* parent = nullptr);
  ~GeneralTab() override;

  static QString tab_title() { return QStringLiteral("General"); }
  static QIcon tab_icon();
  QWidget* create() { return this; }

  QSlider* cores_slider() const { return cores_slider_; }
  QLabel* cores_value_label() const { return cores_value_; }
  QCheckBox* run_mbr_switch() const { return run_mbr_; }
  QCheckBox* hardware_switch() const { return hardware_; }
  QCheckBox* log_verbose_switch() const { return log_verbose_; }
  QCheckBox* no_track_switch() const { return no_track_; }
  QLabel* ram_label() const { return ram_; }
  QLabel* cpu_label() const { return cpu_; }

 private:
  void refresh_loop();

  SettingsController& controller_;
  analytics::AnalyticsManager& analytics_;
  QSlider* cores_slider_ = nullptr;
  QLabel* cores_value_ = nullptr;
  QCheckBox* run_mbr_ = nullptr;
  QCheckBox* hardware_ = nullptr;
  QCheckBox* log_verbose_ = nullptr;
  QCheckBox* no_track_ = nullptr;
  QLabel* ram_ = nullptr;
  QLabel* cpu_ = nullptr;

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread refresher_;
};

}  // namespace karvost::gui
