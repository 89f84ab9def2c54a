// The fixed <storage>/spk.wav the ultrasound receiver plays, written from
// the 44-byte layout.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/files.h"
#include "support/wav_files.h"
#include "commands/storage_paths.h"

// <storage>/spk.wav: 48000 Hz mono 16-bit `samples` after the 44-byte header.
inline void write_spk_wav(const std::vector<int16_t> &samples) {
    const std::vector<uint8_t> data = le16_samples(samples);
    const auto size = static_cast<uint32_t>(data.size());
    Bytes file;
    file.riff(size + 36).fmt(1, 48000, 16).chunk("data", size).raw(data);
    ASSERT_TRUE(write_file(kSpkWavPath, file.bytes())) << kSpkWavPath;
}

// <storage>/spk.wav holding `frames` frames of silence.
inline void write_spk_wav(uint32_t frames) { write_spk_wav(std::vector<int16_t>(frames)); }
