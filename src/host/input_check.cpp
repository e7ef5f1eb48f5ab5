/*
 * Compares the elements found in each input with those its matrix needs. The loop goes on after a
 * bad file, so one run reports them all; a file that is too long leaves the result true.
 */
#include "host/input_check.h"

#include <cstdio>

bool check_inputs(const read_input* files, int count, const char* program) {
  // Pushes out earlier console text first, so it precedes the messages on stderr.
  fflush(stdout);
  bool usable = true;
  for (int i = 0; i < count; ++i) {
    const read_input& f = files[i];
    if (!f.data) {
      fprintf(stderr, "%s: %s: cannot be read (missing or unreadable); needs %lld elements, found 0\n",
              program, f.name, static_cast<long long>(f.needed));
      usable = false;
    } else if (f.elements < f.needed) {
      fprintf(stderr, "%s: %s: too short; needs %lld elements, found %lld\n", program, f.name,
              static_cast<long long>(f.needed), static_cast<long long>(f.elements));
      usable = false;
    } else if (f.elements > f.needed) {
      fprintf(stderr, "%s: warning: %s: holds %lld elements, needs %lld; the first %lld are used\n",
              program, f.name, static_cast<long long>(f.elements), static_cast<long long>(f.needed),
              static_cast<long long>(f.needed));
    }
  }
  return usable;
}
