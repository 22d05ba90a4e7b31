// GLib, GIO and libsecret are not built with ThreadSanitizer, so it cannot
// see how they hand memory to their D-Bus worker thread and reports their
// own allocations as races. Only reports from inside those libraries are
// dropped; the store logic and its race tests use none of them.
extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libsecret-1.so.0\n"
         "race:libglib-2.0.so.0\n"
         "race:libgio-2.0.so.0\n"
         "race:libgobject-2.0.so.0\n"
         "race:libsecret-1.so.0\n";
}
