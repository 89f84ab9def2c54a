/* The public header used from C11: types, constants and the atomics. */
#include "audio_engineer_test.h"

static int uses_interface(void) {
    const struct test_example *row = &all_test[0];
    struct wave_capture_config config = {48000, 2, 0};
    bool tone = atomic_load(&useTonegGenerator);
    int16_t peak = atomic_load(&mMaxAmplitude);
    void *(*body)(void *) = play_sample;
    (void)body;
    return (int)row->feature + (int)config.rate + (tone ? 1 : 0) + peak +
           WAVE_CMD_STOP + FEATURE_ECHO_TEST_I2S + AET_TEST_COUNT;
}

int main(void) { return uses_interface() == 0; }
