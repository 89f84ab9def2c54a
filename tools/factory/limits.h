// The factory run's limits, read from a JSON file with comments (limits.json
// beside this header holds the project's defaults, built into aet).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace factory {

// A limit over frequency: (Hz, dB) points at rising frequencies, straight
// between them over log frequency, the end points' values beyond them.
struct Curve {
    std::vector<std::pair<double, double>> points;
    double at(double hz) const;
};

struct Limits {
    double frequency_tolerance = 0;  // a fraction of the expected frequency
    double level_tolerance_db = 0;
    double silence_dbfs = 0;  // a peak below this is silence
    double thd_n_max_db = 0;
    double snr_min_db = 0;
    double crosstalk_max_db = 0;
    double balance_max_db = 0;
    double phase_max_deg = 0;
    double latency_max_ms = 0;
    // The sweep's response, in dB against the level the acoustic path
    // makes: within the lower and the upper curve. A file's tolerance_db
    // sets both flat at -/+ it.
    Curve response_lower, response_upper;
    double response_tolerance_db = 0;
    double response_low_hz = 0;
    double response_high_hz = 0;
    // What a microphone's signal is held to, referred to the microphone
    // (the capture gains taken off).
    double mic_level_tolerance_db = 0;
    double mic_noise_max_dbfs = 0;
    double mic_thd_max_db = 0;
    double mic_dc_max = 0;  // full scale
    double mic_clipped_max = 0;
    double mic_gaps_max = 0;
    // The seal rows: the receiver's ultrasound at each microphone.
    double seal_path_db = 0;
    double seal_tolerance_db = 0;
    // The output rows heard at the fixture's microphone: the box's path
    // gains from full drive, and how far the level heard may be from the
    // level they make.
    double acoustic_speaker_db = 0;
    double acoustic_receiver_db = 0;
    double acoustic_tolerance_db = 0;
    // The sweep, per speaker: its marker's correlation, latency, THD and
    // rub and buzz (harmonics 10 and up) on the steps below rub_buzz_below_hz.
    double sweep_correlation_min = 0;
    double sweep_latency_max_ms = 0;
    double sweep_thd_max_db = 0;
    double rub_buzz_max_db = 0;
    double rub_buzz_below_hz = 0;
};

// The project's defaults (limits.json).
const Limits &default_limits();
// The defaults, then what the JSON text `text` sets; false with `error`
// set ("limits.json: ...") for TOML (the form limits files had), a syntax
// error, an unknown object or key, a value that is not a number or is out
// of its range.
bool parse_limits(const std::string &text, const std::string &name, Limits *out, std::string *error);
// parse_limits() of the file at `path`.
bool read_limits(const std::string &path, Limits *out, std::string *error);

// The limits the checks use: the defaults until a run sets others.
const Limits &limits();
void use_limits(const Limits &limits);

}  // namespace factory
