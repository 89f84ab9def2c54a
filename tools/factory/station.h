// The factory station on the simulated card: station.cpp sets the card up
// and runs the plan's rows, checking each row's routes and streams;
// drivers.cpp drives each kind of row and hands what it observed to the
// checks; card_clock.h paces the waits.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "audio_engineer_test.h"
#include "card/signals.h"
#include "factory/card_clock.h"
#include "factory/checks.h"
#include "factory/factory.h"
#include "factory/report.h"
#include "factory/row.h"

class Library;

namespace factory {

using Marks = std::array<size_t, kOutputs>;

class Station {
public:
    Station(const Library &library, const FactoryOptions &options)
        : library_(library), o_(options), clock_(options.speed) {}

    int run();

    // The drivers, one per kind of row (drive.h): each runs the row from
    // its start to its stop and checks what it observed.
    void echo(const Row &row, Outcome *out);
    void mic_level(const Row &row, Outcome *out);
    void tone(const Row &row, Outcome *out);
    void wav_play(const Row &row, Outcome *out);
    void recording(const Row &row, Outcome *out);
    void sweep(const Row &row, Outcome *out);

private:
    bool setup(const std::vector<Row> &plan, std::string *error);
    // One row, from its start to the card idle after its stop.
    Outcome run_row(const Row &row, size_t index);
    // `waits`: the call may wait for the card (CardClock::call_waiting).
    void send(const Row &row, const std::string &value, Outcome *out, bool waits = false);
    // After the start; the outputs are listened to from then on.
    void apply_breaks(const Row &row, Marks *marks, Outcome *out);
    void progress(const std::string &text);

    // Stops the row with its stop value, then checks its routes and streams;
    // returns the card's index of each planned stream found.
    std::vector<size_t> stop(const Row &row, size_t started, Outcome *out);
    // The routes and streams of a row whose start wrote the card's journal
    // up to `started` and whose stop wrote it from `stopping` on.
    std::vector<size_t> check_stopped(const Row &row, size_t started, size_t stopping, Outcome *out);
    // One command line to the library; false, the row failed, if it cannot be called.
    bool call(const std::string &line, long long *result, Outcome *out);
    // call() on the card's clock (CardClock::call_waiting).
    bool call_waiting(const std::string &line, long long *result, Outcome *out);
    // Starts the listening microphone (kListeningMic) recording through
    // wave_capture_start into `name` in the run's folder, its route set
    // first: those writes are not the row's. listen_stop() stops it, sets
    // its route off and returns (and keeps in the file) its first `frames`.
    bool listen_start(const std::string &name, Outcome *out);
    // Whether the run listens to the box: on the card's virtual clock only.
    // Paced, the microphone's and the output's streams start apart in real
    // time, and the microphone, ahead of the output, hears nothing of it.
    bool listens() const { return clock_.virtual_clock(); }
    std::vector<int16_t> listen_stop(const std::string &name, size_t frames, Outcome *out);
    // What the listening microphone `heard` of `played`, against the level
    // the row's outputs make through the box.
    void check_acoustic(const Row &row, const std::vector<int16_t> &heard, const Heard &played, Outcome *out);
    // Writes a route table case's widgets to the card, as the library would.
    void set_widgets(const widget *widgets, uint32_t count);
    // Frames capture 0 has recorded since the row began, waiting (at most
    // `timeout_ms`) until there are `frames`.
    bool wait_captured(uint64_t frames, int timeout_ms);
    // Starts `tone` on playback 0 (the receiver) through wave_playback_start
    // for a seal row, saved beside its recording; false when it did not start.
    bool play_through_seal(const Row &row, const std::vector<int16_t> &tone, Outcome *out);
    std::vector<Setting> expand(const widget *widgets, uint32_t count) const;
    std::vector<card::CtlWrite> writes(size_t from, size_t to) const;
    unsigned count_ops(unsigned device, bool capture) const;
    uint64_t capture_frames() const;
    static Marks mark_outputs();
    static Recordings recorded(const Marks &marks);
    // Listens to the outputs for a while after the stop.
    bool quiet_after_stop(Outcome *out);
    void save_heard(const Row &row, const Recordings &recordings, const Hearing &heard, Outcome *out);
    void save_played(size_t stream, const std::string &name, Outcome *out);
    // What the outputs heard of `played` (the row's stream `stream`; its
    // THD+N limited on a `tone_row`), nothing after the stop, and the
    // stream saved.
    void check_played(const Row &row, const Recordings &recordings, const Heard &played, bool tone_row,
                      size_t stream, Outcome *out);

    const Library &library_;
    FactoryOptions o_;
    CardClock clock_;
    const test_example *table_ = nullptr;
    size_t journal_mark_ = 0;
    size_t stream_mark_ = 0;
    uint64_t broken_frames_ = 0;  // capture 0 frames recorded before a break
    GainValues gains_;            // the gains the row ran with, read before its stop
    FILE *tty_ = nullptr;         // the terminal, when progress can be shown there
    int number_ = 0;
    int total_ = 0;
    std::vector<std::string> files_;
    RunInfo run_;
};

}  // namespace factory
