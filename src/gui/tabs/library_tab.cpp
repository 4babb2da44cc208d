/*
 * Shows the digestion, modification and precursor settings as controls and sends each edit to the
 * controller, together with an analytics event. Controls are filled from the settings before their
 * signals are connected, so building the tab reports no change. Whole numbers are typed as text:
 * integer_entry passes on what parses and puts the stored value back when the field is left with
 * anything else. The export switch also depends on another part of the settings, the FASTA list,
 * and on_settings_changed keeps the two in step.
 */
#include "gui/tabs/library_tab.h"

#include <charconv>
#include <limits>
#include <span>

#include <QCheckBox>
#include <QComboBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "analytics/analytics.h"
#include "foundation/settings/settings_tree.h"
#include "gui/components/controls.h"
#include "gui/components/sanitize.h"
#include "gui/components/style.h"
#include "gui/tabs/tab_layout.h"

namespace karvost::gui {

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The strings are also what gets stored in the settings, so changing one affects saved choices.
const std::vector<std::string>& fixed_modification_names() {
  static const std::vector<std::string> names = {
      "Carbamidomethyl@C",    "Propionamide@C", "TMT6plex@Any_N-term",    "TMT6plex@K",
      "TMT10plex@Any_N-term", "TMT10plex@K",    "iTRAQ4plex@Any_N-term",  "iTRAQ4plex@K",
      "SILAC_K8@K",           "SILAC_R10@R",    "Pyro-carbamidomethyl@C", "Methylthio@C"};
  return names;
}

// Works like the fixed list; the two share no entry, so a name belongs to one chip group.
const std::vector<std::string>& variable_modification_names() {
  static const std::vector<std::string> names = {
      "Oxidation@M", "Acetyl@Protein_N-term", "Phospho@S",      "Phospho@T",       "Phospho@Y",
      "Acetyl@K",    "Deamidation@N",         "Deamidation@Q",  "Gln->pyro-Glu@Q", "Glu->pyro-Glu@E",
      "Methyl@K",    "Dimethyl@K",            "Trimethyl@K",    "GlyGly@K",        "Succinyl@K",
      "Malonyl@K",   "Crotonyl@K",            "Carbamyl@K",     "Dioxidation@M",   "Nitro@Y"};
  return names;
}

namespace {

// The integer of a digit text, when it fits an int.
std::optional<int> digits_value(const std::string& digits) {
  // Parsed into a wider type so that the int limit can be tested before narrowing: "2147483647"
  // passes and "2147483648" gives nothing. Empty text, trailing characters and numbers too long
  // even for long long fail as well.
  long long v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size() || v > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(v);
}

// Any id other than "missed_cleavages" yields the variable modification number, so a further
// integer field needs its own case here.
int stored_integer(const GUISettings& s, const std::string& field_id) {
  return field_id == "missed_cleavages" ? s.library.missed_cleavages : s.library.max_variable_modification_number;
}

// The drop-downs' options as (label, value); each value is one the
// settings tree allows for the field.
constexpr DropDownOption ENZYME_OPTIONS[] = {
    {"Trypsin/P", "trypsin/p"}, {"Trypsin", "trypsin"}, {"Lys-C", "lysc"}, {"Chymotrypsin", "Chymotrypsin"},
    {"Asp-N", "Asp-N"}};
// Checked while compiling, so an option that does not match the tree's choices stops the build.
static_assert(allowed_values(ENZYME_OPTIONS, foundation::ENZYME_CHOICES));
constexpr DropDownOption CLEAVAGE_MODE_OPTIONS[] = {
    {"Specific", "specific"}, {"Specific-N", "specific-n"}, {"Specific-C", "specific-c"},
    {"Semi-specific", "semi-specific"}};
static_assert(allowed_values(CLEAVAGE_MODE_OPTIONS, foundation::CLEAVAGE_MODE_CHOICES));
// A free text in the settings; the tab offers the tree's default alone.
constexpr DropDownOption FRAGMENT_TYPE_OPTIONS[] = {{"b;y", "b;y"}};

// Each item shows the label and carries the settings value as its data, for example "Lys-C" with
// "lysc". The handlers must therefore read itemData, not the visible text.
QComboBox* drop_down(std::span<const DropDownOption> options, const std::string& value, QWidget* parent) {
  auto* box = new QComboBox(parent);
  box->setFixedWidth(BASE_STYLE.DROPDOWN_WIDTH);
  box->setStyleSheet(QStringLiteral("QComboBox { font-size: %1px; }").arg(BASE_STYLE.FONT_SIZE_BASE));
  for (const auto& o : options) box->addItem(QString::fromUtf8(o.label.data(), static_cast<qsizetype>(o.label.size())),
                                             QString::fromUtf8(o.value.data(), static_cast<qsizetype>(o.value.size())));
  // findData gives -1 for a value that is not offered, which becomes 0, the first option. No
  // handler is connected yet, so the settings keep their own value until the user picks another.
  box->setCurrentIndex(std::max(0, box->findData(QString::fromStdString(value))));
  return box;
}

// Puts the title above the control in a new widget, which becomes the control's parent and owner.
// The tab's member pointers stay usable because the wrapper lives in the tab.
QWidget* titled(const QString& title, QWidget* control, QWidget* parent, bool bold = false) {
  auto* w = new QWidget(parent);
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  layout->addWidget(tab_layout::text(title, BASE_STYLE.FONT_SIZE_BASE, bold, w));
  control->setParent(w);
  layout->addWidget(control);
  return w;
}

}  // namespace

LibraryTab::LibraryTab(SettingsController& controller, analytics::AnalyticsManager& analytics, QWidget* parent)
    : QWidget(parent), controller_(controller), analytics_(analytics) {
  QVBoxLayout* column = tab_layout::scrolling_column(this, 15, 30);
  const GUISettings& s = controller_.get_settings();

  enzyme_ = drop_down(ENZYME_OPTIONS, s.library.enzyme, this);
  column->addWidget(titled(QStringLiteral("Enzyme"), enzyme_, this));
  // This signal also fires when code changes the index, so a later programmatic change would be
  // reported and stored like one by the user.
  connect(enzyme_, &QComboBox::currentIndexChanged, this, [this](int i) {
    const std::string v = enzyme_->itemData(i).toString().toStdString();
    analytics_.track_event("setting_enzyme_changed", {{"enzyme", v}});
    controller_.update_enzyme(v);
  });

  cleavage_ = drop_down(CLEAVAGE_MODE_OPTIONS, s.library.cleavage_mode, this);
  column->addWidget(titled(QStringLiteral("Cleavage Mode"), cleavage_, this));
  connect(cleavage_, &QComboBox::currentIndexChanged, this, [this](int i) {
    const std::string v = cleavage_->itemData(i).toString().toStdString();
    analytics_.track_event("setting_cleavage_mode_changed", {{"mode", v}});
    controller_.update_cleavage_mode(v);
  });

  fixed_ = new ChipGroup(fixed_modification_names(), s.library.fixed_modifications, this);
  column->addWidget(titled(QStringLiteral("Fixed Modifications"), fixed_, this, true));
  // The whole selection is stored on each change, not just the chip that was touched; analytics
  // gets the number of chips and no names.
  connect(fixed_, &ChipGroup::selection_changed, this, [this] {
    const auto names = fixed_->selected();
    analytics_.track_event("setting_fixed_mods_changed", {{"count", names.size()}});
    controller_.update_fixed_modifications(names);
  });
  variable_ = new ChipGroup(variable_modification_names(), s.library.variable_modifications, this);
  column->addWidget(titled(QStringLiteral("Variable Modifications"), variable_, this, true));
  connect(variable_, &ChipGroup::selection_changed, this, [this] {
    const auto names = variable_->selected();
    analytics_.track_event("setting_variable_mods_changed", {{"count", names.size()}});
    controller_.update_variable_modifications(names);
  });

  max_var_mods_ = integer_entry(QStringLiteral("Max Variable Modification Number"), "max_variable_modification_number",
                                s.library.max_variable_modification_number);
  column->addWidget(max_var_mods_);
  missed_cleavages_ = integer_entry(QStringLiteral("Missed Cleavages"), "missed_cleavages", s.library.missed_cleavages);
  column->addWidget(missed_cleavages_);

  // Lengths can be chosen from 1 to 100 and charges, below, from 1 to 10. Both ends of a range are
  // stored together, even if one of them moved.
  length_ = new RangeSlider(1, 100, s.library.precursor_length_range, this);
  length_->setFixedWidth(400 + 80);
  column->addWidget(titled(QStringLiteral("Precursor Length Range"), length_, this));
  connect(length_, &RangeSlider::values_changed, this, [this](int a, int b) {
    analytics_.track_event("setting_precursor_length_range_changed", {{"min", a}, {"max", b}});
    controller_.update_precursor_length_range({a, b});
  });
  charge_ = new RangeSlider(1, 10, s.library.precursor_charge_range, this);
  charge_->setFixedWidth(400 + 80);
  column->addWidget(titled(QStringLiteral("Precursor Charge Range"), charge_, this));
  connect(charge_, &RangeSlider::values_changed, this, [this](int a, int b) {
    analytics_.track_event("setting_precursor_charge_range_changed", {{"min", a}, {"max", b}});
    controller_.update_precursor_charge_range({a, b});
  });

  fragment_types_ = drop_down(FRAGMENT_TYPE_OPTIONS, s.library.fragment_types, this);
  column->addWidget(titled(QStringLiteral("Fragment Types"), fragment_types_, this));
  connect(fragment_types_, &QComboBox::currentIndexChanged, this, [this](int i) {
    const std::string v = fragment_types_->itemData(i).toString().toStdString();
    analytics_.track_event("setting_fragment_types_changed", {{"types", v}});
    controller_.update_fragment_types(v);
  });

  // Follows the FASTA list (see on_settings_changed): off and disabled
  // while no FASTA file is chosen.
  export_library_ = make_switch(QStringLiteral("Export Library"), s.library.enable_library_generation, this);
  export_library_->setEnabled(!s.input.selected_fasta_files.empty());
  column->addWidget(export_library_);
  // Listens to clicked, which setChecked does not emit. on_settings_changed can thus move the
  // switch without a user event being reported.
  connect(export_library_, &QCheckBox::clicked, this, [this](bool on) {
    analytics_.track_event("setting_library_generation_changed", {{"enabled", on}});
    controller_.update_enable_library_generation(on);
  });
  column->addStretch(1);
}

// Builds one number row whose callbacks share a field id. The id yields both names:
// "missed_cleavages" gives the setter "update_missed_cleavages" and the event
// "setting_missed_cleavages_changed". The setter is looked up by its text, so the compiler does
// not notice a misspelt id.
NumberEntryRow* LibraryTab::integer_entry(const QString& label, const std::string& field_id, int value) {
  auto* row = new NumberEntryRow(label, QString(), this);
  row->field()->setText(QString::number(value));
  const std::string setter = "update_" + field_id;
  const std::string event = "setting_" + field_id + "_changed";
  connect(row, &NumberEntryRow::text_changed, this, [this, setter, event](const QString& text) {
    auto digits = sanitize_digit(text.toStdString());
    // Unusable text is ignored while typing, so the setting keeps its last good value and the user
    // can finish the edit undisturbed.
    if (!digits) return;
    auto number = digits_value(*digits);
    if (!number) return;
    analytics_.track_event(event, {{"value", *digits}});
    controller_.call(setter, *number);
  });
  // Leaving the field settles it: a usable number stays, anything else is replaced by the stored
  // value. With 2 stored, typing 99999999999 is too large for an int, and leaving brings the 2
  // back.
  connect(row, &NumberEntryRow::editing_left, this, [this, row, field_id] {
    auto digits = sanitize_digit(row->field()->text().toStdString());
    if (digits && digits_value(*digits)) return;
    row->field()->setText(QString::number(stored_integer(controller_.get_settings(), field_id)));
  });
  // Counts from the number in the field, not from the stored one, and does nothing if the field
  // holds no usable number.
  auto step = [this, row, setter](int delta) {
    auto digits = sanitize_digit(row->field()->text().toStdString());
    if (!digits) return;
    auto number = digits_value(*digits);
    if (!number) return;
    // Added as long long so that the largest int plus 1 does not overflow; it becomes 2147483648
    // and the next line rejects it. Below, the value stops at 0: 0 and a step of -1 give 0.
    const long long next = std::max(0LL, static_cast<long long>(*number) + delta);
    if (next > std::numeric_limits<int>::max()) return;
    row->field()->setText(QString::number(next));
    controller_.call(setter, static_cast<int>(next));
  };
  connect(row, &NumberEntryRow::decrement, this, [step] { step(-1); });
  connect(row, &NumberEntryRow::increment, this, [step] { step(1); });
  return row;
}

// Turns the export on as soon as there is a FASTA file and off when the last one goes, acting only
// if the switch differs.
void LibraryTab::on_settings_changed(GUISettings& settings) {
  const bool have_fasta = !settings.input.selected_fasta_files.empty();
  export_library_->setEnabled(have_fasta);
  if (have_fasta && !export_library_->isChecked()) {
    // The switch moves before the controller is told, so if the update leads back here, the nested
    // call finds them equal and stops. setChecked does not trigger the click handler, so the
    // setting has to be updated explicitly.
    export_library_->setChecked(true);
    controller_.update_enable_library_generation(true);
  } else if (!have_fasta && export_library_->isChecked()) {
    export_library_->setChecked(false);
    controller_.update_enable_library_generation(false);
  }
}

QIcon LibraryTab::tab_icon() { return material_icon("MENU_BOOK"); }

}  // namespace karvost::gui
