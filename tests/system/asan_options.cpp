// The test process forks for every run of the simulator, and a fork costs
// in proportion to the memory the process holds: a small quarantine of
// freed memory keeps it from growing run after run. The programs the tests
// run keep the sanitizer's defaults.
extern "C" const char *__asan_default_options();
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=16";
}
