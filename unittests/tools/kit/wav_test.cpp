// The WAV files the front end writes, and its checks of recorded files.
#include "kit/wav.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/files.h"
#include "support/wav_files.h"

namespace {

// Headers and files come from the kit's WAV functions or are written by hand, then compared by
// bytes, fields or error text. Reading and checking are separate steps: wav_read loads a file into
// a WavFile and refuses one without a 44-byte RIFF/WAVE header, while wav_check returns a mismatch
// as text, empty when it finds none. In a fixture test path() names one file, which later writes
// replace.
class WavFiles : public ::testing::Test {
protected:
    std::string path() const { return dir_.file("a.wav"); }
    std::vector<uint8_t> bytes() const { return read_file(path()); }
    TempDir dir_;
};

TEST(WavHeader, FollowsThe44ByteLayout) {
    // Stereo 16-bit 48000 Hz, 1000 frames: block align 4, data 4000 bytes.
    const std::vector<uint8_t> h = wav_header({2, 48000, 16}, 4000);
    ASSERT_EQ(44u, h.size());
    EXPECT_TRUE(wav_header_is(h, 2, 48000, 16, 4000));
}

TEST_F(WavFiles, WrittenFileHoldsHeaderThenSamples) {
    const std::vector<uint8_t> samples = {1, 2, 3, 4, 5, 6};  // 1 frame of 3 ch 16-bit
    std::string error;
    ASSERT_TRUE(wav_write(path(), {3, 96000, 16}, samples.data(), samples.size(), &error)) << error;
    const std::vector<uint8_t> b = bytes();
    ASSERT_EQ(50u, b.size());
    // The RIFF size leaves out its own tag and size field, 8 bytes, so the header adds 44 - 8 =
    // 36.
    EXPECT_EQ(6u + 36, le32_at(b, 4));
    EXPECT_EQ(3, le16_at(b, 22));
    EXPECT_EQ(6, le16_at(b, 32));
    EXPECT_EQ(6u, le32_at(b, 40));
    EXPECT_EQ(samples, std::vector<uint8_t>(b.begin() + 44, b.end()));

    WavFile file;
    ASSERT_TRUE(wav_read(path(), &file, &error)) << error;
    EXPECT_EQ("", wav_check(file));
    EXPECT_EQ(3u, file.format.channels);
    EXPECT_EQ(96000u, file.format.rate);
    EXPECT_EQ(16u, file.format.bits);
    EXPECT_EQ(samples, file.data);
}

TEST_F(WavFiles, SamplesAreWrittenLittleEndian) {
    const std::vector<int16_t> samples = {0x1234, -2, INT16_MIN, INT16_MAX};  // 2 frames of 2 ch
    std::string error;
    ASSERT_TRUE(wav_write_s16(path(), 2, 8000, samples, &error)) << error;
    const std::vector<uint8_t> b = bytes();
    ASSERT_EQ(44u + 8, b.size());
    EXPECT_TRUE(wav_header_is(b, 2, 8000, 16, 8));
    // -2 is 0xfffe, stored as fe ff; INT16_MIN, 0x8000, becomes 00 80.
    EXPECT_EQ((std::vector<uint8_t>{0x34, 0x12, 0xfe, 0xff, 0x00, 0x80, 0xff, 0x7f}),
              std::vector<uint8_t>(b.begin() + 44, b.end()));
}

TEST_F(WavFiles, CheckFindsAHeaderThatDoesNotDescribeTheFile) {
    const std::vector<uint8_t> samples(400, 0);
    std::string error;
    ASSERT_TRUE(wav_write(path(), {2, 48000, 16}, samples.data(), samples.size(), &error));
    // Halves the samples while the header keeps its old sizes; wav_read must still accept the file
    // and leave the mismatch to wav_check.
    ASSERT_EQ(0, truncate(path().c_str(), 44 + 200));
    WavFile file;
    ASSERT_TRUE(wav_read(path(), &file, &error)) << error;
    EXPECT_EQ("data size 400, file holds 200", wav_check(file));
    // From here fields change in memory only. The data size is reported ahead of the RIFF size,
    // which was wrong too: 400 + 36 = 436 against 200 + 36 = 236.
    file.data_size = 200;
    EXPECT_EQ("RIFF size 436, not 236", wav_check(file));
    file.riff_size = 236;
    EXPECT_EQ("", wav_check(file));
    file.block_align = 2;
    EXPECT_EQ("block align 2, not 4", wav_check(file));
    file.block_align = 4;
    // Block align is restored first, so the byte rate is the only wrong field: 48000 * 4 = 192000.
    file.byte_rate = 96000;
    EXPECT_EQ("byte rate 96000, not 192000", wav_check(file));
    file.byte_rate = 192000;
    file.audio_format = 3;
    EXPECT_EQ("audio format 3", wav_check(file));
}

TEST_F(WavFiles, ReadRefusesShortAndForeignFiles) {
    WavFile file;
    std::string error;
    EXPECT_FALSE(wav_read(dir_.file("missing.wav"), &file, &error));
    EXPECT_EQ(dir_.file("missing.wav") + ": No such file or directory", error);
    // The temporary stream closes at the end of the statement, so the bytes are written before
    // wav_read opens the file.
    std::ofstream(path(), std::ios::binary) << "RIFF";
    EXPECT_FALSE(wav_read(path(), &file, &error));
    EXPECT_EQ(path() + ": 4 bytes, shorter than a WAV header", error);
    // Exactly 44 bytes pass the length check, so the refusal comes from the missing tags.
    std::ofstream(path(), std::ios::binary) << std::string(44, 'x');
    EXPECT_FALSE(wav_read(path(), &file, &error));
    EXPECT_EQ(path() + ": not a RIFF/WAVE file with a 44-byte header", error);
}

TEST_F(WavFiles, MakeDirsCreatesEveryLevel) {
    std::string error;
    const std::string deep = dir_.file("qelo_log/MMI_test");
    ASSERT_TRUE(make_dirs(deep, &error)) << error;
    EXPECT_EQ(0, access(deep.c_str(), W_OK));
    EXPECT_TRUE(make_dirs(deep, &error)) << "an existing folder is fine";
    // A regular file in the folder's place must fail, unlike the existing folder above.
    std::ofstream(path()) << "x";
    EXPECT_FALSE(make_dirs(path(), &error));
    EXPECT_EQ(path() + " is not a folder", error);
}

}  // namespace
