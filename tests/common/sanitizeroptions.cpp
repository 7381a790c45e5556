// The AddressSanitizer settings every program of the sanitizer tree starts with (the test
// programs, the server and tools they start, the fuzz targets). ASAN_OPTIONS, when set, is read
// after these and wins.
//
// quarantine_size_mb: freed memory waits in a quarantine before it is handed out again, so a
// use after free finds it still poisoned. The default of 256 MiB made every allocation-heavy
// program keep touching fresh pages for its whole run; page faults are the dearest thing a test
// does on a small virtual machine, and they were about a fifth of the sanitized programs' CPU.
// 16 MiB still holds far more than any test frees between a free and a stale use of it.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16";
}
