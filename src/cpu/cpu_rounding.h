#pragma once
// nearest_whole, wrap_angle and snap_to_fit of the element-wise kernels,
// with the rounding to whole numbers by the processor's round instruction
// where kInstruction says so (in a loop built for AVX2: see
// PHASE_ROUNDING_BUILDS), and by nearest_whole's shift by 2^23 otherwise.
// The bits are the same either way: rint rounds halves to even, as the
// shift does in the default rounding mode; it returns whole floats and NaN
// as they are, as nearest_whole does; and adding 0 turns the -0 it gives
// for q in (-0.5, 0) into the +0 the shift gives. One instruction in place
// of six made the fused least-squares unwrap 3.6 % faster at 480 x 640.
#include "core/vector_clones.h"
#include "kernels/ls_stencils.h"

#if defined(__GNUC__) || defined(__clang__)
#define PHASE_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define PHASE_ALWAYS_INLINE inline
#endif

template <bool kInstruction>
struct whole_nearest {
  PHASE_ALWAYS_INLINE float operator()(float q) const {
#if PHASE_ROUNDING_INSTRUCTION
    if (kInstruction) return __builtin_rintf(q) + 0.0f;
#endif
    return nearest_whole(q);
  }
};

template <bool kInstruction>
PHASE_ALWAYS_INLINE float wrapped_angle(float d) {
  return wrap_angle_by(d, whole_nearest<kInstruction>());
}

template <bool kInstruction>
PHASE_ALWAYS_INLINE float snapped_to_fit(float psi, float fit) {
  return snap_to_fit_by(psi, fit, whole_nearest<kInstruction>());
}
