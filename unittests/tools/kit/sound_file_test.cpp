// Sound files as the host reads them with libsndfile: their samples at full
// scale, and what a reader's limits refuse.
#include "kit/sound_file.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/files.h"
#include "support/wav_files.h"

namespace {

// Each table row pairs the bytes of a file with limits and the expected outcome. One loop writes
// the bytes to a temporary folder, reads them through kit::read_sound_file and compares return
// code, error text, channels, rate and samples. The limits join a sample cap with a rate callback,
// and the text a refusing callback leaves comes back as the error.
bool any_rate(unsigned, std::string *) { return true; }

// Fills why before deciding, so 44100 returns false with "rate 44100", the text rate_refused
// expects.
bool rate_8000_only(unsigned rate, std::string *why) {
    *why = "rate " + std::to_string(rate);
    return rate == 8000;
}

struct Case {
    const char *name;
    std::vector<uint8_t> file;
    kit::SoundFileLimits limits;
    int rc;
    std::string error;  // a prefix of it
    kit::SoundFile read;
};

// Two frames of two channels, 16-bit or 32-bit float.
const std::vector<uint8_t> kPcm16 =
    Bytes().riff(36 + 8).fmt(2, 8000, 16).chunk("data", 8).le16(0x4000).le16(0xc000).le16(1).le16(0xffff).bytes();
// Format tag 3 is IEEE float; at full scale 0.5 becomes 0.5 * 32768 = 16384.
const std::vector<uint8_t> kFloat = Bytes()
                                        .riff(36 + 16)
                                        .fmt(2, 8000, 32, 3)
                                        .chunk("data", 16)
                                        .le32(0x3f000000)   // 0.5
                                        .le32(0xbf000000)   // -0.5
                                        .le32(0x3f800000)   // 1.0: clipped to 32767
                                        .le32(0x00000000)
                                        .bytes();

TEST(ReadSoundFile, GivesTheSamplesOrSaysWhy) {
    // too_long holds 2 frames of 2 channels, 4 samples against a cap of 3: the cap counts samples
    // over both channels, not frames.
    const Case cases[] = {
        {"pcm16", kPcm16, {16, any_rate}, 0, "", {2, 8000, {16384, -16384, 1, -1}}},
        {"float", kFloat, {16, any_rate}, 0, "", {2, 8000, {16384, -16384, 32767, 0}}},
        {"too_long", kPcm16, {3, any_rate}, -EFBIG, "longer than a looped source may be: more than 3 samples", {}},
        {"rate_refused", Bytes().riff(36 + 4).fmt(1, 44100, 16).chunk("data", 4).le32(0).bytes(),
         {16, rate_8000_only}, -EINVAL, "rate 44100", {}},
        {"not_sound", {'h', 'e', 'l', 'l', 'o'}, {16, any_rate}, -EINVAL, "not a sound file libsndfile reads: ", {}},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".wav");
        ASSERT_TRUE(write_file(path, c.file));
        kit::SoundFile got;
        std::string error;
        EXPECT_EQ(c.rc, kit::read_sound_file(path, c.limits, &got, &error));
        // Compares only as many characters as the row gives, since libsndfile's own reason follows
        // the not_sound prefix.
        EXPECT_EQ(c.error, error.substr(0, c.error.size())) << error;
        EXPECT_EQ(c.read.channels, got.channels);
        EXPECT_EQ(c.read.rate, got.rate);
        EXPECT_EQ(c.read.samples, got.samples);
    }
}

}  // namespace
