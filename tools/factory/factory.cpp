// The factory run's entry points: the storage it needs, the route breaks
// it is given, and the run itself (station.cpp).
#include "factory/factory.h"

#include <android/log.h>

#include <cstdint>
#include <vector>

#include "aet/commands.h"
#include "aet/console.h"
#include "factory/outcome.h"
#include "kit/measure.h"
#include "kit/wav.h"

void show_factory_log(int log_priority) {
    console::set_before_line(nullptr);
    if (log_priority >= 0) {
        console::set_min_priority(log_priority);
    } else {
        // Every negative priority comes here, not just -1.
        console::set_min_priority(ANDROID_LOG_VERBOSE);
        console::set_capture(true);
    }
}

bool parse_route_break(const std::string &text, RouteBreak *out, std::string *error) {
    // The first colon ends the test and the last '=' starts the value, so a control may itself
    // contain either character, while a test cannot contain ':' nor a value '='. In "echo main:TX
    // DMIC MUX0=DMIC1" they are at 9 and 22, which makes the control the 12 characters from 10.
    const size_t colon = text.find(':');
    const size_t equals = text.rfind('=');
    // All three parts must be non-empty, and '=' must follow the colon or the control's length
    // below would wrap around. On failure `out` is left untouched.
    if (colon == std::string::npos || equals == std::string::npos || equals < colon || colon == 0 ||
        equals == colon + 1 || equals + 1 == text.size()) {
        *error = "--break: expected TEST:CONTROL=VALUE, not \"" + text + "\"";
        return false;
    }
    out->test = text.substr(0, colon);
    out->control = text.substr(colon + 1, equals - colon - 1);
    out->value = text.substr(equals + 1);
    return true;
}

bool prepare_storage(const std::string &root, bool write_spk, std::string *error) {
    if (!make_dirs(root + "/qelo_log/MMI_test", error)) return false;
    const std::string spk = root + "/spk.wav";
    // A file cut short (a full storage root, a killed session) is written
    // anew, as is anything else that is not a whole WAV file.
    if (!write_spk && wav_sizes_agree(spk)) return true;
    const std::vector<int16_t> samples =
        make_sine(kSpkRate, kSpkChannels, kSpkFrames, kSpkFrequency, kSpkAmplitude);
    return wav_write_s16(spk, kSpkChannels, kSpkRate, samples, error);
}

bool factory::call_line(const Library &library, const std::string &line, long long *result, Outcome *out) {
    Command c;
    std::string error;
    // Each step needs the one before it, so the first failure stops the chain and its error is the
    // one reported.
    if (!parse_command(line, &c, &error) || !bind_command(&c, library, &error) || !call_function(c, result, &error)) {
        out->fail(error);
        return false;
    }
    return true;
}
