/*
 * Builds a shell command that changes to dir, drops the display variables and sends output to
 * hidden files there, then reads those files back and deletes them. The file names are fixed, so
 * two calls on one dir must not overlap.
 */
#include "run_program.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

program_run run_program(const std::string& dir, const std::string& exe, const std::string& args,
                        const std::string& extra_env) {
  const std::string out_path = dir + "/.run_stdout", err_path = dir + "/.run_stderr";
  // dir and exe are quoted and may hold spaces; args and extra_env are left bare for the shell to
  // split.
  const std::string command = "cd '" + dir + "' && env -u DISPLAY -u WAYLAND_DISPLAY " + extra_env + " '" + exe +
                              "' " + args + " < /dev/null > '" + out_path + "' 2> '" + err_path + "'";
  const int raw = std::system(command.c_str());
  program_run r;
#ifdef _WIN32
  r.status = raw;
#else
  // std::system returns a wait status here, not the exit code itself.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return r;
}

#ifndef _WIN32
int run_shell(const std::string& dir, const std::string& line, std::string* output) {
  const std::string out = dir + "/.shell_output";
  // 2>&1 comes after the redirection of stdout, so both streams land in one file.
  const std::string command = "cd '" + dir + "' && env -u DISPLAY -u WAYLAND_DISPLAY bash -c '" + line + "' > '" +
                              out + "' 2>&1 < /dev/null";
  const int raw = std::system(command.c_str());
  *output = slurp(out);
  std::filesystem::remove(out);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}
#endif
