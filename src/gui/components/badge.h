#pragma once
// The coloured label of a log level.
#include <string_view>

class QLabel;
class QWidget;

namespace karvost::gui {

struct BadgeColors {
  std::string_view background;  // Material palette names (style.h)
  std::string_view text;
};
// The colours of a level name (looked up upper-cased); anything unknown,
// SUCCESS included, is grey.
BadgeColors badge_colors(std::string_view level);

// A bold label showing `level` unchanged on its level's colours.
QLabel* badge(std::string_view level, QWidget* parent = nullptr);

}  // namespace karvost::gui
