/*
 * Small input widgets and a wrapping layout, painted or styled with the shared palette. They hold
 * their own state and report changes by signals: the number row passes on typing and button
 * clicks, the range slider keeps a pair of values that its track draws and changes, and the chip
 * group keeps one checkable button per name. The track has no values of its own; mouse input goes
 * through RangeSlider::set_values, which corrects the pair, repaints and signals. The chips are
 * arranged by FlowLayout, which can also be used by itself.
 */
#include "gui/components/controls.h"

#include <algorithm>
#include <cmath>

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>

#include "gui/components/style.h"

namespace karvost::gui {

// ---- Number entry row ----------------------------------------------------

namespace {

QToolButton* step_button(const QString& text, const QString& tip, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setText(text);
  b->setToolTip(tip);
  b->setAutoRaise(true);
  b->setFixedSize(28, 28);
  b->setStyleSheet(QStringLiteral("QToolButton { font-size: 20px; font-weight: bold; }"));
  return b;
}

}  // namespace

// Puts label, minus button, field, optional suffix and plus button in one row. The row neither
// parses nor checks the number; it passes on what the user does.
NumberEntryRow::NumberEntryRow(const QString& label, const QString& suffix, QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(5);
  label_ = new QLabel(label, this);
  label_->setStyleSheet(QStringLiteral("font-size: %1px;").arg(BASE_STYLE.FONT_SIZE_BASE));
  // The stretch factor gives spare width to the label, which keeps the field and its buttons
  // together at the right.
  layout->addWidget(label_, 1);
  dec_ = step_button(QStringLiteral("\u2212"), QStringLiteral("Decrease"), this);
  layout->addWidget(dec_);
  field_ = new QLineEdit(this);
  field_->setFixedWidth(80);
  field_->setAlignment(Qt::AlignCenter);
  field_->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
  field_->setStyleSheet(QStringLiteral("QLineEdit { font-size: %1px; border: %2px solid %3; border-radius: %4px;"
                                       " padding: 3px; }")
                            .arg(BASE_STYLE.FONT_SIZE_BASE)
                            .arg(BASE_STYLE.BORDER_WIDTH)
                            .arg(material_hex("grey400"))
                            .arg(BASE_STYLE.BORDER_RADIUS));
  layout->addWidget(field_);
  if (!suffix.isEmpty()) {
    auto* s = new QLabel(suffix, this);
    s->setStyleSheet(QStringLiteral("font-size: %1px;").arg(BASE_STYLE.FONT_SIZE_BASE));
    layout->addWidget(s);
  }
  inc_ = step_button(QStringLiteral("+"), QStringLiteral("Increase"), this);
  layout->addWidget(inc_);
  // Lets eventFilter below see the field's events without a subclass of QLineEdit.
  field_->installEventFilter(this);
  // Typing only: texts the program sets are not changes of the user.
  connect(field_, &QLineEdit::textEdited, this, &NumberEntryRow::text_changed);
  connect(dec_, &QToolButton::clicked, this, &NumberEntryRow::decrement);
  connect(inc_, &QToolButton::clicked, this, &NumberEntryRow::increment);
}

// Signals that the user has left the field. The event is then passed on and not swallowed, since
// the field still needs it to finish its own focus handling.
bool NumberEntryRow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_ && event->type() == QEvent::FocusOut) Q_EMIT editing_left();
  return QWidget::eventFilter(watched, event);
}

// ---- Range slider ----------------------------------------------------------

class RangeTrack : public QWidget {
 public:
  explicit RangeTrack(RangeSlider* owner) : QWidget(owner), owner_(owner) {
    setMinimumHeight(24);
    // Without tracking, move events arrive only while a button is held, so each one follows a
    // press that has chosen the handle.
    setMouseTracking(false);
  }

