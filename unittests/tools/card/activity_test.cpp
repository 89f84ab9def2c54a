// The card's activity as the front end shows it. tinyalsa calls made here
// stand in for the library's.
#include "card/activity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "simcard.h"
#include "support/files.h"
#include "common/pcm_config.h"
#include "support/wav_files.h"

namespace {

// Drives the simulated card with tinyalsa calls in the test's own process and checks the lines and
// WAV files that Activity makes of them. Control writes and stream events come out as lines at the
// next drain(), which also queues the files of closed streams. take_queued() hands that queue over
// and write_queued() writes it, while finish() deals with streams still open and with what each
// output heard. Streams are numbered from 0 in the order they were opened, and the number is part
// of the file name. Saved files have a 44-byte header, so the sizes checked are 44 plus the sample
// bytes.
class CardActivity : public ::testing::Test {
protected:
    // The reset comes before the scan so that the scan meets the default card, and so that each
    // test's stream numbers begin at 0.
    void SetUp() override {
        simcard_reset();
        card::scan_controls();
        activity_.set_out_dir(dir_.path());
    }
    // Each test has to close the streams and mixers it opened, including a stream whose open
    // failed. A handle left over is reported by the test that left it.
    void TearDown() override {
        EXPECT_EQ(0u, simcard_open_pcms());
        EXPECT_EQ(0u, simcard_open_mixers());
    }
    // Playback device 0 plays `frames` frames and closes.
    void play_and_close(size_t frames) {
        // One channel of 16-bit samples, so a frame is 2 bytes and 1024 frames make 2048 bytes.
        pcm_config c = make_pcm_config(1, 48000, 1024, 4);
        pcm *p = pcm_open(0, 0, PCM_OUT, &c);
        ASSERT_TRUE(pcm_is_ready(p));
        const std::vector<int16_t> samples(frames, 1234);
        EXPECT_EQ(0, pcm_write(p, samples.data(), static_cast<unsigned>(samples.size() * 2)));
        pcm_close(p);
    }
    // As the session does after a call: the lines, then the files they name.
    std::vector<std::string> drain() {
        std::vector<std::string> lines;
        activity_.drain(&lines);
        // Must follow the drain, which fills the queue. Lines about files that could not be
        // written are added after the drained ones.
        activity_.write_queued(activity_.take_queued(), &lines);
        return lines;
    }
    // Declared first: the folder outlives the activity that saves into it.
    TempDir dir_;
    Activity activity_;
};

TEST_F(CardActivity, ShowsEachControlWriteWithItemNames) {
    int volume = 0;
    // Reads the second channel's default before it is changed, as the expected line shows the old
    // value too.
    ASSERT_EQ(0, simcard_ctl_value(0, "TX_DEC0 Volume", 1, &volume));
    mixer *m = mixer_open(0);
    ASSERT_NE(nullptr, m);
    ASSERT_EQ(0, mixer_ctl_set_enum_by_string(mixer_get_ctl_by_name(m, "TX DMIC MUX0"), "DMIC1"));
    // Index 1 is the second channel. The line for this two-channel gain names the index, while the
    // two other controls are shown without one.
    ASSERT_EQ(0, mixer_ctl_set_value(mixer_get_ctl_by_name(m, "TX_DEC0 Volume"), 1, 62));
    // The card refuses 99, and the code the write returned is kept because the line prints it.
    const int refused = mixer_ctl_set_value(mixer_get_ctl_by_name(m, "TFA_CHIP_SELECTOR"), 0, 99);
    ASSERT_NE(0, refused);
    mixer_close(m);
    EXPECT_EQ((std::vector<std::string>{
                  "card0: \"TX DMIC MUX0\" ZERO -> DMIC1\n",
                  "card0: \"TX_DEC0 Volume\"[1] " + std::to_string(volume) + " -> 62\n",
                  "card0: \"TFA_CHIP_SELECTOR\" stays 0: write refused (" + std::to_string(refused) + ")\n"}),
              drain());
    EXPECT_TRUE(drain().empty()) << "each write is shown once";
}

TEST_F(CardActivity, FollowsAStreamAndSavesWhatItPlayed) {
    pcm_config c = make_pcm_config(1, 48000, 1024, 4);
    pcm *p = pcm_open(0, 0, PCM_OUT, &c);
    ASSERT_TRUE(pcm_is_ready(p));
    // Draining after each step ties each line to the call that caused it: opening does not yet
    // start the stream, the first write does.
    EXPECT_EQ((std::vector<std::string>{
                  "card0: stream 0 open: playback device 0, 1 ch, 48000 Hz, S16_LE, 4 x 1024 frames\n"}),
              drain());
    std::vector<int16_t> ramp(4096);
    // Runs from -9000 to 4095 * 7 - 9000 = 19665, which fits in 16 bits. No two samples are equal,
    // so a lost, repeated or shifted one shows up in the comparison below.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i * 7 - 9000);
    ASSERT_EQ(0, pcm_write(p, ramp.data(), static_cast<unsigned>(ramp.size() * 2)));
    EXPECT_EQ((std::vector<std::string>{"card0: stream 0 started\n"}), drain());
    pcm_close(p);
    const std::string wav = dir_.file("stream0-card0-device0.wav");
    // 4096 frames at 48000 Hz: 0.0853 s.
    EXPECT_EQ((std::vector<std::string>{"card0: stream 0 closed: played 4096 frames (0.085 s), saved " +
                                        wav + "\n"}),
              drain());
    ASSERT_EQ((std::vector<std::string>{wav}), activity_.files());

    const std::vector<uint8_t> b = read_file(wav);
    // 4096 mono frames of 2 bytes are 8192 bytes of samples after the header.
    ASSERT_EQ(44u + 8192, b.size());
    // The RIFF size leaves out the first 8 bytes of the file: 44 + 8192 - 8 = 8192 + 36. The
    // fields checked after it are the channels at 22, the rate at 24, the bits per sample at 34
    // and the data size at 40.
    EXPECT_EQ(8192u + 36, le32_at(b, 4));
    EXPECT_EQ(1, le16_at(b, 22));
    EXPECT_EQ(48000u, le32_at(b, 24));
    EXPECT_EQ(16, le16_at(b, 34));
    EXPECT_EQ(8192u, le32_at(b, 40));
    for (size_t i = 0; i < ramp.size(); ++i)
        ASSERT_EQ(ramp[i], static_cast<int16_t>(le16_at(b, 44 + 2 * i))) << "sample " << i;
}

// A drain runs inside the library's log calls: it names the file a closed
// stream goes to and writes nothing; the file comes with write_queued().
TEST_F(CardActivity, ADrainQueuesTheFileAndWritesNothing) {
    play_and_close(1024);
    const std::string wav = dir_.file("stream0-card0-device0.wav");
    std::vector<std::string> lines;
    activity_.drain(&lines);
    // Opened, started and closed, all from a single drain, since nothing was drained while the
    // stream was in use.
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("card0: stream 0 closed: played 1024 frames (0.021 s), saved " + wav + "\n", lines[2]);
    struct stat st;
    // The closed line already says saved and names the path, but the file must not exist yet.
    EXPECT_NE(0, ::stat(wav.c_str(), &st)) << "written from inside a drain";
    EXPECT_TRUE(activity_.files().empty());

    // Taking the queue empties it, so the caller now holds the one record of the file still to be
    // written.
    const std::vector<Activity::Queued> queued = activity_.take_queued();
    ASSERT_EQ(1u, queued.size());
    EXPECT_TRUE(activity_.take_queued().empty()) << "taken once";
    lines.clear();
    activity_.write_queued(queued, &lines);
    // A file written without trouble adds no line, because the closed line has already named it.
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(44u + 2048, read_file(wav).size());
    EXPECT_EQ(std::vector<std::string>{wav}, activity_.files());
}

// A file that cannot be written says so on a line of its own.
TEST_F(CardActivity, AFileThatCannotBeWrittenGetsALine) {
    // A plain file stands where the folder should be, so saving fails whatever rights the user
    // running the test has.
    const std::string blocked = dir_.file("blocked");
    ASSERT_TRUE(write_file(blocked, std::vector<uint8_t>{1}));
    activity_.set_out_dir(blocked);
    play_and_close(1024);
    const std::vector<std::string> lines = drain();
    // Three lines come from the drain and the fourth from the write that failed. The path is then
    // left out of files().
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("card0: stream 0 not saved to " + blocked + "/stream0-card0-device0.wav: " + blocked +
                  " is not a folder\n",
              lines[3]);
    EXPECT_TRUE(activity_.files().empty());
}

TEST_F(CardActivity, ReportsAStreamThatCouldNotOpen) {
    ASSERT_EQ(0, simcard_set_pcm_present(0, 40, 0, 0));
    pcm_config c = make_pcm_config(1, 48000, 1024, 2);
    // tinyalsa returns a handle even when the open fails, so success is judged by pcm_is_ready()
    // and the handle still has to be closed. Its closed line gives no frame count and names no
    // file.
    pcm *p = pcm_open(0, 40, PCM_OUT, &c);
    ASSERT_FALSE(pcm_is_ready(p));
    pcm_close(p);
    EXPECT_EQ((std::vector<std::string>{
                  "card0: stream 0 open failed: playback device 40\n",
                  "card0: stream 0 closed\n"}),
              drain());
    EXPECT_TRUE(activity_.files().empty());
}

// What a capture stream delivered is saved as a playback stream's is.
TEST_F(CardActivity, CaptureStreamsShowWhatTheyRecordedAndAreSaved) {
    ASSERT_EQ(0, simcard_source_tone(0, 0, 1000, 0.5));
    pcm_config c = make_pcm_config(2, 44100, 1024, 4);
    pcm *p = pcm_open(0, 0, PCM_IN, &c);
    ASSERT_TRUE(pcm_is_ready(p));
    // 4096 frames of two channels are 8192 samples, or 16384 bytes. At 44100 Hz that is 4096 /
    // 44100 = 0.0929 s, shown as 0.093.
    std::vector<int16_t> buffer(2 * 4096);
    ASSERT_EQ(0, pcm_read(p, buffer.data(), static_cast<unsigned>(buffer.size() * 2)));
    pcm_close(p);
    const std::string wav = dir_.file("stream0-card0-device0.wav");
    EXPECT_EQ((std::vector<std::string>{
                  "card0: stream 0 open: capture device 0, 2 ch, 44100 Hz, S16_LE, 4 x 1024 frames\n",
                  "card0: stream 0 started\n",
                  "card0: stream 0 closed: recorded 4096 frames (0.093 s), saved " + wav + "\n"}),
              drain());
    EXPECT_EQ(std::vector<std::string>{wav}, activity_.files());
    const std::vector<uint8_t> file = read_file(wav);
    ASSERT_EQ(44u + buffer.size() * 2, file.size());
    // Compares the file with the very buffer pcm_read() filled, so the test need not know what the
    // source sounds like.
    EXPECT_EQ(0, std::memcmp(file.data() + 44, buffer.data(), buffer.size() * 2)) << "the samples delivered";
}

TEST_F(CardActivity, SavesWhatAStreamStillOpenPlayedSoFar) {
    pcm_config c = make_pcm_config(1, 48000, 1024, 4);
    pcm *p = pcm_open(0, 0, PCM_OUT, &c);
    std::vector<int16_t> tone(1024, 1000);
    ASSERT_EQ(0, pcm_write(p, tone.data(), 2048));
    std::vector<std::string> lines;
    // Called while the stream is still open, which is what makes its line say "still open" and "so
    // far". The samples played up to here are saved without waiting for a close.
    activity_.finish(&lines);
    const std::string wav = dir_.file("stream0-card0-device0.wav");
    // Then what the receiver heard of it.
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("card0: stream 0 still open: played 1024 frames (0.021 s) so far, saved " + wav + "\n",
              lines[2]);
    EXPECT_EQ(44u + 2048, read_file(wav).size());
    // Closed only now, for the check in TearDown().
    pcm_close(p);
}

TEST_F(CardActivity, Saves24BitSamplesAtTheTopOfTheirContainer) {
    pcm_config c = make_pcm_config(1, 48000, 1024, 4, PCM_FORMAT_S24_LE);
    pcm *p = pcm_open(0, 0, PCM_OUT, &c);
    ASSERT_TRUE(pcm_is_ready(p));
    // Each value is moved up by 8 bits to fill its 32-bit container: 0x00123456 becomes
    // 0x12345600, and -2 becomes -2 * 256 = -512. The header therefore gives 32 bits per sample,
    // not 24.
    const int32_t samples[2] = {0x00123456, -2};  // 24-bit values in 4-byte containers
    ASSERT_EQ(0, pcm_write(p, samples, sizeof samples));
    pcm_close(p);
    drain();
    const std::vector<uint8_t> b = read_file(dir_.file("stream0-card0-device0.wav"));
    ASSERT_EQ(44u + 8, b.size());
    EXPECT_EQ(32, le16_at(b, 34));
    EXPECT_EQ(0x12345600u, le32_at(b, 44));
    EXPECT_EQ(static_cast<uint32_t>(-2 * 256), le32_at(b, 48));
}

// A session of any length keeps a count of the files it saved and the
// paths of the last few, and follows a stream that stays open while
// thousands of others (more than the card holds records of) open and close.
TEST_F(CardActivity, KeepsACountAndTheLastPathsOfTheFilesItSaved) {
    pcm_config c = make_pcm_config(1, 48000, 1024, 4);
    // Opened first, so it is stream 0 and the streams of the loop are numbered 1 to 3000, the same
    // as i.
    pcm *held = pcm_open(0, 40, PCM_OUT, &c);
    ASSERT_TRUE(pcm_is_ready(held));
    const int16_t frame[1] = {100};
    constexpr size_t kStreams = 3000;
    for (size_t i = 1; i <= kStreams; ++i) {
        pcm *p = pcm_open(0, 0, PCM_OUT, &c);
        ASSERT_EQ(0, pcm_write(p, frame, sizeof frame));
        pcm_close(p);
        // Files are written in batches of 100 as the loop goes. 3000 is a multiple of 100, so the
        // last batch is out before the held stream closes and the final drain shows that stream
        // alone.
        if (i % 100 == 0) drain();
    }
    pcm_close(held);
    // A stream that played nothing gets no file, so the count of saved files is exactly the 3000
    // of the loop.
    EXPECT_EQ((std::vector<std::string>{"card0: stream 0 closed: played 0 frames (0.000 s)\n"}), drain());
    EXPECT_EQ(kStreams, activity_.files_saved());
    std::vector<std::string> last;
    // The kept paths are expected oldest first and end with stream 3000.
    for (size_t i = kStreams - Activity::kRecentFiles + 1; i <= kStreams; ++i)
        last.push_back(dir_.file("stream" + std::to_string(i) + "-card0-device0.wav"));
    EXPECT_EQ(last, activity_.files());
}

// At the end, what reached each output is saved: playback device 0 without
// any route reaches the receiver alone.
TEST_F(CardActivity, SavesWhatEachOutputHeardAtTheEnd) {
    simcard_set_instant();
    pcm_config c = make_pcm_config(1, 48000, 256, 2);
    std::vector<int16_t> ramp(512);
    // Rises from 0 to 5110 without repeating a value, so the byte comparison below also shows that
    // the samples reached the receiver in order and unscaled.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i * 10);
    pcm *p = pcm_open(0, 0, PCM_OUT, &c);
    ASSERT_EQ(0, pcm_write(p, ramp.data(), static_cast<unsigned>(ramp.size() * 2)));
    pcm_close(p);
    std::vector<std::string> lines;
    activity_.finish(&lines);
    const std::string wav = dir_.file("receiver.wav");
    ASSERT_FALSE(lines.empty());
    // What an output heard is reported after the lines of the streams, hence the last line. 512
    // frames at 48000 Hz are 0.0107 s, shown as 0.011.
    EXPECT_EQ("card0: receiver heard 512 frames (0.011 s), saved " + wav + "\n", lines.back());
    const std::vector<uint8_t> file = read_file(wav);
    ASSERT_EQ(44u + ramp.size() * 2, file.size());
    EXPECT_EQ(0, std::memcmp(file.data() + 44, ramp.data(), ramp.size() * 2));
    for (const char *other : {"top_speaker.wav", "bottom_speaker.wav", "headphone_left.wav", "headphone_right.wav"})
        EXPECT_TRUE(read_file(dir_.file(other)).empty()) << other << " heard nothing";
}

}  // namespace
