// RIFF/WAVE reader (chunk walk up to the samples) and 44-byte header writer.
#include "wave/wav_format.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/wav_test_files.h"

namespace {

// Checks the header reader and writer against byte sequences built in memory. Reader tests write
// the bytes to a temporary file, reopen it, run wav_read_header, and compare both the parsed
// fields and the file position, which must be the first sample byte. Writer tests make a header,
// set its data size, encode it and compare the bytes at fixed offsets. The last test feeds an
// encoded header to the reader, so the two sides are also held to each other.
struct FileCloser {
    // No null check is needed: unique_ptr calls its deleter only for a non-null pointer.
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The defaults describe a refused walk, so an early return needs no further setup.
struct WalkResult {
    bool accepted = false;
    wav_data_info info{};
    long position = -1;  // after a successful walk
};

// Trouble with the file itself is recorded with ADD_FAILURE, because a fatal ASSERT cannot be used
// in a function that returns a value. The default result is then returned, and a case that expects
// refusal still fails instead of passing by accident.
WalkResult walk(const std::string &path, const std::vector<uint8_t> &bytes) {
    WalkResult r;
    if (!write_file(path, bytes)) {
        ADD_FAILURE() << "cannot write " << path;
        return r;
    }
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        ADD_FAILURE() << "cannot open " << path;
        return r;
    }
    r.accepted = wav_read_header(f.get(), &r.info);
    // The position is taken before the file closes, and just for an accepted header; where a
    // refused walk stops is not part of the expectations.
    if (r.accepted) r.position = std::ftell(f.get());
    return r;
}

// --------------------------------------------------------------------------
// Chunk layouts

struct LayoutCase {
    // Becomes part of the gtest name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    std::vector<uint8_t> bytes;
    bool accepted;
    uint16_t channels;
    uint32_t rate;
    uint16_t bits;
    uint32_t data_sz;
    // Refused cases carry -1 here and zeros above; the test returns before comparing them.
    long first_sample;  // offset of the first sample byte
};

void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

// Offsets: RIFF header 12, chunk header 8, fmt body 16.
std::vector<LayoutCase> layout_cases() {
    std::vector<LayoutCase> cases;
    // The plain layout: 12 + 24 + 8 = 44, where 24 is the fmt chunk's 8-byte header plus its
    // 16-byte body.
    cases.push_back({"fmt_of_16_then_data",
                     Bytes().riff(44).fmt(2, 48000, 16).chunk("data", 8).fill(8).bytes(),
                     true, 2, 48000, 16, 8, 12 + 24 + 8});
    // Two bytes follow the 16 that are read. They must be skipped by the declared size, giving 12
    // + 26 + 8 = 46.
    cases.push_back({"fmt_of_18_skips_extension",
                     Bytes().riff().chunk("fmt ", 18).fmt_body(1, 96000, 16).le16(0)
                         .chunk("data", 4).fill(4).bytes(),
                     true, 1, 96000, 16, 4, 12 + 26 + 8});
    cases.push_back({"list_between_fmt_and_data_skipped_whole",
                     Bytes().riff().fmt(2, 44100, 16).chunk("LIST", 26).fill(26, 'x')
                         .chunk("data", 2).fill(2).bytes(),
                     true, 2, 44100, 16, 2, 12 + 24 + 34 + 8});
    // The next header follows the 3-byte body directly, at 12 + 24 + 11 = 47. A reader that
    // rounded 3 up to 4 would start one byte into "data" and miss the tag.
    cases.push_back({"odd_size_not_rounded_up",
                     Bytes().riff().fmt(2, 48000, 16).chunk("junk", 3).fill(3, 'j')
                         .chunk("data", 6).fill(6).bytes(),
                     true, 2, 48000, 16, 6, 12 + 24 + 11 + 8});
    // Also shows that a data chunk of size 0 is accepted.
    cases.push_back({"later_fmt_replaces_earlier",
                     Bytes().riff().fmt(1, 8000, 16).fmt(3, 48000, 32)
                         .chunk("data", 0).bytes(),
                     true, 3, 48000, 32, 0, 12 + 24 + 24 + 8});
    cases.push_back({"chunk_after_data_not_reached",
                     Bytes().riff().fmt(2, 48000, 24).chunk("data", 6).fill(6)
                         .chunk("LIST", 4).fill(4).bytes(),
                     true, 2, 48000, 24, 6, 12 + 24 + 8});
    // Declared 14, but 16 bytes of format are read: the next header starts
    // 2 bytes beyond the declared body, and bits_per_sample comes from them.
    cases.push_back({"fmt_shorter_than_16_read_as_16",
                     Bytes().riff().chunk("fmt ", 14).fmt_body(2, 32000, 16)
                         .chunk("data", 4).fill(4).bytes(),
                     true, 2, 32000, 16, 4, 12 + 8 + 16 + 8});
    cases.push_back({"riff_size_not_examined",
                     Bytes().riff(0xDEADBEEF).fmt(1, 16000, 16).chunk("data", 2).fill(2).bytes(),
                     true, 1, 16000, 16, 2, 12 + 24 + 8});
    // The body holds format code 3, 2 channels, 22050 Hz, then a byte rate and block align of 0,
    // then 32 bits. The zeros contradict the other fields, yet the header is accepted.
    cases.push_back({"format_code_and_rates_not_examined",
                     Bytes().riff().chunk("fmt ", 16).le16(3).le16(2).le32(22050).le32(0)
                         .le16(0).le16(32).chunk("data", 0).bytes(),
                     true, 2, 22050, 32, 0, 12 + 24 + 8});
    // The size is reported unchanged although 4 bytes follow, so a caller must cope with a data
    // size larger than the file.
    cases.push_back({"data_size_used_as_stored",
                     Bytes().riff().fmt(2, 48000, 16).chunk("data", 0xFFFFFFFF).fill(4).bytes(),
                     true, 2, 48000, 16, 0xFFFFFFFF, 12 + 24 + 8});
    // The fmt chunk does come later, but the walk ends at "data" and needs the format by then.
    cases.push_back({"data_before_fmt",
                     Bytes().riff().chunk("data", 4).fill(4).fmt(2, 48000, 16).bytes(),
                     false, 0, 0, 0, 0, -1});
    cases.push_back({"no_data_chunk",
                     Bytes().riff().fmt(2, 48000, 16).chunk("LIST", 4).fill(4).bytes(),
                     false, 0, 0, 0, 0, -1});
    cases.push_back({"not_riff",
                     Bytes().tag("RIFX").le32(0).tag("WAVE").fmt(2, 48000, 16)
                         .chunk("data", 0).bytes(),
                     false, 0, 0, 0, 0, -1});
    cases.push_back({"not_wave",
                     Bytes().tag("RIFF").le32(0).tag("AVI ").fmt(2, 48000, 16)
                         .chunk("data", 0).bytes(),
                     false, 0, 0, 0, 0, -1});
    // Taken as a signed 32-bit number this size would be -1 and the skip would step backwards. It
    // has to move forward beyond the end, so the "data" header 8 bytes on is not found.
    cases.push_back({"chunk_size_near_4gib_runs_past_end",
                     Bytes().riff().fmt(2, 48000, 16).chunk("junk", 0xFFFFFFFF).fill(8)
                         .chunk("data", 0).bytes(),
                     false, 0, 0, 0, 0, -1});
    // After the 16 format bytes, 0xFFFFFFEF bytes remain to be skipped, so the "data" header that
    // follows directly must not be taken as the next chunk.
    cases.push_back({"fmt_size_near_4gib_runs_past_end",
                     Bytes().riff().chunk("fmt ", 0xFFFFFFFF).fmt_body(2, 48000, 16)
                         .chunk("data", 0).bytes(),
                     false, 0, 0, 0, 0, -1});
    // Holds 2 + 2 + 4 = 8 of the 16 format bytes.
    cases.push_back({"fmt_body_cut_short",
                     Bytes().riff().chunk("fmt ", 16).le16(1).le16(2).le32(48000).bytes(),
                     false, 0, 0, 0, 0, -1});
    return cases;
}

class WavReaderLayout : public ::testing::TestWithParam<LayoutCase> {
protected:
    TempDir dir_;
};

TEST_P(WavReaderLayout, FindsFormatAndFirstSample) {
    const LayoutCase &c = GetParam();
    const WalkResult r = walk(dir_.file("in.wav"), c.bytes);
    ASSERT_EQ(c.accepted, r.accepted);
    if (!c.accepted) return;
    EXPECT_EQ(c.channels, r.info.fmt.num_channels);
    EXPECT_EQ(c.rate, r.info.fmt.sample_rate);
    EXPECT_EQ(c.bits, r.info.fmt.bits_per_sample);
    EXPECT_EQ(c.data_sz, r.info.data_sz);
    EXPECT_EQ(c.first_sample, r.position);
}

INSTANTIATE_TEST_SUITE_P(Layouts, WavReaderLayout, ::testing::ValuesIn(layout_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Skips must be relative to where the caller left the file: with 5 leading bytes the samples start
// at 5 + 44 = 49.
TEST(WavReaderPosition, StartsFromTheCurrentPosition) {
    TempDir dir;
    const std::vector<uint8_t> wav =
        Bytes().riff().fmt(2, 48000, 16).chunk("data", 4).fill(4).bytes();
    std::vector<uint8_t> bytes(5, 'p');
    bytes.insert(bytes.end(), wav.begin(), wav.end());
    ASSERT_TRUE(write_file(dir.file("in.wav"), bytes));
    File f(std::fopen(dir.file("in.wav").c_str(), "rb"));
    ASSERT_TRUE(f);
    ASSERT_EQ(0, std::fseek(f.get(), 5, SEEK_SET));
    wav_data_info info{};
    ASSERT_TRUE(wav_read_header(f.get(), &info));
    EXPECT_EQ(5 + 12 + 24 + 8, std::ftell(f.get()));
}

// Every prefix of a valid file is refused until the "data" header is
// complete, and accepted from there on; none makes the walk hang.
TEST(WavReaderTruncation, EveryPrefixRefusedUntilDataHeader) {
    TempDir dir;
    const std::vector<uint8_t> full = Bytes().riff().chunk("fmt ", 18).fmt_body(2, 48000, 16)
                                          .le16(0).chunk("LIST", 5).fill(5, 'l')
                                          .chunk("data", 8).raw(pattern_bytes(8)).bytes();
    // RIFF header 12, fmt 8 + 18, LIST 8 + 5, data header 8: 59 bytes, and 67 with the samples.
    const size_t data_end = 12 + 26 + 13 + 8;
    // Ties the hand-computed offset to the bytes really built, so a changed layout fails here
    // first.
    ASSERT_EQ(data_end + 8, full.size());
    // Runs from the empty file to the complete one, both included.
    for (size_t len = 0; len <= full.size(); ++len) {
        SCOPED_TRACE("prefix of " + std::to_string(len) + " bytes");
        const std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<long>(len));
        const WalkResult r = walk(dir.file("cut.wav"), prefix);
        // At 59 bytes the header is accepted with no sample present; from 59 to 67 the position
        // stays 59.
        EXPECT_EQ(len >= data_end, r.accepted);
        if (r.accepted) {
            EXPECT_EQ(static_cast<long>(data_end), r.position);
        }
    }
}

// --------------------------------------------------------------------------
// Header writer

struct HeaderCase {
    const char *name;
    uint32_t channels;
    uint32_t rate;
    uint32_t bits;
    uint32_t data_sz;
};

void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }

class WavHeaderWriter : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(WavHeaderWriter, WritesEveryFieldLittleEndianAtItsOffset) {
    const HeaderCase &c = GetParam();
    // The data size is set between making and encoding, since the encoded bytes must already carry
    // it.
    wav_header header = wav_header_make(c.channels, c.rate, c.bits);
    wav_header_set_data_size(&header, c.data_sz);
    std::vector<uint8_t> out(kWavHeaderBytes);
    wav_header_encode(header, out.data());

