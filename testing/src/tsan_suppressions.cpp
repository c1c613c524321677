// ThreadSanitizer reads this list at start-up in every program of the ThreadSanitizer build. It names only
// libraries that were not built with the sanitizer, for reports that lie inside them; a report with frames
// of ours alone is never covered.
//
// - fontconfig and HarfBuzz publish new entries of their name tables (fontconfig's object names,
//   HarfBuzz's languages) with a compare-and-swap of their own (fcatomic.h, hb-atomic.hh): the malloc or
//   strdup before the publishing cmpxchg and the strcmp after the load are ordered by that atomic, which the
//   sanitizer never sees. Pango runs FcInit on a thread of its own ("[pango] FcInit") beside the drawing one.
// - GLib's GMutex and GCond wait on futexes directly, not through pthread, so the slice allocator's chunks
//   handed between threads under its magazine lock look unordered.
// - cairo takes its device lock and its X display lock in either order within one thread (drawing, and
//   closing the device when the display closes); each of our threads has a display and a device of its own.
// - Xlib unlocks the display lock on the path where the server connection was killed under XPending.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so.1\n"
         "race:libharfbuzz.so.0\n"
         "race:libglib-2.0.so.0\n"
         "deadlock:libcairo.so.2\n"
         "mutex:libX11.so.6\n";
}
