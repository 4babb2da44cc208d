/*
 * Builds the controls of the output settings in one scrolling column and wires each to the
 * settings controller. The constructor reads the current settings once for the initial display;
 * after that, data flows from the controls outward. A change of format or a click on a switch is
 * first reported to analytics and then passed to the controller. The correlation entry gets a
 * getter and a setter instead and is handed both services. Controller and analytics are captured
 * by reference, so they must outlive the tab.
 */
#include "gui/tabs/output_tab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>

#include "analytics/analytics.h"
#include "foundation/settings/settings_tree.h"
#include "gui/components/controls.h"
#include "gui/components/style.h"
#include "gui/tabs/fdr_tab.h"
#include "gui/tabs/tab_layout.h"

namespace karvost::gui {

namespace {
// The report formats as (label, value); each value is one the settings
// tree allows.
constexpr DropDownOption FILE_FORMAT_OPTIONS[] = {{"CSV", "csv"}, {"TSV", "tsv"}, {"Parquet", "parquet"}};
// Stops the build if an offered value is not among the settings tree's choices, so the two lists
// cannot drift apart unnoticed.
static_assert(allowed_values(FILE_FORMAT_OPTIONS, foundation::OUTPUT_FILE_FORMAT_CHOICES));
}  // namespace

OutputTab::OutputTab(SettingsController& controller, analytics::AnalyticsManager& analytics, QWidget* parent)
    : QWidget(parent) {
  QVBoxLayout* column = tab_layout::scrolling_column(this, 15, 20);
  const GUISettings& s = controller.get_settings();

  PercentEntry::Options options;
  options.label = QStringLiteral("Minimum Correlation");
  options.tooltip = QStringLiteral("Fragment correlation threshold used for quantification");
  options.low = 0.0;
  options.high = 100.0;
  options.event = "setting_minimum_correlation_changed";
  options.property = "value";
  // The entry is not tied to a particular setting: these two functions are its link to
  // minimum_correlation.
  options.get = [](const GUISettings& g) { return g.output.minimum_correlation; };
  options.set = [](SettingsController& c, double v) { c.update_minimum_correlation(v); };
  correlation_ = new PercentEntry(controller, analytics, std::move(options), this);
  column->addWidget(correlation_);

  auto* format_row = new QWidget(this);
  auto* format_layout = new QVBoxLayout(format_row);
  format_layout->setContentsMargins(0, 0, 0, 0);
  format_layout->addWidget(tab_layout::text(QStringLiteral("File Format"), BASE_STYLE.FONT_SIZE_BASE, false, format_row));
  file_format_ = new QComboBox(format_row);
  file_format_->setFixedWidth(BASE_STYLE.DROPDOWN_WIDTH);
  for (const auto& o : FILE_FORMAT_OPTIONS)
    file_format_->addItem(QString::fromUtf8(o.label.data(), static_cast<qsizetype>(o.label.size())),
                          QString::fromUtf8(o.value.data(), static_cast<qsizetype>(o.value.size())));
  // findData gives -1 for a stored format that is not offered; max turns that into index 0, so CSV
  // is shown. This runs before the connect below, so filling and preselecting the box neither
  // sends an event nor writes the setting.
  file_format_->setCurrentIndex(std::max(0, file_format_->findData(QString::fromStdString(s.output.file_format))));
  format_layout->addWidget(file_format_);
  column->addWidget(format_row);
  connect(file_format_, &QComboBox::currentIndexChanged, this, [this, &controller, &analytics](int index) {
    const std::string value = file_format_->itemData(index).toString().toStdString();
    analytics.track_event("setting_file_format_changed", {{"format", value}});
    controller.update_file_format(value);
  });

  auto add_switch = [&](const QString& label, bool checked, const char* event, auto setter) {
    QCheckBox* box = make_switch(label, checked, this);
    column->addWidget(box);
    // clicked fires for user clicks but not for setChecked, so setting a switch from code reports
    // nothing. The event pointer is kept in the connection, so it must be a string literal or live
    // as long.
    connect(box, &QCheckBox::clicked, this, [&controller, &analytics, event, setter](bool on) {
      analytics.track_event(event, {{"enabled", on}});
      (controller.*setter)(on);
    });
    return box;
  };
  peptide_lfq_ = add_switch(QStringLiteral("Perform LFQ at the Peptide Level"), s.output.peptide_level_lfq,
                            "setting_peptide_lfq_changed", &SettingsController::update_peptide_level_lfq);
  precursor_lfq_ = add_switch(QStringLiteral("Perform LFQ at the Precursor Level"), s.output.precursor_level_lfq,
                              "setting_precursor_lfq_changed", &SettingsController::update_precursor_level_lfq);
  keep_decoys_ = add_switch(QStringLiteral("Keep Decoys"), s.output.keep_decoys, "setting_keep_decoys_changed",
                            &SettingsController::update_keep_decoys);
  // The stretch comes last to take up the spare height and keep the controls together at the top.
  column->addStretch(1);
}

QIcon OutputTab::tab_icon() { return material_icon("FOLDER_OPEN_OUTLINED"); }

}  // namespace karvost::gui
