// Handles and read-backs of the simulated card shared by its contract tests:
// owning pointers for mixers, streams and parameters, stream openers, and the
// card's recorded writes and control values.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "simcard.h"
#include "common/pcm_config.h"

namespace card_access {

struct MixerCloser {
    void operator()(mixer *m) const { mixer_close(m); }
};
using MixerPtr = std::unique_ptr<mixer, MixerCloser>;
struct PcmCloser {
    void operator()(pcm *p) const { pcm_close(p); }
};
using PcmPtr = std::unique_ptr<pcm, PcmCloser>;
struct ParamsFree {
    void operator()(pcm_params *p) const { pcm_params_free(p); }
};
using ParamsPtr = std::unique_ptr<pcm_params, ParamsFree>;

inline PcmPtr open_pcm(unsigned card, unsigned device, unsigned flags, pcm_config config) {
    return PcmPtr(pcm_open(card, device, flags, &config));
}

inline simcard_stream stream_info(size_t i) {
    simcard_stream s{};
    EXPECT_EQ(0, simcard_stream_get(i, &s));
    return s;
}

inline std::vector<simcard_ctl_write> journal() {
    std::vector<simcard_ctl_write> out(simcard_journal_size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(0, simcard_journal_get(i, &out[i]));
    return out;
}

inline int value_of(const char *control, unsigned index = 0) {
    int v = -12345;
    EXPECT_EQ(0, simcard_ctl_value(0, control, index, &v)) << control;
    return v;
}

inline std::string enum_of(const char *control) {
    char buf[64] = {};
    EXPECT_EQ(0, simcard_ctl_enum_value(0, control, buf, sizeof buf)) << control;
    return buf;
}

// Test names from a control or device name: letters and digits only.
inline std::string test_name(const std::string &text) {
    std::string out;
    for (char c : text)
        if (std::isalnum(static_cast<unsigned char>(c))) out += c;
    return out;
}

}  // namespace card_access
