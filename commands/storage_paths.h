// The fixed files of the tests, under the build's storage root ("/sdcard"
// on the handset).
#pragma once

inline constexpr char kSpkWavPath[] = AET_STORAGE_ROOT "/spk.wav";
inline constexpr char kUltrasoundRecordPath[] =
    AET_STORAGE_ROOT "/mmiultrasoundrecord.wav";
inline constexpr char kMicSealRecordPath[] =
    AET_STORAGE_ROOT "/qelo_log/MMI_test/micsealtest.wav";
