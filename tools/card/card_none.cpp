// A real card: the front end cannot observe or steer it.
#include <cerrno>

#include "card/card.h"

namespace card {

// Activity::drain() asks this first and returns at once on a real card; the answers below serve
// callers that do not ask.
bool simulated() { return false; }
void reset(double) {}
void use_virtual_clock() {}
// The same answer as a timeout, but given at once, without waiting for timeout_ms.
int wait_settled(unsigned, int) { return -1; }
uint64_t clock() { return 0; }
bool wait_clock(uint64_t, int) { return false; }
// An error rather than a silent success, so that apply_card_faults() stops instead of letting a
// run go on without the fault it asked for.
int set_device_present(unsigned, bool, bool) { return -ENOSYS; }
int remove_control(const std::string &) { return -ENOSYS; }
int refuse_writes(const std::string &) { return -ENOSYS; }
int source_routed(unsigned) { return -ENOSYS; }
int source_silence(unsigned) { return -ENOSYS; }
int source_tone(unsigned, double, double) { return -ENOSYS; }
int source_wav(unsigned, const std::string &, std::string *) { return -ENOSYS; }
std::string mic_name(int) { return ""; }
std::string output_name(int) { return ""; }
bool mic_default_tone(int, double *, double *) { return false; }
int mic_tone(int, double, double) { return -ENOSYS; }
int mic_noise(double) { return -ENOSYS; }
int speaker_response(const std::vector<std::pair<double, double>> &) { return -ENOSYS; }
int load_fixture(const std::string &, std::string *) { return -ENOSYS; }
int apply_defect(const std::string &, std::string *) { return -ENOSYS; }
int set_unit_seed(uint64_t) { return -ENOSYS; }
std::vector<Defect> defects() { return {}; }
size_t output_frames(int) { return 0; }
// Being empty, this makes Activity::finish() skip every output, so no WAV file is written for
// them.
std::vector<int16_t> output_data(int, size_t) { return {}; }
void advance(unsigned) {}
bool control_value(const std::string &, int *) { return false; }
int set_control(const std::string &, const std::string &) { return -ENOSYS; }
size_t journal_size() { return 0; }
bool journal_get(size_t, CtlWrite *) { return false; }
size_t stream_count() { return 0; }
size_t stream_first() { return 0; }
unsigned long long transfers(unsigned, bool) { return 0; }
// The caller's record is left untouched.
bool stream_get(size_t, Stream *) { return false; }
std::vector<uint8_t> stream_data(size_t) { return {}; }
unsigned open_pcms() { return 0; }
// These waits fail immediately, since no event can be observed.
bool wait_writes(unsigned, unsigned, int) { return false; }
bool wait_reads(unsigned, unsigned, int) { return false; }
bool wait_streams(size_t, int) { return false; }
bool wait_closed(size_t, int) { return false; }
bool wait_idle(int) { return false; }
std::string card_name() { return ""; }
void scan_controls() {}
// With no control to look up, control_value_text() prints the bare number and describe_write()
// leaves out the index.
const Control *control(int, const std::string &) { return nullptr; }
const Control *control_at(int, unsigned) { return nullptr; }

}  // namespace card
