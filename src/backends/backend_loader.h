#pragma once
// Opens the CUDA back end, a shared library of its own, at run time, so that
// a program that runs on the CPU never loads the CUDA runtime, cuBLAS or
// cuFFT. The library is looked for only beside the running executable (never
// in the working directory or a folder named by the environment).
#include <string>

#include "core/module_folder.h"
#include "gpu/device.h"

// Whether the machine has a CUDA driver: its library can be opened.
bool cuda_driver_present();

// Opens the CUDA back end beside the running executable, once per process;
// later calls return the same table or the same failure. kind unsupported
// means it is not built or not there.
engine_status load_cuda_backend(const backend_ops** ops);

// The same from a given library path (for tests, which live in another folder).
engine_status load_cuda_backend_from(const std::string& library_path, const backend_ops** ops);

// The same from a folder: where a library (a Python extension) keeps it.
engine_status load_cuda_backend_in(const std::string& folder, const backend_ops** ops);

