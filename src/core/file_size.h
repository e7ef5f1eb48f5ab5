#pragma once
// The size of an open file, 64-bit on every platform.
#include <cstdint>
#include <cstdio>

// Size of an open file in bytes, or -1 when the position cannot be taken;
// large files are measured, not wrapped. Leaves the file at its start.
int64_t file_size(FILE* file);
