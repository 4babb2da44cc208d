/*
 * Binds a percentage text field to one model value through a getter and a setter passed in as
 * options, and builds the false-discovery-rate tab around one such field. Typed text goes through
 * accepted() and then straight to the setter, while the step buttons also round, limit and report
 * the new value. The model holds the last stored number, so it is the source for the first text
 * and for restoring a rejected one.
 */
#include "gui/tabs/fdr_tab.h"

#include <algorithm>
#include <cmath>

#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "analytics/analytics.h"
#include "gui/components/controls.h"
#include "gui/components/sanitize.h"
#include "gui/components/style.h"
#include "gui/tabs/tab_layout.h"

namespace karvost::gui {

QString decimal_text(double value) {
  std::string text = fmt::format("{}", value);
  // A whole number formats without a point, so 1 becomes "1.0". Exponent forms such as "1e+20",
  // and "inf" or "nan", already hold one of these letters and stay unchanged.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return QString::fromStdString(text);
}

PercentEntry::PercentEntry(SettingsController& controller, analytics::AnalyticsManager& analytics, Options options,
                           QWidget* parent)
    : QWidget(parent), controller_(controller), analytics_(analytics), options_(std::move(options)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  row_ = new NumberEntryRow(options_.label, QStringLiteral("%"), this);
  if (!options_.tooltip.isEmpty()) row_->label()->setToolTip(options_.tooltip);
  // Filled before the signals are connected, so showing the stored value cannot write it back to
  // the model.
  row_->field()->setText(decimal_text(options_.get(controller_.get_settings())));
  layout->addWidget(row_);
  connect(row_, &NumberEntryRow::text_changed, this, &PercentEntry::on_text);
  connect(row_, &NumberEntryRow::editing_left, this, &PercentEntry::on_leave);
  connect(row_, &NumberEntryRow::decrement, this, [this] { step(-1.0); });
  connect(row_, &NumberEntryRow::increment, this, [this] { step(1.0); });
}

std::optional<double> PercentEntry::accepted(const QString& text) const {
  auto value = sanitize_float_value(text.toStdString());
  // Written as a negated comparison so that NaN, for which every comparison is false, is rejected
  // together with zero and negatives.
  if (value && options_.positive_only && !(*value > 0.0)) return std::nullopt;
  return value;
}

void PercentEntry::on_text(const QString& text) {
  if (auto value = accepted(text)) options_.set(controller_, *value);
}

void PercentEntry::on_leave() {
  if (!accepted(row_->field()->text())) row_->field()->setText(decimal_text(options_.get(controller_.get_settings())));
}

void PercentEntry::step(double delta) {
  auto value = accepted(row_->field()->text());
  if (!value) return;
  // Rounded at the tenth decimal so that steps show no binary noise (1.01
  // - 1 is shown as 0.01, not 0.010000000000000009).
  double next = std::round((*value + delta) * 1e10) / 1e10;
  // With limits 0.01 and 100, stepping down from 1.0 gives 0, which becomes 0.01; stepping up from
  // there gives 1.01, not 1.0.
  next = std::clamp(next, options_.low, options_.high);
  row_->field()->setText(decimal_text(next));
  analytics_.track_event(options_.event, {{options_.property, next}});
  options_.set(controller_, next);
}

FdrTab::FdrTab(SettingsController& controller, analytics::AnalyticsManager& analytics, QWidget* parent) : QWidget(parent) {
  QVBoxLayout* column = tab_layout::scrolling_column(this, 15, 20);
  PercentEntry::Options options;
  options.label = QStringLiteral("FDR (%)");
  // Kept above zero to agree with positive_only: a lower limit of 0 would let a step produce text
  // that accepted() refuses, and the buttons would then do nothing.
  options.low = 0.01;
  options.high = 100.0;
  options.positive_only = true;
  options.event = "setting_fdr_changed";
  options.property = "fdr_value";
  options.get = [](const GUISettings& s) { return s.fdr.fdr; };
  options.set = [](SettingsController& c, double v) { c.update_fdr(v); };
  fdr_ = new PercentEntry(controller, analytics, std::move(options), this);
  column->addWidget(fdr_);
  column->addStretch(1);
}

QIcon FdrTab::tab_icon() { return material_icon("CHECK_BOX_OUTLINE_BLANK_OUTLINED"); }

}  // namespace karvost::gui
