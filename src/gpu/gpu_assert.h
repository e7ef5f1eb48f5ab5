#pragma once

// The fixed program's end after a failed device allocation or upload: prints
// "GPUassert: <text> <file> <line>" on stderr, waits for a key and exits with
// the status as exit code. A status of 0 does nothing. Only the fixed
// program's driver calls it; the engine returns its failures.
void GPUassert(int status, const char* text, const char* file, int line);
