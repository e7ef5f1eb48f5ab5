/*
 * Flushes pending output, then holds the console open; end of input ends the wait for Enter as a
 * newline does.
 */
#include "host/console_wait.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#ifdef _WIN32
void wait_for_key() {
  std::cout.flush();
  fflush(stdout);
  system("PAUSE");
}
#else
#include <unistd.h>

void wait_for_key() {
  std::cout.flush();
  if (!isatty(STDIN_FILENO)) return;
  std::cout << "Press Enter to continue . . ." << std::flush;
  int ch;
  while ((ch = getchar()) != EOF && ch != '\n') {
  }
}
#endif
