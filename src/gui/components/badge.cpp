/*
 * Builds the coloured label of a log level: the level name is looked up in a fixed table of
 * palette names, and these are turned into a style sheet for a plain QLabel.
 */
#include "gui/components/badge.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include <QLabel>

#include "gui/components/style.h"

namespace karvost::gui {

BadgeColors badge_colors(std::string_view level) {
  // The upper-cased copy serves the lookup alone; the label shows the caller's spelling.
  std::string key(level);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  struct Entry {
    std::string_view level;
    BadgeColors colors;
  };
  static constexpr Entry kColors[] = {
      {"INFO", {"blue100", "blue800"}},
      {"DEBUG", {"grey200", "black87"}},
      {"WARNING", {"amber100", "amber900"}},
      {"ERROR", {"red100", "red700"}},
      // White on dark red: the critical badge must stand out and stay
      // readable (dark red text on dark red would not be).
      {"CRITICAL", {"red800", "white"}},
  };
  for (const auto& e : kColors)
    if (e.level == key) return e.colors;
  return {"grey300", "black"};
}

QLabel* badge(std::string_view level, QWidget* parent) {
  const BadgeColors colors = badge_colors(level);
  // The length is passed along because a string_view need not end in a zero byte.
  auto* label = new QLabel(QString::fromUtf8(level.data(), static_cast<int>(level.size())), parent);
  label->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; font-weight: bold; font-size: 12px;"
                                      " padding: 5px 10px; border-radius: 8px; }")
                           .arg(material_css(colors.background), material_css(colors.text)));
  label->setAlignment(Qt::AlignCenter);
  // Maximum makes the size hint the upper limit, so a layout with spare width does not stretch the
  // badge.
  label->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  return label;
}

}  // namespace karvost::gui
