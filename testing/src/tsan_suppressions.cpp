// ThreadSanitizer reads this list at start-up in every test program of the ThreadSanitizer build. It names
// only libraries that synchronise in ways the sanitizer cannot see, because they were not built with it;
// a report with a frame of ours alone is never covered.
//
// - fontconfig publishes new entries of its object-name table with a compare-and-swap of its own
//   (fcatomic.h), and pango runs FcInit on a thread of its own ("[pango] FcInit") while the drawing thread
//   already adds names: the strdup before the publishing cmpxchg and the strcmp after the load are ordered
//   by that atomic, which the sanitizer never sees.
// - GLib's GMutex and GCond wait on futexes directly, not through pthread, so the slice allocator's chunks
//   handed between threads under its magazine lock look unordered.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so.1\n"
         "race:libglib-2.0.so.0\n";
}
