/*
 * Pairs a pointer to the object cpu_backend() refers to, not a copy, with the label "OpenBLAS".
 */
#include "gpu/fixed_backend.h"

fixed_backend fixed_program_backend() { return {&cpu_backend(), "OpenBLAS"}; }
