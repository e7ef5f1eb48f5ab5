#pragma once
// The launch shape of the six kernels of the fixed pass: blocks of 16 x 16
// threads below compute capability 2, else 32 x 32, and a grid of
// ceil(ncols / block) x ceil(nrows / block) blocks, so that every element has
// a thread whatever the image size. Host code only; private to the CUDA back end.

struct launch_shape {
  unsigned block;             // threads per block along x and y
  unsigned grid_x, grid_y;    // blocks
};

inline launch_shape choose_launch_geometry(int major, int ncols, int nrows) {
  const unsigned block = major < 2 ? 16u : 32u;
  const unsigned long long cols = ncols > 0 ? static_cast<unsigned>(ncols) : 0u;
  const unsigned long long rows = nrows > 0 ? static_cast<unsigned>(nrows) : 0u;
  launch_shape s;
  s.block = block;
  s.grid_x = static_cast<unsigned>((cols + block - 1) / block);
  s.grid_y = static_cast<unsigned>((rows + block - 1) / block);
  return s;
}

// The device's grid limit in y (65535 on every CUDA device), which bounds the
// rows a two-dimensional launch covers.
const unsigned kMaxGridY = 65535;

inline bool launch_fits(const launch_shape& s) { return s.grid_y <= kMaxGridY; }
