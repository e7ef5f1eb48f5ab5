// libphase_openblas.so: a library that links OpenBLAS and holds nothing of
// its own. The engine opens OpenBLAS only when a run needs it, by dlopen,
// which a wheel's repair cannot see; this library, beside the extension,
// is what the engine opens instead, and the repair then bundles OpenBLAS
// and its own libraries with the package as it does every library linked.
#include <cblas.h>

extern "C" {
// The link needs a call, or the linker drops OpenBLAS as unneeded.
void* phase_openblas_link() { return reinterpret_cast<void*>(&cblas_sgemm); }
}
