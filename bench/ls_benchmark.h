#pragma once
// The least-squares side of the engine benchmark (ls_benchmark.cpp).

// Times the real FFT pair of the shape, the plain least-squares unwrap and the
// reweighted one in alternating rounds, and prints their medians and ratios:
// ls over the FFT pair, and irls's cost per conjugate-gradient iteration over
// one ls unwrap. Exits with 1 if either result is wrong.
void print_least_squares_ratios(int rows, int cols, int rounds);
