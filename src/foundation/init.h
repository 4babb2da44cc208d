#pragma once

namespace karvost::foundation {

// Builds the process-wide read-only tables (chemistry constants, the
// modification table, ...). Called first thing in main and in the test
// main; calling it again does nothing.
void initialize();

}  // namespace karvost::foundation
