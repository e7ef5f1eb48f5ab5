#pragma once
#include <cstdint>

// Loads a whole file of raw 4-byte floats into a new heap buffer (free() it),
// narrating each step on the console. Returns NULL when the file cannot be
// opened or the buffer cannot be allocated. When elements_read is given it
// receives the number of whole elements actually read (0 on failure).
float* read_data(const char* path, int64_t* elements_read = nullptr);
