#pragma once
// Where the running code lives: the folder of the executable, or of the
// shared library (a Python extension) that holds a given address. Libraries
// shipped with the program are looked for there, never in the working
// directory or a folder named by the environment.
#include <string>

// The folder path separator of this platform.
#ifdef _WIN32
const char kFolderSeparator = '\\';
#else
const char kFolderSeparator = '/';
#endif

// The folder of the executable or shared library that holds address, or ""
// when it cannot be told.
std::string module_folder(const void* address);

// The folder of the running executable, or "" when it cannot be told.
std::string executable_folder();
