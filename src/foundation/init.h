#pragma once

namespace karvost::foundation {

// Builds the process-wide read-only tables (chemistry constants, the
// modification table, ...). Called first thing in main and in the test
// main; calling it again does nothing.
void initialize();

// Serves large allocations from the heap instead of fresh memory maps and
// keeps freed memory for the next ones: run conversion, library prediction
// and the search allocate and free large arrays over and over, and a fresh
// map costs a page fault per page on every allocation. Called first thing
// in main (every worker process runs it) and in benchmarks that time what
// a worker does.
void keep_large_allocations_on_the_heap();

}  // namespace karvost::foundation
