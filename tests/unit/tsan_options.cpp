// Under ThreadSanitizer the unit tests pass over the third-party reports
// listed in tests/tsan.supp, however they are started.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() {
    return "suppressions=" HARBOR_SOURCE_DIR "/tests/tsan.supp";
}
#endif
