#pragma once
// Where the program finds its package data ("data/consts", "data/ckpts").
#include <filesystem>

namespace karvost::foundation {

// Folder of the running executable.
std::filesystem::path executable_dir();

// The package data folder. Looked up relative to the executable, so that a
// build tree (<build>/bin/../data) and an installed tree
// (<prefix>/bin/../share/karvost/data) both work; KARVOST_DATA_DIR, when
// set, takes precedence. Throws FileNotFoundError when none exists.
std::filesystem::path data_dir();

}  // namespace karvost::foundation
