#include "cli/signal_cleanup.h"

#include <csignal>

#include "io/output_file.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

// The tool's status for an output not written.
const int kExitOnFileFault = 3;

extern "C" void remove_outputs_and_end(int signal_number) {
  remove_pending_outputs();
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

#ifndef _WIN32
// Says what failed and ends the run as a failed write, its outputs removed;
// only calls that are safe in a signal handler.
extern "C" void report_mapped_file_fault(int) {
  static const char message[] =
      "unwrap: a file read or written through a mapping failed: it was cut short or changed while in use, "
      "or the disk failed; no output was written\n";
  remove_pending_outputs();
  if (write(2, message, sizeof message - 1) < 0) { /* nothing more can be said */ }
  _exit(kExitOnFileFault);
}
#endif

}  // namespace

#ifdef _WIN32

void remove_outputs_on_signals() {
  std::signal(SIGINT, remove_outputs_and_end);
  std::signal(SIGTERM, remove_outputs_and_end);
}

#else
#include <signal.h>

void remove_outputs_on_signals() {
  struct sigaction action {};
  action.sa_handler = remove_outputs_and_end;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A signal the shell set to be ignored (nohup, a background job) stays ignored.
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
  // Writing past `ulimit -f` then fails with EFBIG instead of killing the process.
  std::signal(SIGXFSZ, SIG_IGN);
  // A large map is read and written through mappings of its files; a file
  // cut short while mapped (or an I/O error under a mapping) faults there.
  struct sigaction fault {};
  fault.sa_handler = report_mapped_file_fault;
  sigemptyset(&fault.sa_mask);
  sigaction(SIGBUS, &fault, nullptr);
}

#endif
