#pragma once
// The FDR tab (the false-discovery-rate percentage) and the percentage
// entry it shares with the Output tab's minimum correlation.
#include <functional>
#include <string>

#include <QWidget>

#include "gui/settings_model.h"

namespace karvost::analytics {
class AnalyticsManager;
}

namespace karvost::gui {

class NumberEntryRow;

// A percentage entry bound to one model field. Typed text is stored when
// sanitize_float_value accepts it (and, with `positive_only`, it is above
// 0), without an event; leaving the field with text that is not accepted
// brings back the model's value; the buttons step by 1 within [low, high],
// send `event` with `property` = the new value, and store it.
class PercentEntry : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    QString label;
    QString tooltip;
    double low = 0.0;
    double high = 100.0;
    bool positive_only = false;
    std::string event;
    std::string property;
    std::function<double(const GUISettings&)> get;
    std::function<void(SettingsController&, double)> set;
  };
  PercentEntry(SettingsController& controller, analytics::AnalyticsManager& analytics, Options options,
               QWidget* parent = nullptr);
  NumberEntryRow* row() const { return row_; }

 private:
  std::optional<double> accepted(const QString& text) const;
  void on_text(const QString& text);
  void on_leave();
  void step(double delta);

  SettingsController& controller_;
  analytics::AnalyticsManager& analytics_;
  Options options_;
  NumberEntryRow* row_ = nullptr;
};

// A decimal text of a value: "1.0", "0.01", "90.0" (the shortest text that
// reads back as the value, with ".0" for whole numbers).
QString decimal_text(double value);

class FdrTab : public QWidget {
  Q_OBJECT
 public:
  FdrTab(SettingsController& controller, analytics::AnalyticsManager& analytics, QWidget* parent = nullptr);
  static QString tab_title() { return QStringLiteral("FDR"); }
  static QIcon tab_icon();
  QWidget* create() { return this; }
  PercentEntry* fdr_entry() const { return fdr_; }

 private:
  PercentEntry* fdr_ = nullptr;
};

}  // namespace karvost::gui
