#pragma once

// Waits for a key in the console before the program ends. On Windows this is
// the command interpreter's PAUSE. Elsewhere, when standard input is a
// terminal, it prints "Press Enter to continue . . ." and waits for Enter;
// with no terminal (pipes, CI) it returns at once so that nothing hangs.
void wait_for_key();
