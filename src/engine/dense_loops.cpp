// The loops for the processors every build targets, and the choice between
// them and the AVX2 build.
#include "dense_loops.h"

#include "dense_loops_body.h"
#include "system/compiler.h"

namespace korvel::dense {

const Loops& portable_loops() { return kLoops; }

const Loops& loops() {
#if defined(KORVEL_AVX2_LOOPS)
    static const Loops& chosen = compiler::cpu_has_avx2() ? avx2_loops() : portable_loops();
    return chosen;
#else
    return portable_loops();
#endif
}

}  // namespace korvel::dense