 protected:
  // Paints in layers: the full line in grey, the selected part over it in blue, then both handles
  // on top.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int y = height() / 2;
    p.setPen(QPen(material_color("grey300"), 4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(kMargin, y, width() - kMargin, y);
    const auto [a, b] = owner_->values_;
    p.setPen(QPen(material_color("blue500"), 4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(x_of(a), y, x_of(b), y);
    p.setPen(Qt::NoPen);
    p.setBrush(material_color("blue500"));
    for (int v : {a, b}) p.drawEllipse(QPointF(x_of(v), y), 8, 8);
  }
  // Chooses the handle for the whole drag and moves it at once. With values 2 and 8 a press at 5
  // is a tie and takes the end handle; with both handles at 5 a press at 3 takes the start handle,
  // the only one able to go left.
  void mousePressEvent(QMouseEvent* e) override {
    const int v = value_at(e->position().x());
    const auto [a, b] = owner_->values_;
    // The nearer handle moves; on a tie the one that can move that way.
    dragging_start_ = std::abs(v - a) < std::abs(v - b) || (std::abs(v - a) == std::abs(v - b) && v < a);
    move_to(v);
  }
  void mouseMoveEvent(QMouseEvent* e) override { move_to(value_at(e->position().x())); }

 private:
  // Space at both ends of the line; it is larger than the handle radius of 8, so a handle at the
  // limit is not cut off.
  static constexpr int kMargin = 10;
  // Maps a value to a pixel. For a range of 0 to 10 and a width of 220, the value 5 lands at 10 +
  // 5 * 200 / 10 = 110. The span is at least 1 to avoid dividing by zero when minimum and maximum
  // are equal.
  int x_of(int v) const {
    const int span = std::max(1, owner_->max_ - owner_->min_);
    return kMargin + static_cast<int>(std::lround(double(v - owner_->min_) * (width() - 2 * kMargin) / span));
  }
  // The reverse of x_of, rounded to the nearest value: pixel 110 in the same example gives 5. A
  // drag can leave the widget, so the result is clamped to the range.
  int value_at(double x) const {
    const int span = owner_->max_ - owner_->min_;
    const double w = std::max(1, width() - 2 * kMargin);
    const int v = owner_->min_ + static_cast<int>(std::lround((x - kMargin) / w * span));
    return std::clamp(v, owner_->min_, owner_->max_);
  }
  // A handle stops at the other one and does not pass it: dragging the start of 3 to 6 towards 9
  // gives 6 to 6.
  void move_to(int v) {
    auto [a, b] = owner_->values_;
    if (dragging_start_) a = std::min(v, b);
    else b = std::max(v, a);
    owner_->set_values(a, b);
  }
  RangeSlider* owner_;
  // Set on press and kept until the next press, so the handle does not change in the middle of a
  // drag.
  bool dragging_start_ = true;
};

// The maximum is raised to the minimum if it is lower, because std::clamp needs ordered bounds.
RangeSlider::RangeSlider(int minimum, int maximum, std::pair<int, int> values, QWidget* parent)
    : QWidget(parent), min_(minimum), max_(std::max(minimum, maximum)), values_(values) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  start_label_ = new QLabel(this);
  end_label_ = new QLabel(this);
  for (QLabel* l : {start_label_, end_label_}) {
    l->setMinimumWidth(28);
    l->setAlignment(Qt::AlignCenter);
    l->setStyleSheet(QStringLiteral("font-size: %1px;").arg(BASE_STYLE.FONT_SIZE_BASE));
  }
  track_ = new RangeTrack(this);
  layout->addWidget(start_label_);
  layout->addWidget(track_, 1);
  layout->addWidget(end_label_);
  // The starting pair is corrected here without a signal. A reversed pair is not swapped as in
  // set_values: 8 and 3 in a range of 0 to 10 become 8 and 8.
  values_.first = std::clamp(values_.first, min_, max_);
  values_.second = std::clamp(values_.second, values_.first, max_);
  start_label_->setText(QString::number(values_.first));
  end_label_->setText(QString::number(values_.second));
}

// Clamps first, then orders the pair: 12 and 4 in a range of 0 to 10 become 4 and 10.
void RangeSlider::set_values(int start, int end) {
  start = std::clamp(start, min_, max_);
  end = std::clamp(end, min_, max_);
  if (start > end) std::swap(start, end);
  // No signal for an unchanged pair, so a receiver that sets the same values again does not start
  // a loop.
  if (std::pair(start, end) == values_) return;
  values_ = {start, end};
  start_label_->setText(QString::number(start));
  end_label_->setText(QString::number(end));
  track_->update();
  // Sent last, when values and labels already show the new state.
  Q_EMIT values_changed(start, end);
}

// ---- Flow layout -------------------------------------------------------------

FlowLayout::FlowLayout(QWidget* parent, int spacing, int run_spacing)
    : QLayout(parent), spacing_(spacing), run_spacing_(run_spacing) {
  setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items. Deleting a widget's item does not delete the widget, which belongs to
// its parent.
FlowLayout::~FlowLayout() {
  for (QLayoutItem* item : items_) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.push_back(item); }
int FlowLayout::count() const { return static_cast<int>(items_.size()); }
// Qt walks a layout until it gets a null pointer, so an index out of range must not fail.
QLayoutItem* FlowLayout::itemAt(int index) const {
  return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
}
// Ownership of the returned item passes to the caller.
QLayoutItem* FlowLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = items_[static_cast<std::size_t>(index)];
  items_.erase(items_.begin() + index);
  return item;
}
// A dry run of do_layout: it measures the rows for this width and moves nothing.
int FlowLayout::heightForWidth(int width) const { return do_layout(QRect(0, 0, width, 0), true); }
void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  do_layout(rect, false);
}
QSize FlowLayout::sizeHint() const { return minimumSize(); }
// The largest single item plus the margins, since in the narrowest case each item has a row to
// itself.
QSize FlowLayout::minimumSize() const {
  QSize size;
  for (QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

// Places items from left to right and starts a new row when the next one does not fit; returns the
// total height, margins included. With width 100, spacing 8 and three items of 40, the first two
// end at 88, the third would end at 136 and wraps.
int FlowLayout::do_layout(const QRect& rect, bool test_only) const {
  const QMargins m = contentsMargins();
  const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
  int x = area.x(), y = area.y(), line_height = 0;
  for (QLayoutItem* item : items_) {
    const QSize hint = item->sizeHint();
    int next_x = x + hint.width() + spacing_;
    // QRect::right() is one less than the real edge, hence the + 1. The height test keeps an item
    // wider than the area in the row it starts, instead of opening another one before it.
    if (next_x - spacing_ > area.right() + 1 && line_height > 0) {
      x = area.x();
      y += line_height + run_spacing_;
      next_x = x + hint.width() + spacing_;
      line_height = 0;
    }
    if (!test_only) item->setGeometry(QRect(QPoint(x, y), hint));
    x = next_x;
    line_height = std::max(line_height, hint.height());
  }
  return y + line_height - rect.y() + m.bottom();
}

// ---- Chips -------------------------------------------------------------------

namespace {

// Must run after each change of the checked state, as text and colours depend on it. The bare name
// is kept in the "chipName" property because the visible text may carry a check mark.
void style_chip(QToolButton* chip) {
  const bool on = chip->isChecked();
  chip->setText((on ? QStringLiteral("\u2713 ") : QString()) + chip->property("chipName").toString());
  chip->setStyleSheet(QStringLiteral("QToolButton { font-size: 11px; padding: 4px 10px; border-radius: 14px;"
                                     " border: 1px solid %1; background: %2; color: %3; }")
                          .arg(on ? material_hex("blue300") : material_hex("grey400"),
                               on ? material_hex("blue50") : QStringLiteral("white"),
                               on ? material_hex("blue900") : material_hex("grey800")));
}

}  // namespace

// names_ and chips_ run in parallel: chips_[i] is the button of names_[i], which selected() and
// chip() rely on.
ChipGroup::ChipGroup(std::vector<std::string> names, const std::vector<std::string>& selected, QWidget* parent)
    : QWidget(parent), names_(std::move(names)) {
  auto* layout = new FlowLayout(this, 8, 8);
  for (const auto& name : names_) {
    auto* chip = new QToolButton(this);
    chip->setCheckable(true);
    chip->setProperty("chipName", QString::fromStdString(name));
    // Set before the signal is connected, so building the group does not emit selection_changed.
    // Selected names without a chip are ignored.
    chip->setChecked(std::find(selected.begin(), selected.end(), name) != selected.end());
    style_chip(chip);
    connect(chip, &QToolButton::toggled, this, [this, chip] {
      style_chip(chip);
      Q_EMIT selection_changed();
    });
    layout->addWidget(chip);
    chips_.push_back(chip);
  }
}

// The result follows the order of the names, not the order of clicking.
std::vector<std::string> ChipGroup::selected() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (chips_[i]->isChecked()) out.push_back(names_[i]);
  return out;
}

// Gives the first chip of that name, or null when there is none, so callers have to check.
QToolButton* ChipGroup::chip(const std::string& name) const {
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return chips_[i];
  return nullptr;
}

// ---- Switch --------------------------------------------------------------

namespace {

// A checkbox painted as a switch: a rounded track with a round knob, on the
// right and in the accent colour when checked, then the label.
class SwitchBox : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;
  // Follows what paintEvent draws: track, gap and text, and enough height for the knob, which is 4
  // pixels taller than the track.
  QSize sizeHint() const override {
    const QFontMetrics fm(font());
    return {kTrackW + kGap + fm.horizontalAdvance(text()) + 4, std::max(kTrackH + 6, fm.height() + 6)};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  // Makes the whole widget clickable, since the style's own idea of where box and label sit does
  // not match the painted switch.
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool on = isChecked();
    const bool enabled = isEnabled();
    // Inset so that the knob, wider than the track, is not cut off.
    const QRectF track(3, (height() - kTrackH) / 2.0, kTrackW - 6, kTrackH);
    QColor track_color = on ? material_color("blue200") : material_color("grey400");
    QColor knob_color = on ? material_color("blue500") : material_color("grey50");
    if (!enabled) {
      track_color = material_color("grey300");
      knob_color = material_color("grey100");
    }
    p.setPen(Qt::NoPen);
    p.setBrush(track_color);
    p.drawRoundedRect(track, kTrackH / 2.0, kTrackH / 2.0);
    // The radius is 14 / 2 + 2 = 9. The knob's centre lies at 10 when off and at 24 when on, so it
    // covers 1 to 19 or 15 to 33 and stays within the 34 pixels kept for the track.
    const double r = kTrackH / 2.0 + 2;
    const double cx = on ? track.right() - kTrackH / 2.0 : track.left() + kTrackH / 2.0;
    p.setPen(QPen(material_color("grey500"), on || !enabled ? 0 : 0.6));
    p.setBrush(knob_color);
    p.drawEllipse(QPointF(cx, track.center().y()), r, r);
    p.setPen(enabled ? palette().color(QPalette::WindowText) : material_color("grey500"));
    p.drawText(QRect(kTrackW + kGap, 0, width() - kTrackW - kGap, height()), Qt::AlignVCenter | Qt::AlignLeft,
               text());
  }

 private:
  static constexpr int kTrackW = 34;
  static constexpr int kTrackH = 14;
  static constexpr int kGap = 12;
};

}  // namespace

QCheckBox* make_switch(const QString& label, bool checked, QWidget* parent) {
  auto* box = new SwitchBox(label, parent);
  // The state is set before the caller can connect to the box, so the initial value reaches no
  // receiver.
  box->setChecked(checked);
  QFont f = box->font();
  f.setPixelSize(BASE_STYLE.FONT_SIZE_BASE);
  box->setFont(f);
  box->setCursor(Qt::PointingHandCursor);
  return box;
}

}  // namespace karvost::gui
