#pragma once
// The window's style: the Material palette colours the widgets use, by
// name, and the shared style constants.
#include <string>
#include <string_view>

#include <QColor>
#include <QString>

namespace karvost::gui {

// A Material palette colour by name: a hue and shade ("blue100", "grey300",
// "red800"), an accent ("greenAccent400", "orangeAccent400"), "white",
// "black", or black at an opacity ("black87" = 87 % black). Unknown names
// throw ValueError.
QColor material_color(std::string_view name);
// The colour as "#RRGGBB" ("#AARRGGBB" when not opaque), for style sheets.
QString material_hex(std::string_view name);
// The colour as a style-sheet "rgba(r, g, b, a)" text (keeps opacity).
QString material_css(std::string_view name);

struct BaseStyle {
  int BORDER_RADIUS = 5;
  int BORDER_WIDTH = 1;
  std::string_view BORDER_COLOR = "grey300";
  int FONT_SIZE_BASE = 13;
  int DROPDOWN_WIDTH = 350;
};
inline constexpr BaseStyle BASE_STYLE{};

// WCAG contrast ratio of two colours (1 to 21); the badge colours are
// checked against it.
double contrast_ratio(const QColor& a, const QColor& b);

}  // namespace karvost::gui

class QIcon;

namespace karvost::gui {

// The icon standing for a Material icon name ("FOLDER_OPEN", "CLOSE", ...):
// one of Qt's standard style icons, or an empty icon for names without one.
QIcon material_icon(std::string_view name);

}  // namespace karvost::gui
