// Built into the sanitizer builds only. The toolkit and the web engine are not instrumented:
// they keep process-wide caches (types, fonts, themes) that they never free, and the engine's
// objects reach copies of inline library code in this program, where the dynamic-type check
// cannot tell its types from ours. Neither is a fault of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libpango\n"
         "leak:libharfbuzz.so\n"
         "leak:libcairo.so\n"
         "leak:libatk\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}

extern "C" const char* __ubsan_default_options() {
  return "suppressions=" LARKSPINDLE_UBSAN_SUPPRESSIONS;
}
