#pragma once
// Opening the desktop window: the application named "Peltrane", its assets
// folder, and the page callback that builds the main window.
#include <QIcon>
#include <QPixmap>

#include <filesystem>
#include <functional>
#include <memory>

namespace karvost::gui {

class KarvostGUI;

// The assets folder ("logo.png", "logo.ico"): "assets" beside the
// executable (on macOS in "Resources" beside the executable's folder) when
// that exists, else the relative folder "assets".
std::filesystem::path get_assets_path();

// The logo: the assets file `name` when present, else the program's own
// drawing at `size` pixels.
QPixmap logo_pixmap(const char* name = "logo.png", int size = 80);
QIcon window_icon();

// The page callback: builds and shows the main window.
std::unique_ptr<KarvostGUI> view();

// Runs the application with the main window until it is gone; returns the
// exit status. `dev`: the development mode of `karvost --dev` (DEBUG to the
// console until the first Run Process). `driver` runs once the window is
// shown (screenshot tools).
int run_gui(bool dev = false, std::function<void(KarvostGUI&)> driver = {});

}  // namespace karvost::gui
