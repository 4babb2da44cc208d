/*
 * Starts the Qt application, builds its icon and main window, and runs the event loop until the
 * window is gone. run_gui first checks that a display can be reached, then creates the
 * QApplication, since pixmaps, icons and widgets need one, and takes the window down again before
 * the application ends. Images come from the assets folder when it has them and are otherwise
 * painted in code, so the program also starts without its assets.
 */
#include "foundation/logging.h"

#include "gui/gui_launcher.h"

#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QStyleFactory>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gui/main_window.h"

namespace karvost::gui {

namespace fs = std::filesystem;

fs::path get_assets_path() {
  std::error_code ec;
  // The link gives the binary's real place whatever the working directory is. A failure is put in
  // ec instead of thrown and leads to the relative folder at the end.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    fs::path beside = exe.parent_path() / "assets";
#ifdef __APPLE__
    beside = exe.parent_path().parent_path() / "Resources" / "assets";
#endif
    if (fs::is_directory(beside, ec)) return beside;
  }
  return "assets";
}

namespace {

// The program's own logo: a dark rounded square with the outline of an
// elution peak rising above a base line.
QPixmap drawn_logo(int size) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  p.setPen(Qt::NoPen);
  p.setBrush(QColor("#1F2937"));
  p.drawRoundedRect(QRectF(0, 0, s, s), s * 0.18, s * 0.18);
  // Coordinates are fractions of the size with y growing downwards: the curve starts at 0.76,
  // rises to its top at 0.18 in the middle and falls back to 0.76.
  QPainterPath peak;
  peak.moveTo(s * 0.14, s * 0.76);
  peak.cubicTo(s * 0.36, s * 0.76, s * 0.40, s * 0.18, s * 0.50, s * 0.18);
  peak.cubicTo(s * 0.60, s * 0.18, s * 0.64, s * 0.76, s * 0.86, s * 0.76);
  QPainterPath filled = peak;
  // Closing joins both feet of the peak for the fill. The open path is stroked afterwards, so the
  // outline has no bottom edge.
  filled.closeSubpath();
  p.setBrush(QColor(0, 188, 212, 90));
  p.drawPath(filled);
  p.setBrush(Qt::NoBrush);
  // The lower limit keeps the line visible in small icons: size 16 would give 0.96 and takes 1.5,
  // size 80 gives 4.8.
  p.setPen(QPen(QColor("#00BCD4"), qMax<qreal>(1.5, s * 0.06), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(peak);
  p.setPen(QPen(QColor("#FFFFFF"), qMax<qreal>(1.0, s * 0.04), Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(s * 0.12, s * 0.82), QPointF(s * 0.88, s * 0.82));
  return pm;
}

}  // namespace

QPixmap logo_pixmap(const char* name, int size) {
  const fs::path file = get_assets_path() / name;
  QPixmap pm;
  std::error_code ec;
  // A file that is missing or that Qt cannot decode leads to the drawing. A loaded image keeps its
  // proportions, so 200 x 100 at size 80 becomes 80 x 40.
  if (fs::is_regular_file(file, ec) && pm.load(QString::fromStdString(file.string()))) {
    return pm.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  return drawn_logo(size);
}

QIcon window_icon() {
  const fs::path file = get_assets_path() / "logo.ico";
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) {
    QIcon icon(QString::fromStdString(file.string()));
    if (!icon.isNull()) return icon;
  }
  QIcon icon;
  // With several sizes in one icon Qt can pick a near match instead of scaling a single picture
  // for every use.
  for (int size : {16, 32, 48, 256}) icon.addPixmap(drawn_logo(size));
  return icon;
}

std::unique_ptr<KarvostGUI> view() {
  auto window = std::make_unique<KarvostGUI>();
  window->show();
  return window;
}

namespace {

// One non-empty variable is enough. QT_QPA_PLATFORM counts too because a platform such as
// "offscreen" needs no display server.
bool has_display() {
  for (const char* var : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(var);
    if (v && *v) return true;
  }
  return false;
}

void apply_light_theme(QApplication& app) {
  // Fusion draws from the palette set below, whereas native styles may ignore parts of it.
  app.setStyle(QStyleFactory::create("Fusion"));
  QPalette pal;
  pal.setColor(QPalette::Window, QColor("#FFFFFF"));
  pal.setColor(QPalette::WindowText, QColor("#212121"));
  pal.setColor(QPalette::Base, QColor("#FFFFFF"));
  pal.setColor(QPalette::AlternateBase, QColor("#F5F5F5"));
  pal.setColor(QPalette::Text, QColor("#212121"));
  pal.setColor(QPalette::Button, QColor("#FFFFFF"));
  pal.setColor(QPalette::ButtonText, QColor("#212121"));
  pal.setColor(QPalette::Highlight, QColor("#1E88E5"));
  pal.setColor(QPalette::HighlightedText, QColor("#FFFFFF"));
  pal.setColor(QPalette::ToolTipBase, QColor("#FFFFFF"));
  pal.setColor(QPalette::ToolTipText, QColor("#212121"));
  app.setPalette(pal);
}

}  // namespace

int run_gui(bool dev, std::function<void(KarvostGUI&)> driver) {
  // Without a display the toolkit would abort the process; say why instead.
  if (!has_display()) {
    std::fprintf(stderr,
                 "karvost: cannot open the desktop window: no display (DISPLAY and WAYLAND_DISPLAY are not set).\n"
                 "Run an analysis from the command line instead:\n"
                 "  karvost run settings.yaml\n");
    return 1;
  }
  if (dev) {
    // Development mode: everything on the console until the first Run Process.
    log::remove_all_sinks();
    log::reset_default_console(log::Level::DEBUG);
  }
  // QApplication keeps a reference to argc and the argv pointers for its whole life, so they are
  // static and not temporaries.
  static int argc = 1;
  static char arg0[] = "karvost";
  static char* argv[] = {arg0, nullptr};
  QApplication app(argc, argv);
  QApplication::setApplicationName("Peltrane");
  QApplication::setApplicationDisplayName("Peltrane");
  apply_light_theme(app);
  QApplication::setWindowIcon(window_icon());
  int status = 0;
  {
    std::unique_ptr<KarvostGUI> window = view();
    // The zero timer fires once the event loop runs, after the window was shown. The references it
    // captures stay valid because exec returns before this block ends.
    if (driver) QTimer::singleShot(0, window.get(), [&] { driver(*window); });
    status = app.exec();
    // The window goes first: its run control waits for a running analysis.
    window.reset();
  }
  return status;
}

}  // namespace karvost::gui
