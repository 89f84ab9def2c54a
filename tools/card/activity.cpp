/*
 * Turns the card's record of control writes and streams into lines of text and WAV files. Each
 * drain() goes on from where the last one stopped, and a stream stays in a map until its record
 * shows it closed or is gone. Closing a stream only queues its file; the caller takes the queue
 * and hands it to write_queued(), which fetches the samples from the card at that point. finish()
 * drains once more, queues the streams still open, writes the queue and then saves what the
 * outputs heard.
 */
#include "card/activity.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "aet/console.h"
#include "kit/wav.h"

namespace {

// tinyalsa's pcm_format numbering (both eras agree on these).
enum : int { kS16Le = 0, kS32Le = 1, kS8 = 2, kS24Le = 3, kS24_3Le = 4 };

std::string seconds_text(uint64_t frames, unsigned rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", rate ? static_cast<double>(frames) / rate : 0.0);
    return text;
}

}  // namespace

std::string format_name(int format) {
    switch (format) {
        case kS16Le: return "S16_LE";
        case kS32Le: return "S32_LE";
        case kS8: return "S8";
        case kS24Le: return "S24_LE";
        case kS24_3Le: return "S24_3LE";
        default: return "format " + std::to_string(format);
    }
}

// This is the size of the container, not the count of useful bits: S24_LE fills 4 bytes, S24_3LE
// packs the same 24 bits into 3.
unsigned sample_bytes(int format) {
    switch (format) {
        case kS16Le: return 2;
        case kS32Le: case kS24Le: return 4;
        case kS8: return 1;
        case kS24_3Le: return 3;
        default: return 0;
    }
}

uint64_t stream_frames(const card::Stream &s) {
    // Two channels of S16_LE make a 4-byte frame, so 4096 bytes are 1024 frames. An unknown format
    // or a stream without configuration gives 0 here and must not reach the division.
    const uint64_t frame = uint64_t{sample_bytes(s.format)} * s.channels;
    if (frame == 0) return 0;
    return (s.capture ? s.bytes_read : s.bytes_written) / frame;
}

std::string describe_stream(const card::Stream &s) {
    const std::string device =
        std::string(s.capture ? "capture" : "playback") + " device " + std::to_string(s.device);
    // An open that failed at the device node got no configuration.
    if (s.channels == 0) return device;
    return device + ", " + std::to_string(s.channels) + " ch, " + std::to_string(s.rate) + " Hz, " +
           format_name(s.format) + ", " + std::to_string(s.period_count) + " x " +
           std::to_string(s.period_size) + " frames";
}

std::string control_value_text(int card_number, const std::string &control, int value) {
    const card::Control *c = card::control(card_number, control);
    // A control the scan did not find, one without items, or a value outside the item list falls
    // through to the plain number.
    if (c && c->enumerated && value >= 0 && static_cast<size_t>(value) < c->items.size())
        return c->items[static_cast<size_t>(value)];
    return std::to_string(value);
}

std::string describe_write(const card::CtlWrite &w) {
    const card::Control *c = card::control(w.card, w.control);
    std::string text = "\"" + w.control + "\"";
    // The index is shown only where it tells values apart: "name"[1] for a control of two values,
    // just the name for one.
    if (c && c->num_values > 1) text += "[" + std::to_string(w.index) + "]";
    // The card keeps no record of a refused value: only that it stayed.
    if (w.result != 0)
        return text + " stays " + control_value_text(w.card, w.control, w.old_value) +
               ": write refused (" + std::to_string(w.result) + ")";
    return text + " " + control_value_text(w.card, w.control, w.old_value) + " -> " +
           control_value_text(w.card, w.control, w.new_value);
}

bool save_stream_wav(size_t i, const card::Stream &s, const std::string &path,
                     std::string *error) {
    // The card returns samples up to its retain limit, so the file can hold fewer frames than the
    // stream's line counts.
    std::vector<uint8_t> data = card::stream_data(i);
    WavFormat format{s.channels, s.rate, 8 * sample_bytes(s.format)};
    if (s.format == kS24Le) {
        // 24 bits in the low bytes of a 4-byte container: WAV wants them at
        // the top of a 32-bit sample.
        for (size_t k = 0; k + 3 < data.size(); k += 4) {
            // Working from the top byte down reads each byte before it is overwritten. The bytes
            // 56 34 12 00 become 00 56 34 12, which turns 0x123456 into 0x12345600.
            data[k + 3] = data[k + 2];
            data[k + 2] = data[k + 1];
            data[k + 1] = data[k];
            data[k] = 0;
        }
    } else if (s.format == kS8) {
        for (uint8_t &b : data) b = static_cast<uint8_t>(b ^ 0x80);  // WAV 8-bit is unsigned
    }
    // Tested before wav_write(), so a format that sample_bytes() does not know leaves no file
    // behind.
    if (format.bits == 0 || format.channels == 0) {
        *error = "unknown sample format";
        return false;
    }
    return wav_write(path, format, data.data(), data.size(), error);
}

// The line names the file before it exists. Without an output directory, or when no bytes moved,
// the line stays as it was and nothing is queued.
void Activity::queue(size_t i, const card::Stream &s, std::string *line) {
    if (out_dir_.empty() || (s.capture ? s.bytes_read : s.bytes_written) == 0) return;
    const std::string path = out_dir_ + "/stream" + std::to_string(i) + "-card" + std::to_string(s.card) + "-device" +
                             std::to_string(s.device) + ".wav";
    *line += ", saved " + console::shown_path(path);
    queued_.push_back({i, path});
}

