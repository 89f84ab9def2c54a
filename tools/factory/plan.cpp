// The factory run's rows. Each says what its test sends, which streams it
// should open and what every output and capture channel should carry; every
// output a row leaves out should hear nothing.
#include <initializer_list>
#include <utility>

#include "audio_engineer_test.h"
#include "factory/checks.h"
#include "factory/factory.h"
#include "factory/row.h"

namespace factory {
namespace {

using card::kBottomSpeaker, card::kHeadphoneLeft, card::kHeadphoneRight, card::kReceiver,
    card::kTopSpeaker;
using card::kDmic1, card::kDmic2, card::kDmic3, card::kHeadsetMic;

using Outputs = std::initializer_list<std::pair<card::Output, Want>>;

// The loopback's hostless streams: capture 31 into a playback device.
constexpr ExpectedStream kLoopCapture{31, true, 1, 48000, 1024, 2};
constexpr ExpectedStream loop_playback(unsigned device) { return {device, false, 1, 48000, 1024, 2}; }
constexpr ExpectedStream kLevelCapture{0, true, 2, 44100, 1024, 4};
constexpr ExpectedStream kTonePlayback{0, false, 1, 48000, 1024, 4};
constexpr ExpectedStream kSpkPlayback{0, false, kSpkChannels, kSpkRate, 2048, 2};
constexpr ExpectedStream recording_capture(unsigned channels, unsigned rate) {
    return {0, true, channels, rate, 1024, 4};
}

std::array<Want, kOutputs> hearing(Outputs heard) {
    std::array<Want, kOutputs> outputs{};
    for (const auto &h : heard) outputs[h.first] = h.second;
    return outputs;
}

// echoTest VALUE, the loopback into playback device `playback`.
Row echo(const std::string &value, unsigned playback, Outputs heard) {
    return {"echo " + value, Kind::echo, "echoTest", {value, "false"}, value, AET_FEATURE_ECHO,
            {kLoopCapture, loop_playback(playback)}, hearing(heard), {}, "", ""};
}

// micTest VALUE, whose capture should hold `mic` through decimator 0.
Row mic_level(const std::string &value, int mic) {
    return {"mic level " + value, Kind::mic_level, "micTest", {value, "false"}, value,
            AET_FEATURE_SINGLE_MIC, {kLevelCapture}, {}, {mic_via(mic, 0)}, "", ""};
}

// FUNCTION VALUE playing the worker's tone; saved as VALUE.wav.
Row tone(const std::string &test, const char *function, const std::string &value, uint32_t feature,
         Outputs heard) {
    return {test, Kind::tone, function, {value, "false"}, value, feature, {kTonePlayback},
            hearing(heard), {}, "", value};
}

// micTest START ... STOP, the library writing `file`; saved as SAVED.wav.
Row recording(const std::string &test, const std::string &start, const std::string &stop,
              const std::string &route, uint32_t feature, unsigned rate, std::vector<Want> channels,
              const std::string &file, const std::string &saved) {
    const auto count = static_cast<unsigned>(channels.size());
    return {test, Kind::recording, "micTest", {start, stop}, route, feature,
            {recording_capture(count, rate)}, {}, std::move(channels), file, saved};
}

const char kSealFile[] = "qelo_log/MMI_test/micsealtest.wav";

}  // namespace

const std::vector<Row> &plan() {
    static const std::vector<Row> rows = {
        // Echo on each microphone, and the headset microphone on the
        // headphones. All of them reach the card through decimator 0.
        echo("main", 40, {{kTopSpeaker, mic_via(kDmic1, 0)}}),
        echo("sec", 40, {{kBottomSpeaker, mic_via(kDmic2, 0)}}),
        echo("nsmic", 40, {{kBottomSpeaker, mic_via(kDmic3, 0)}}),
        echo("hsmic", 40, {{kTopSpeaker, mic_via(kHeadsetMic, 0)}}),
        echo("hsmic_spk", 40, {}),
        echo("main_spk", 40, {}),
        echo("hs_hp", 30,
             {{kHeadphoneLeft, mic_via(kHeadsetMic, 0)}, {kHeadphoneRight, mic_via(kHeadsetMic, 0)}}),
        // Single microphone levels: each case captures its own microphone.
        mic_level("main", kDmic1),
        mic_level("sec", kDmic2),
        mic_level("nsmic", kDmic3),
        // The receiver cases switch no route, which leaves playback device 0
        // on the receiver; the speaker case drives both amplifiers. Each is
        // also heard through the box by the listening microphone.
        tone("receiver handset", "receiverTest", "receiver_test_handset", AET_FEATURE_RECEIVER,
             {{kReceiver, kPlayed}}),
        tone("receiver headset", "receiverTest", "receiver_test_headset", AET_FEATURE_RECEIVER,
             {{kReceiver, kPlayed}}),
        tone("speaker", "speakerTest", "speaker_test", AET_FEATURE_SPEAKER,
             {{kTopSpeaker, kPlayed}, {kBottomSpeaker, kPlayed}}),
        {"ultrasound receiver", Kind::wav_play, "receiverTest",
         {"ultraReceiverplaybackTest=true", "ultraReceiverplaybackTest=false"}, "ultra_receiver",
         AET_FEATURE_ULTRA_RECEIVER, {kSpkPlayback}, hearing({{kReceiver, kPlayed}}), {}, "",
         "ultra_receiver"},
        // Recordings, channel by channel (the ultrasound case routes nothing:
        // silence).
        recording("ultrasound mic", "ultraMicRecordTest=true", "ultraMicRecordTest=false", "ultra_mic",
                  AET_FEATURE_ULTRA_MIC, 96000, {Want{}}, "mmiultrasoundrecord.wav", "ultra_mic"),
        recording("mic seal dual", "MicSealTest=DualMic", "MicSealTest=false", "dual_mic",
                  AET_FEATURE_MIC_SEAL, 48000, {mic_via(kDmic1, 1), mic_via(kDmic3, 2)}, kSealFile,
                  "micsealtest_dual_mic"),
        recording("mic seal three", "MicSealTest=ThreeMic", "MicSealTest=false", "three_mic",
                  AET_FEATURE_MIC_SEAL, 48000,
                  {mic_via(kDmic1, 1), mic_via(kDmic2, 2), mic_via(kDmic3, 3)}, kSealFile,
                  "micsealtest_three_mic"),
        // The speakers' frequency response through the box, played through
        // the WAV service on the speaker case's route, each speaker in turn,
        // and heard by the listening microphone.
        {"speaker response", Kind::sweep, "wave_playback_start", {"", ""}, "speaker_test", AET_FEATURE_SPEAKER,
         {{0, false, kSweepChannels, kSweepRate, 1024, 4}, kListenCapture},
         hearing({{kTopSpeaker, kPlayed}, {kBottomSpeaker, kPlayed}}), {}, "", "speaker_response"},
    };
    return rows;
}

}  // namespace factory
