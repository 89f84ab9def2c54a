// The card's activity as lines a person reads: each control written (old
// and new value, item names for enumerations), each stream opened with its
// configuration, started and closed with what it played or recorded. What
// a stream played or recorded is saved as a WAV file once it has closed:
// drain() only queues the file, write_queued() writes it, so that a drain
// from inside a log line writes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "card/card.h"

class Activity {
public:
    // Where playback streams are saved; empty: not saved.
    void set_out_dir(const std::string &dir) { out_dir_ = dir; }
    // Lines for what the card did since the last call, in order. A closed
    // stream's line names the file it is saved to; the file is queued.
    void drain(std::vector<std::string> *lines);
    // A stream's file drain() queued.
    struct Queued {
        size_t stream;
        std::string path;
    };
    // The queue, emptied. Called under the same lock as drain().
    std::vector<Queued> take_queued();
    // Writes the files taken from the queue, from one thread at a time and
    // without drain()'s lock; a line for each that could not be written.
    void write_queued(const std::vector<Queued> &queued, std::vector<std::string> *lines);
    // At the end, with no other caller left: what the streams still open
    // played so far and what each output heard are saved, with every file
    // still queued.
    void finish(std::vector<std::string> *lines);
    // What a session of any length keeps of the files it saved: their
    // count, and the paths of the last kRecentFiles, oldest first.
    static constexpr size_t kRecentFiles = 8;
    size_t files_saved() const { return files_saved_; }
    const std::vector<std::string> &files() const { return recent_files_; }

private:
    struct Seen {
        bool opened = false;
        bool started = false;
    };
    void queue(size_t i, const card::Stream &s, std::string *line);
    void saved(const std::string &path);

    size_t journal_next_ = 0;
    // Streams from next_stream_ on are yet to be looked at; of those below,
    // only the ones not yet shown closed are kept, so what is kept is at
    // most the streams open at once.
    size_t next_stream_ = 0;
    std::map<size_t, Seen> unclosed_;
    std::string out_dir_;
    std::vector<Queued> queued_;
    size_t files_saved_ = 0;
    std::vector<std::string> recent_files_;
};

// "S16_LE", ...
std::string format_name(int format);
// Bytes of one sample of `format`; 0 when unknown.
unsigned sample_bytes(int format);
// Frames the stream played (playback) or recorded (capture).
uint64_t stream_frames(const card::Stream &s);
// "capture device 31, 1 ch, 48000 Hz, S16_LE, 2 x 1024 frames"
std::string describe_stream(const card::Stream &s);
// A stored control value as its item name (enumerations) or its number.
std::string control_value_text(int card, const std::string &control, int value);
// One control write as "\"TX DMIC MUX0\" ZERO -> DMIC1", or "... stays ZERO:
// write refused (-1)".
std::string describe_write(const card::CtlWrite &w);
// Saves what playback stream `i` played as a WAV file (16, 24 or 32-bit
// PCM as the stream's format has it).
bool save_stream_wav(size_t i, const card::Stream &s, const std::string &path,
                     std::string *error);
