// Sound card lookup: finds "kona-mtp-snd-card" among cards 0 to 7 once.
#include "common/card_lookup.h"

#include <android/log.h>
#include <tinyalsa/asoundlib.h>

#include <cstring>

#include "audio_engineer_test.h"
#include "common/handles.h"

namespace {

constexpr char kLogTag[] = "audio_engineer_test";
constexpr char kCardName[] = "kona-mtp-snd-card";
constexpr int kMaxCards = 8;

}  // namespace

std::atomic<int> cached_card{-1};

int get_snd_card_num(void) noexcept {
    const int remembered = cached_card.load(std::memory_order_relaxed);
    if (remembered >= 0) return remembered;

    for (int card = 0; card < kMaxCards; ++card) {
        MixerHandle mixer(mixer_open(card));
        if (!mixer) continue;

        const char *reported = mixer_get_name(mixer.get());
        if (!reported) continue;
        MallocPtr<char> snd_card_name(strdup(reported));
        if (!snd_card_name) {
            __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                                "failed to allocate memory for snd_card_name\n");
            return -1;
        }
        // The name and its terminating NUL: only a whole-name match counts.
        // strncmp stops at the shorter string's end, so a short name is never
        // read past.
        if (std::strncmp(snd_card_name.get(), kCardName, sizeof kCardName) == 0) {
            __android_log_print(ANDROID_LOG_DEBUG, kLogTag,
                                "%s: Get sound card:%d", "get_snd_card_num", card);
            cached_card.store(card, std::memory_order_relaxed);
            return card;
        }
    }
    __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                        "%s: Unable to find correct sound card, aborting.",
                        "get_snd_card_num");
    return -1;
}

int find_card() noexcept {
    const int card = get_snd_card_num();
    if (card < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "Unable to find sound card number");
    }
    return card;
}