// The exchange leaves an empty queue behind, so each file is handed out once.
std::vector<Activity::Queued> Activity::take_queued() { return std::exchange(queued_, {}); }

void Activity::write_queued(const std::vector<Queued> &queued, std::vector<std::string> *lines) {
    for (const Queued &q : queued) {
        card::Stream s;
        // This text stands when stream_get() fails, as that call gives no reason; the two steps
        // after it get the string to fill with their own.
        std::string error = "the card no longer holds the stream";
        if (card::stream_get(q.stream, &s) && make_dirs(out_dir_, &error) && save_stream_wav(q.stream, s, q.path, &error)) {
            saved(q.path);
            continue;
        }
        lines->push_back("card" + std::to_string(s.card) + ": stream " + std::to_string(q.stream) + " not saved to " +
                         console::shown_path(q.path) + ": " + error + "\n");
    }
}

void Activity::saved(const std::string &path) {
    ++files_saved_;
    recent_files_.push_back(path);
    // With a limit of 8, the ninth path pushes out the first, while files_saved_ goes on counting.
    if (recent_files_.size() > kRecentFiles) recent_files_.erase(recent_files_.begin());
}

void Activity::drain(std::vector<std::string> *lines) {
    if (!card::simulated()) return;
    card::CtlWrite w;
    // The position moves on only after a successful read, so an entry that cannot be read yet is
    // tried again by the next drain.
    while (journal_next_ < card::journal_size() && card::journal_get(journal_next_, &w)) {
        ++journal_next_;
        lines->push_back("card" + std::to_string(w.card) + ": " + describe_write(w) + "\n");
    }
    // Records older than the first held were dropped by the card.
    const size_t count = card::stream_count();
    // With next_stream_ at 5, the first held record at 8 and a count of 10, only streams 8 and 9
    // are entered.
    for (size_t i = std::max(next_stream_, card::stream_first()); i < count; ++i) unclosed_.emplace(i, Seen{});
    next_stream_ = std::max(next_stream_, count);
    // The loop has no step of its own: erase() already returns the next entry, and a stream still
    // open is passed with ++it.
    for (auto it = unclosed_.begin(); it != unclosed_.end();) {
        const size_t i = it->first;
        Seen &seen = it->second;
        card::Stream s;
        // A dropped record is gone for good.
        if (!card::stream_get(i, &s)) {
            it = unclosed_.erase(it);
            continue;
        }
        const std::string head = "card" + std::to_string(s.card) + ": stream " + std::to_string(i);
        // The flags remember what was printed. A stream that opened, started and closed between
        // two drains still gets its three lines, in that order, in one pass.
        if (!seen.opened) {
            seen.opened = true;
            lines->push_back(head + (s.ready ? " open: " : " open failed: ") + describe_stream(s) +
                             "\n");
        }
        if (s.started && !seen.started) {
            seen.started = true;
            lines->push_back(head + " started\n");
        }
        if (!s.closed) {
            ++it;
            continue;
        }
        std::string line = head + " closed";
        if (s.ready) {
            const uint64_t frames = stream_frames(s);
            line += std::string(": ") + (s.capture ? "recorded " : "played ") + std::to_string(frames) +
                    " frames (" + seconds_text(frames, s.rate) + ")";
            queue(i, s, &line);
        }
        lines->push_back(line + "\n");
        it = unclosed_.erase(it);
    }
}

void Activity::finish(std::vector<std::string> *lines) {
    // Draining first queues the streams that have closed since the last call, so the loop below
    // meets only open ones.
    drain(lines);
    for (const auto &[i, seen] : unclosed_) {
        card::Stream s;
        if (!card::stream_get(i, &s) || !s.ready) continue;
        const uint64_t frames = stream_frames(s);
        std::string line = "card" + std::to_string(s.card) + ": stream " + std::to_string(i) +
                           " still open: " + (s.capture ? "recorded " : "played ") +
                           std::to_string(frames) + " frames (" + seconds_text(frames, s.rate) +
                           ") so far";
        queue(i, s, &line);
        lines->push_back(line + "\n");
    }
    write_queued(take_queued(), lines);
    // What reached each output (a loopback's audio among it), as the card
    // still holds it.
    for (int o = 0; o < card::kOutputCount && !out_dir_.empty(); ++o) {
        const std::vector<int16_t> heard = card::output_data(o, 0);
        // An output that recorded nothing gets no line and no file.
        if (heard.empty()) continue;
        std::string name = card::output_name(o);
        // Only the file name changes: "top speaker" is saved as top_speaker.wav, and the line
        // keeps the space.
        for (char &c : name)
            if (c == ' ') c = '_';
        const std::string path = out_dir_ + "/" + name + ".wav";
        std::string line = "card0: " + card::output_name(o) + " heard " + std::to_string(heard.size()) +
                           " frames (" + seconds_text(heard.size(), card::kOutputRate) + ")";
        std::string error;
        if (make_dirs(out_dir_, &error) &&
            wav_write_s16(path, 1, card::kOutputRate, heard, &error)) {
            line += ", saved " + console::shown_path(path);
            saved(path);
        } else {
            line += ", not saved: " + error;
        }
        lines->push_back(line + "\n");
    }
}
