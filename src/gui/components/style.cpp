/*
 * Turns Material names into Qt colours, style-sheet texts and icons, and computes the contrast of
 * two colours. Colour names are normalised and looked up in one palette table, and the two text
 * functions build on that lookup, so an unknown name throws from all three. Icon names take a
 * separate path: they are matched exactly, and an unknown one gives an empty icon instead of an
 * exception.
 */
#include "gui/components/style.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string>

#include <QApplication>
#include <QIcon>
#include <QStyle>

#include <fmt/format.h>

#include "foundation/errors.h"

namespace karvost::gui {

namespace {

// Names in the table must be lower case without spaces, underscores or hyphens, since they are
// compared with the normalised key; an entry written otherwise would never be found. The colour is
// 0xRRGGBB without alpha.
struct PaletteEntry {
  std::string_view name;
  unsigned rgb;
};

// The Material palette (shades 50 to 900 of the hues the window uses, and
// accents 100 to 700).
constexpr PaletteEntry kPalette[] = {
    {"red50", 0xFFEBEE},   {"red100", 0xFFCDD2},   {"red200", 0xEF9A9A},   {"red300", 0xE57373},
    {"red400", 0xEF5350},  {"red500", 0xF44336},   {"red600", 0xE53935},   {"red700", 0xD32F2F},
    {"red800", 0xC62828},  {"red900", 0xB71C1C},   {"blue50", 0xE3F2FD},   {"blue100", 0xBBDEFB},
    {"blue200", 0x90CAF9}, {"blue300", 0x64B5F6},  {"blue400", 0x42A5F5},  {"blue500", 0x2196F3},
    {"blue600", 0x1E88E5}, {"blue700", 0x1976D2},  {"blue800", 0x1565C0},  {"blue900", 0x0D47A1},
    {"cyan50", 0xE0F7FA},  {"cyan100", 0xB2EBF2},  {"cyan200", 0x80DEEA},  {"cyan300", 0x4DD0E1},
    {"cyan400", 0x26C6DA}, {"cyan500", 0x00BCD4},  {"cyan600", 0x00ACC1},  {"cyan700", 0x0097A7},
    {"cyan800", 0x00838F}, {"cyan900", 0x006064},  {"green50", 0xE8F5E9},  {"green100", 0xC8E6C9},
    {"green200", 0xA5D6A7}, {"green300", 0x81C784}, {"green400", 0x66BB6A}, {"green500", 0x4CAF50},
    {"green600", 0x43A047}, {"green700", 0x388E3C}, {"green800", 0x2E7D32}, {"green900", 0x1B5E20},
    {"amber50", 0xFFF8E1}, {"amber100", 0xFFECB3}, {"amber200", 0xFFE082}, {"amber300", 0xFFD54F},
    {"amber400", 0xFFCA28}, {"amber500", 0xFFC107}, {"amber600", 0xFFB300}, {"amber700", 0xFFA000},
    {"amber800", 0xFF8F00}, {"amber900", 0xFF6F00}, {"orange50", 0xFFF3E0}, {"orange100", 0xFFE0B2},
    {"orange200", 0xFFCC80}, {"orange300", 0xFFB74D}, {"orange400", 0xFFA726}, {"orange500", 0xFF9800},
    {"orange600", 0xFB8C00}, {"orange700", 0xF57C00}, {"orange800", 0xEF6C00}, {"orange900", 0xE65100},
    {"grey50", 0xFAFAFA},  {"grey100", 0xF5F5F5},  {"grey200", 0xEEEEEE},  {"grey300", 0xE0E0E0},
    {"grey400", 0xBDBDBD}, {"grey500", 0x9E9E9E},  {"grey600", 0x757575},  {"grey700", 0x616161},
    {"grey800", 0x424242}, {"grey900", 0x212121},  {"greenaccent100", 0xB9F6CA}, {"greenaccent200", 0x69F0AE},
    {"greenaccent400", 0x00E676}, {"greenaccent700", 0x00C853}, {"orangeaccent100", 0xFFD180},
    {"orangeaccent200", 0xFFAB40}, {"orangeaccent400", 0xFF9100}, {"orangeaccent700", 0xFF6D00},
    {"redaccent100", 0xFF8A80}, {"redaccent200", 0xFF5252}, {"redaccent400", 0xFF1744},
    {"redaccent700", 0xD50000}, {"blueaccent100", 0x82B1FF}, {"blueaccent200", 0x448AFF},
    {"blueaccent400", 0x2979FF}, {"blueaccent700", 0x2962FF}, {"amberaccent100", 0xFFE57F},
    {"amberaccent200", 0xFFD740}, {"amberaccent400", 0xFFC400}, {"amberaccent700", 0xFFAB00},
    {"cyanaccent100", 0x84FFFF}, {"cyanaccent200", 0x18FFFF}, {"cyanaccent400", 0x00E5FF},
    {"cyanaccent700", 0x00B8D4}, {"white", 0xFFFFFF}, {"black", 0x000000},
};

// "Green Accent 400", "green_accent_400" and "greenAccent400" name the same
// colour.
std::string normalise(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == ' ' || c == '_' || c == '-') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// Undoes the sRGB gamma of one channel from 0 to 1: the darkest values are scaled linearly, the
// others go through the power curve, so 0.5 becomes about 0.214.
double channel_luminance(double c) {
  return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& c) {
  // A translucent colour is taken over white, as the window paints it.
  const double a = c.alphaF();
  // Black at 87 % opacity gives 0 * 0.87 + 0.13 = 0.13 in each channel, a dark grey. The blend
  // comes before the gamma step because it works on the stored channel values.
  auto over_white = [a](double v) { return v * a + (1.0 - a); };
  return 0.2126 * channel_luminance(over_white(c.redF())) + 0.7152 * channel_luminance(over_white(c.greenF())) +
         0.0722 * channel_luminance(over_white(c.blueF()));
}

}  // namespace

// Tries the table first and then the "black" plus digits form, which needs no entry of its own.
// The table's colours are made opaque by setting the top byte to 0xFF.
QColor material_color(std::string_view name) {
  const std::string key = normalise(name);
  for (const auto& e : kPalette)
    if (e.name == key) return QColor(static_cast<QRgb>(0xFF000000u | e.rgb));
  // Black at an opacity: "black87", "black54", ...
  if (key.size() > 5 && key.compare(0, 5, "black") == 0 &&
      std::all_of(key.begin() + 5, key.end(), [](unsigned char ch) { return std::isdigit(ch); })) {
    // The size check above makes sure at least one digit follows "black", as stoi throws on an
    // empty text. "black54" gives 54 and an alpha of 0.54; "black101" is over 100 and falls
    // through to the exception.
    const int percent = std::stoi(key.substr(5));
    if (percent <= 100) {
      QColor c(0, 0, 0);
      c.setAlphaF(percent / 100.0);
      return c;
    }
  }
  throw ValueError(fmt::format("Unknown palette colour: {}", name));
}

QString material_hex(std::string_view name) {
  const QColor c = material_color(name);
  // Qt puts alpha first in the long form, so "black87" becomes "#de000000" while "grey600" stays
  // "#757575".
  return c.alpha() == 255 ? c.name(QColor::HexRgb) : c.name(QColor::HexArgb);
}

QString material_css(std::string_view name) {
  const QColor c = material_color(name);
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// The order of the arguments does not matter, since the lighter colour is put on top. White on
// black gives (1 + 0.05) / (0 + 0.05) = 21, and two equal colours give 1; the 0.05 also keeps the
// divisor above zero.
double contrast_ratio(const QColor& a, const QColor& b) {
  double la = luminance(a), lb = luminance(b);
  if (la < lb) std::swap(la, lb);
  return (la + 0.05) / (lb + 0.05);
}

QIcon material_icon(std::string_view name) {
  struct IconEntry {
    std::string_view name;
    QStyle::StandardPixmap pixmap;
  };
  // Several names may share one pixmap, as both folder-open names do. The comparison is
  // case-sensitive and keeps underscores, unlike that of the colour names.
  static constexpr IconEntry kIcons[] = {
      {"FOLDER_OPEN", QStyle::SP_DirOpenIcon},
      {"FOLDER_OPEN_OUTLINED", QStyle::SP_DirOpenIcon},
      {"CREATE_NEW_FOLDER", QStyle::SP_FileDialogNewFolder},
      {"FOLDER_SPECIAL", QStyle::SP_DirLinkIcon},
      {"CLOSE", QStyle::SP_DialogCloseButton},
      {"COMPUTER", QStyle::SP_ComputerIcon},
      {"INPUT", QStyle::SP_DialogOpenButton},
      {"SETTINGS_OUTLINED", QStyle::SP_FileDialogDetailedView},
      {"MENU_BOOK", QStyle::SP_FileDialogContentsView},
      {"CHECK_BOX_OUTLINE_BLANK_OUTLINED", QStyle::SP_DialogApplyButton},
      {"ERROR_OUTLINE", QStyle::SP_MessageBoxCritical},
      {"PLAY_ARROW_OUTLINED", QStyle::SP_MediaPlay},
      {"CANCEL", QStyle::SP_DialogCancelButton},
      {"DELETE", QStyle::SP_TrashIcon},
      {"COPY_ALL", QStyle::SP_FileDialogListView},
      {"EDIT_NOTE", QStyle::SP_FileDialogInfoView},
  };
  // The style belongs to the application object, so without one there is no icon to ask for.
  if (!qApp) return {};
  for (const auto& e : kIcons)
    if (e.name == name) return QApplication::style()->standardIcon(e.pixmap);
  return {};
}

}  // namespace karvost::gui
