// The loops for the processors every build targets, and the choice among
// them and the builds for wider vector instructions.
#include "dense_loops.h"

#include "dense_loops_body.h"
#include "system/compiler.h"

namespace korvel::dense {

namespace {

// Null until the first call asks for the loops: the processor is asked
// nothing before then.
const Loops* chosen = nullptr;

// Picked without allocating: loops() runs inside the reverse pass, which
// must not throw.
const Loops& widest() {
#if defined(KORVEL_X86_LOOPS)
    if (compiler::cpu_has_avx512f()) return avx512_loops();
    if (compiler::cpu_has_avx2()) return avx2_loops();
#endif
    return portable_loops();
}

}  // namespace

const Loops& portable_loops() { return kLoops; }

std::vector<Build> builds() {
    std::vector<Build> runnable{{"portable", &portable_loops()}};
#if defined(KORVEL_X86_LOOPS)
    if (compiler::cpu_has_avx2()) runnable.push_back({"avx2", &avx2_loops()});
    if (compiler::cpu_has_avx512f()) runnable.push_back({"avx512", &avx512_loops()});
#endif
    return runnable;
}

const Loops& loops() {
    if (chosen == nullptr) chosen = &widest();
    return *chosen;
}

void use(const Loops& build) { chosen = &build; }

}  // namespace korvel::dense
