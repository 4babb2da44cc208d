// Defaults of the sanitizer runtimes in the sanitized test binaries. They
// are compiled in so that they hold wherever the binary runs (ctest, test
// discovery, by hand); ASAN_OPTIONS / UBSAN_OPTIONS still override them.
extern "C" {

const char* __asan_default_options() { return "abort_on_error=0:detect_stack_use_after_return=0"; }

const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

}
