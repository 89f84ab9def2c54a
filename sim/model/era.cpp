// The era setting: an atomic, so that the tinyalsa functions read it without
// the card's lock (pcm_format_to_bits takes no handle). It holds the era of
// the environment from the first call on, also before any reset.
#include "era.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace simcard {
namespace {

// A build over a real tinyalsa source tree defaults to its era.
#ifndef SIMCARD_DEFAULT_ERA
#define SIMCARD_DEFAULT_ERA "legacy"
#endif

int environment_era() {
    const char *name = std::getenv("SIMCARD_ERA");
    if (!name) name = SIMCARD_DEFAULT_ERA;
    return std::strcmp(name, "2.0") == 0 ? SIMCARD_ERA_2_0 : SIMCARD_ERA_LEGACY;
}

std::atomic<int> &era_setting() {
    static std::atomic<int> setting{environment_era()};
    return setting;
}

}  // namespace

enum simcard_era era() { return static_cast<enum simcard_era>(era_setting().load()); }

void reset_era() { era_setting() = environment_era(); }

}  // namespace simcard

extern "C" {

void simcard_set_era(enum simcard_era e) {
    simcard::era_setting() = e == SIMCARD_ERA_2_0 ? SIMCARD_ERA_2_0 : SIMCARD_ERA_LEGACY;
}

enum simcard_era simcard_get_era(void) { return simcard::era(); }

}  // extern "C"
