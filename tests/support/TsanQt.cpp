// Linked into every Qt test program, so each module gets the same treatment.
// Qt is not built with ThreadSanitizer: it cannot see how Qt's own event
// queue hands a posted event from one thread to the next, and would report
// Qt's allocations (and the painting of shown windows) as races. Our side of the hand-over stays checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n";
}
