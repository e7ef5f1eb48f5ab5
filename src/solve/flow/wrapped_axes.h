#pragma once
// The axes of a map that wrap around: its last row beside its first (y),
// its last column beside its first (x). The flow's network then closes
// over that edge: the gradients across it are corrected like any other,
// and the loops that hold them are nodes of the network.

struct wrapped_axes {
  bool y = false, x = false;
  bool any() const { return y || x; }
};
