#pragma once
// Runs one of the project's programs as a user would, from a shell, with no
// standard input and no display, and collects what it printed.
#include <string>

struct program_run {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `exe args` in folder dir. extra_env is prepended to the command
// (for example "DISPLAY=:5"); DISPLAY and WAYLAND_DISPLAY are unset first.
program_run run_program(const std::string& dir, const std::string& exe, const std::string& args = "",
                        const std::string& extra_env = "");

#ifndef _WIN32
// Runs a bash command line (without single quotes) in dir with no display
// and no standard input; returns the exit status, stdout and stderr together.
int run_shell(const std::string& dir, const std::string& line, std::string* output);
#endif
