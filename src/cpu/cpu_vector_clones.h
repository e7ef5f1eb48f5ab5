#pragma once
// PHASE_VECTOR_CLONES marks the hot loops of the CPU back end. Where the
// toolchain can choose at load time (GCC or Clang on x86-64 Linux), each is
// compiled twice, for AVX2 and for the baseline x86-64 (SSE2), and the
// loader picks the one the processor runs; elsewhere there is one baseline
// build. Both do the same IEEE operations in the same order (no fused
// multiply-adds either way), so the results do not depend on the machine.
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
