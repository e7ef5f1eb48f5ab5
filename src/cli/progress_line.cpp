/*
 * A background thread redraws one line on stderr from an atomic count, so the threads that do the
 * work never wait for the terminal. The destructor stops and joins that thread before it erases
 * the line.
 */
#include "cli/progress_line.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

// The run's first second shows nothing: most runs are done by then.
const double kQuietFor = 1.0;
const auto kRedrawEvery = std::chrono::milliseconds(250);

// The casts drop fractions: 125.9 gives "2 min 05 s".
std::string seconds_text(double s) {
  char text[32];
  if (s < 60)
    snprintf(text, sizeof text, "%.0f s", s);
  else
    snprintf(text, sizeof text, "%d min %02d s", static_cast<int>(s) / 60, static_cast<int>(s) % 60);
  return text;
}

}  // namespace

bool stderr_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(fileno(stderr)) != 0;
#endif
}

progress_line::progress_line(int64_t total, const std::string& unit, bool quiet) : total_(total), unit_(unit) {
  // Leaves painter_ without a thread, which the destructor takes as nothing to stop or clear.
  if (quiet || !stderr_is_terminal()) return;
  const auto start = std::chrono::steady_clock::now();
  try {
    painter_ = std::thread([this, start] {
      std::unique_lock<std::mutex> hold(lock_);
      // The wait gives up the lock while it sleeps and returns stop_, so a timeout draws and a
      // stop ends the loop.
      while (!wake_.wait_for(hold, kRedrawEvery, [this] { return stop_; })) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds >= kQuietFor) draw(seconds);
      }
    });
  } catch (const std::system_error&) {
    // No thread to draw with: the run goes on without its line.
  }
}

progress_line::~progress_line() {
  if (!painter_.joinable()) return;
  {
    // Setting stop_ under the lock keeps the painter from missing the wake-up between its test and
    // its sleep.
    const std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  painter_.join();
  if (drawn_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
}

void progress_line::draw(double seconds) {
  // Read once, so that the count and the estimate agree while other threads advance it.
  const int64_t done = done_;
  std::string line = "unwrap: ";
  if (total_ > 1) {
    line += std::to_string(done) + " of " + std::to_string(total_) + " " + unit_ + "s, " + seconds_text(seconds);
    // 3 of 12 units after 6 s gives 6 * 9 / 3 = 18 s left; zero done would divide by zero.
    if (done > 0 && done < total_)
      line += ", about " + seconds_text(seconds * static_cast<double>(total_ - done) / static_cast<double>(done)) +
              " left";
  } else {
    line += "unwrapping, " + seconds_text(seconds);
  }
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  drawn_ = true;
}
