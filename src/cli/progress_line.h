#pragma once
// Progress of a long run on the terminal: once a run has taken about a
// second, a line on stderr says how many of its frames or tiles are done,
// the time so far and an estimate of the time left, and is redrawn a few
// times a second until the run ends, when it is cleared. Only where stderr
// is a terminal and the run is not quiet; elsewhere nothing is printed.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class progress_line {
 public:
  // total: the units of work (frames or tiles; 1 for a single map, whose
  // line then says only the time so far); unit: their name ("tile").
  progress_line(int64_t total, const std::string& unit, bool quiet);
  ~progress_line();  // clears the line
  progress_line(const progress_line&) = delete;
  progress_line& operator=(const progress_line&) = delete;

  // One unit more is done; safe from any thread.
  void advance() { ++done_; }

 private:
  void draw(double seconds);
  const int64_t total_;
  const std::string unit_;
  std::atomic<int64_t> done_{0};
  bool drawn_ = false;
  bool stop_ = false;
  std::mutex lock_;
  std::condition_variable wake_;
  std::thread painter_;
};

// Whether stderr is a terminal.
bool stderr_is_terminal();