    // Bytes per frame: 24 bits and 2 channels give 24 / 8 * 2 = 6.
    const uint32_t block_align = c.bits / 8 * c.channels;
    EXPECT_EQ("RIFF", tag_at(out, 0));
    // The RIFF size leaves out its own tag and size field, so it is 44 - 8 = 36 plus the data:
    // 192036 for 192000 bytes.
    EXPECT_EQ(c.data_sz + 36, le32_at(out, 4));
    EXPECT_EQ("WAVE", tag_at(out, 8));
    EXPECT_EQ("fmt ", tag_at(out, 12));
    EXPECT_EQ(16u, le32_at(out, 16));
    EXPECT_EQ(1u, le16_at(out, 20));
    EXPECT_EQ(c.channels, le16_at(out, 22));
    EXPECT_EQ(c.rate, le32_at(out, 24));
    EXPECT_EQ(block_align * c.rate, le32_at(out, 28));
    EXPECT_EQ(block_align, le16_at(out, 32));
    EXPECT_EQ(c.bits, le16_at(out, 34));
    EXPECT_EQ("data", tag_at(out, 36));
    EXPECT_EQ(c.data_sz, le32_at(out, 40));
}

// The last case is the upper limit: 0xFFFFFFFF - 36 plus 36 just fits the RIFF size field, and one
// byte more would wrap it to 0.
INSTANTIATE_TEST_SUITE_P(
    Formats, WavHeaderWriter,
    ::testing::Values(HeaderCase{"stereo_16bit_48k_one_second", 2, 48000, 16, 4 * 48000},
                      HeaderCase{"mono_16bit_96k", 1, 96000, 16, 2 * 1000},
                      HeaderCase{"three_channel_16bit_48k", 3, 48000, 16, 6 * 4096},
                      HeaderCase{"stereo_32bit_48k", 2, 48000, 32, 8 * 10},
                      HeaderCase{"stereo_24bit_packed", 2, 44100, 24, 6 * 7},
                      HeaderCase{"empty_capture", 2, 48000, 16, 0},
                      HeaderCase{"largest_describable_data", 2, 48000, 16, 0xFFFFFFFFu - 36u}),
    [](const auto &info) { return std::string(info.param.name); });

// A plain TEST can share the suite name, because the parameterized tests are registered as
// "Formats/WavHeaderWriter".
TEST(WavHeaderWriter, HeaderIsReadBackByTheReader) {
    TempDir dir;
    wav_header header = wav_header_make(3, 48000, 16);
    wav_header_set_data_size(&header, 6 * 5);
    std::vector<uint8_t> bytes(kWavHeaderBytes);
    wav_header_encode(header, bytes.data());
    // Appends 30 zero bytes: 5 frames of 3 channels at 2 bytes each.
    bytes.resize(kWavHeaderBytes + 6 * 5);
    const WalkResult r = walk(dir.file("rt.wav"), bytes);
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(3u, r.info.fmt.num_channels);
    EXPECT_EQ(48000u, r.info.fmt.sample_rate);
    EXPECT_EQ(16u, r.info.fmt.bits_per_sample);
    EXPECT_EQ(30u, r.info.data_sz);
    EXPECT_EQ(44, r.position);
}

}  // namespace
