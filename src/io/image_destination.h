#pragma once
// Where a loader puts a map's values: the image's own storage, or, for a
// map read a window at a time, room of the caller's (a scratch file's
// mapping), filled a piece at a time.
#include <cstdint>
#include <functional>
#include <string>

#include "core/float_image.h"
#include "core/status.h"

struct image_destination {
  // Room for frames x rows x cols floats, row-major frames, in *values.
  std::function<engine_status(int64_t frames, int64_t rows, int64_t cols, float** values)> room;
  // Called as each piece of the values (rows, a tile, a block) is written,
  // with the number of values in it.
  std::function<void(size_t values)> piece_done;
  // The threads that may convert the values (to their phase, from float64
  // or integers), where the format converts them in large pieces.
  int threads = 1;
};

// Sets the image's shape, checked as set_image_shape checks it, and finds
// room for its values in *values: the image's own storage without a
// destination, else the destination's (the image's data then stays empty).
engine_status make_room(const std::string& name, int64_t rows, int64_t cols, int64_t frames, float_image* image,
                        const image_destination* to, float** values);

inline void piece_done(const image_destination* to, size_t values) {
  if (to && to->piece_done) to->piece_done(values);
}

inline int conversion_threads(const image_destination* to) { return to && to->threads > 1 ? to->threads : 1; }
