#include "cli/signal_cleanup.h"

#include <csignal>

#include "io/output_file.h"

namespace {

extern "C" void remove_outputs_and_end(int signal_number) {
  remove_pending_outputs();
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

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
}

#endif
