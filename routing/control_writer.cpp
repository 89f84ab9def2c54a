// Mixer control writer: applies (control, value) pairs to an open mixer.
#include <android/log.h>
#include <tinyalsa/asoundlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "audio_engineer_test.h"

namespace {

constexpr char kLogTag[] = "audio_engineer_test";

// Locale-independent, and safe for chars with the top bit set.
bool starts_with_digit(const char *s) noexcept {
    return s != nullptr && s[0] >= '0' && s[0] <= '9';
}

// atoi's reading of a leading decimal number (trailing text ignored), but
// saturating instead of undefined on overflow.
long long leading_number(const char *s) noexcept {
    errno = 0;
    const long long n = std::strtoll(s, nullptr, 10);
    return errno == ERANGE ? LLONG_MAX : n;
}

int int_value(const char *s) noexcept {
    const long long n = leading_number(s);
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// A numeric control string is a 0-based position in the card's control
// list; one too large for the list (or for unsigned int) names no control.
mixer_ctl *find_control(mixer *mixer, const char *control) noexcept {
    if (mixer == nullptr || control == nullptr) return nullptr;
    if (!starts_with_digit(control)) return mixer_get_ctl_by_name(mixer, control);
    const long long id = leading_number(control);
    if (id > static_cast<long long>(UINT_MAX)) return nullptr;
    return mixer_get_ctl(mixer, static_cast<unsigned int>(id));
}

void apply(mixer *mixer, const widget &pair) noexcept {
    mixer_ctl *ctl = find_control(mixer, pair.control);
    if (ctl == nullptr) {
        std::fputs("Invalid mixer control\n", stderr);
        return;
    }
    const mixer_ctl_type type = mixer_ctl_get_type(ctl);
    const unsigned int num_values = mixer_ctl_get_num_values(ctl);

    if (starts_with_digit(pair.value)) {
        // Also for enumerated controls, which then take the item index.
        const int value = int_value(pair.value);
        for (unsigned int i = 0; i < num_values; ++i) {
            if (mixer_ctl_set_value(ctl, i, value) != 0) {
                std::fputs("Error: invalid value\n", stderr);
                break;
            }
        }
    } else if (type == MIXER_CTL_TYPE_ENUM) {
        // A missing value string matches no item (legacy tinyalsa would
        // crash on it).
        if (pair.value == nullptr || mixer_ctl_set_enum_by_string(ctl, pair.value) != 0)
            std::fputs("Error: invalid enum value\n", stderr);
    } else {
        std::fputs("Error: only enum types can be set with strings\n", stderr);
    }
}

}  // namespace

void set_widgets(mixer *mixer, const widget *widgets, int count) noexcept {
    if (count < 1 || widgets == nullptr) return;
    for (int i = 0; i < count; ++i) {
        const widget &pair = widgets[i];
        __android_log_print(
            ANDROID_LOG_DEBUG, kLogTag, "echo test set_widgets() parms1 = %s,parms2 = %s\n",
            pair.control ? pair.control : "(null)", pair.value ? pair.value : "(null)");
        apply(mixer, pair);
    }
}
