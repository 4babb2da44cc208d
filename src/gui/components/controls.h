#pragma once
// Small controls the tabs share: the number entries with decrement and
// increment buttons, the two-handled range slider, the wrapping flow layout
// and the modification chips.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QLayout>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QToolButton;

namespace karvost::gui {

// A label, a decrement button, a centred text field and an increment button.
// The tab decides what the texts mean (see the tabs).
class NumberEntryRow : public QWidget {
  Q_OBJECT
 public:
  NumberEntryRow(const QString& label, const QString& suffix, QWidget* parent = nullptr);
  QLineEdit* field() const { return field_; }
  QToolButton* decrement_button() const { return dec_; }
  QToolButton* increment_button() const { return inc_; }
  QLabel* label() const { return label_; }

 Q_SIGNALS:
  void text_changed(const QString& text);
  void editing_left();
  void decrement();
  void increment();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QLabel* label_ = nullptr;
  QLineEdit* field_ = nullptr;
  QToolButton* dec_ = nullptr;
  QToolButton* inc_ = nullptr;
};

// A slider with two handles over the integers [minimum, maximum]; the start
// value shown on its left, the end value on its right.
class RangeSlider : public QWidget {
  Q_OBJECT
 public:
  RangeSlider(int minimum, int maximum, std::pair<int, int> values, QWidget* parent = nullptr);
  std::pair<int, int> values() const { return values_; }
  int minimum() const { return min_; }
  int maximum() const { return max_; }
  // Sets both values (clamped and ordered) and emits values_changed when
  // they differ, as dragging does.
  void set_values(int start, int end);
  QLabel* start_label() const { return start_label_; }
  QLabel* end_label() const { return end_label_; }
  QWidget* track() const { return track_; }

 Q_SIGNALS:
  void values_changed(int start, int end);

 private:
  friend class RangeTrack;
  int min_ = 0;
  int max_ = 0;
  std::pair<int, int> values_;
  QLabel* start_label_ = nullptr;
  QLabel* end_label_ = nullptr;
  QWidget* track_ = nullptr;
};

// Lays its items out left to right, wrapping to a new line when the width
// is used up.
class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent = nullptr, int spacing = 8, int run_spacing = 8);
  ~FlowLayout() override;
  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;

 private:
  int do_layout(const QRect& rect, bool test_only) const;
  std::vector<QLayoutItem*> items_;
  int spacing_;
  int run_spacing_;
};

// A wrapping row of checkable chips, one per name. Its value is the names of
// the selected chips in the order of `names`, whatever order they were
// clicked in.
class ChipGroup : public QWidget {
  Q_OBJECT
 public:
  ChipGroup(std::vector<std::string> names, const std::vector<std::string>& selected, QWidget* parent = nullptr);
  std::vector<std::string> selected() const;
  QToolButton* chip(const std::string& name) const;
  const std::vector<std::string>& names() const { return names_; }

 Q_SIGNALS:
  void selection_changed();

 private:
  std::vector<std::string> names_;
  std::vector<QToolButton*> chips_;
};

// A checkbox drawn as a switch.
QCheckBox* make_switch(const QString& label, bool checked, QWidget* parent = nullptr);

// One option of a drop-down: the label it shows and the value it stands for.
struct DropDownOption {
  std::string_view label;
  std::string_view value;
};

// True when the value of every option is one of `choices` (the texts the
// settings tree allows for the field the drop-down sets).
template <std::size_t N, std::size_t M>
constexpr bool allowed_values(const DropDownOption (&options)[N], const std::array<std::string_view, M>& choices) {
  for (const auto& o : options) {
    bool found = false;
    for (auto c : choices) found = found || c == o.value;
    if (!found) return false;
  }
  return true;
}

}  // namespace karvost::gui
