#pragma once
#include <cstdint>

// One input file as the driver received it from read_data.
struct read_input {
  const char* name;      // file name, as shown to the user
  const float* data;     // NULL when the file could not be read
  int64_t elements;      // whole elements read
  int64_t needed;        // elements its matrix needs
};

// Checks every input: a missing, unreadable or short file gets one line on
// stderr naming the file, the elements needed and the elements found; a longer
// file gets a one-line warning and is used as read. Returns true when all
// inputs can be used.
bool check_inputs(const read_input* files, int count, const char* program);
