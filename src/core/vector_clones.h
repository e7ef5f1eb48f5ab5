#pragma once
// PHASE_VECTOR_CLONES marks the hot loops of the CPU back end and of the
// flow's gradient references. Where the toolchain can choose at load time
// (GCC or Clang on x86-64 Linux), each is compiled twice, for AVX2 and for
// the baseline x86-64 (SSE2), and the loader picks the one the processor
// runs; elsewhere there is one baseline build. Both do the same IEEE
// operations in the same order (no fused multiply-adds either way), so the
// results do not depend on the machine.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && defined(__linux__)
#define PHASE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define PHASE_VECTOR_CLONES
#endif

// Marks pointer parameters whose arrays do not overlap, so that loops over
// them need no run-time overlap checks.
#if defined(__GNUC__) || defined(__clang__) || defined(_MSC_VER)
#define PHASE_RESTRICT __restrict
#else
#define PHASE_RESTRICT
#endif

// PHASE_FMA_BUILD marks a loop built a second time for AVX2 with fused
// multiply-adds, for arithmetic that asks for fmaf itself: the instruction
// rounds once, exactly as the library call does, so both builds give the
// same bits, and only the one with the instruction vectorises.
// cpu_runs_fma() says whether this processor can run it.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define PHASE_FMA_BUILD __attribute__((target("avx2,fma")))
inline bool cpu_runs_fma() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
#else
#define PHASE_FMA_BUILD
inline bool cpu_runs_fma() { return false; }
#endif

// PHASE_ROUNDING_BUILDS(name, (params), (args)) defines name(params) for a
// loop written as name##_with<kInstruction>(params), whose rounding to whole
// numbers goes through whole_nearest<kInstruction> (cpu_rounding.h): built
// once as it stands, and where the toolchain can, a second time for AVX2
// with SSE4.1's round instruction, which the loader's choice of clones
// cannot give (the baseline has no such instruction, and one source serves
// both clones). name runs the second build where the processor has AVX2.
// Both give the same bits.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define PHASE_ROUNDING_INSTRUCTION 1
inline bool cpu_runs_avx2() { return __builtin_cpu_supports("avx2"); }
#define PHASE_ROUNDING_BUILDS(name, params, args)                          \
  __attribute__((target("avx2"))) void name##_by_instruction params {      \
    name##_with<true> args;                                                \
  }                                                                        \
  void name##_by_shift params { name##_with<false> args; }                 \
  inline void name params {                                                \
    static const bool instruction = cpu_runs_avx2();                       \
    if (instruction)                                                       \
      name##_by_instruction args;                                          \
    else                                                                   \
      name##_by_shift args;                                                \
  }
#else
#define PHASE_ROUNDING_INSTRUCTION 0
#define PHASE_ROUNDING_BUILDS(name, params, args) \
  inline void name params { name##_with<false> args; }
#endif
