// Interval arithmetic and the dependency rules of hardware parameters.
//
// An interval is [min, max] with either end open (a real-valued bound lies
// just inside it) and an integer flag. A rule computes a parameter from
// two others (product, quotient, or either scaled by a constant) and narrows
// the parameter to the result; open ends carry the remainders of divisions,
// so that 1024 frames at 48 kHz and 21333 microseconds (really 21333.3)
// stay consistent.
#include "model/refine.h"

#include <algorithm>
#include <cerrno>
#include <climits>

namespace simcard {
namespace {

// Parameter numbers count masks and intervals together, while p.intervals starts at 0; this is the
// offset between them.
constexpr int kFirst = SNDRV_PCM_HW_PARAM_FIRST_INTERVAL;

// Takes 64-bit bounds and clamps them to what an interval can hold. A maximum beyond UINT_MAX
// becomes a closed UINT_MAX, since an open end there would wrongly exclude UINT_MAX itself.
snd_interval make(uint64_t min, bool openmin, uint64_t max, bool openmax) {
    snd_interval i{};
    i.min = static_cast<unsigned>(std::min<uint64_t>(min, UINT_MAX));
    i.max = static_cast<unsigned>(std::min<uint64_t>(max, UINT_MAX));
    i.openmin = openmin;
    i.openmax = openmax && max <= UINT_MAX;
    return i;
}

bool is_empty(const snd_interval &i) {
    // Equal bounds with an open end hold nothing. (5, 6) is not empty here, as it holds fractions;
    // narrow() finds it empty once the interval must be an integer.
    return i.empty || i.min > i.max || (i.min == i.max && (i.openmin || i.openmax));
}

// Narrows `i` to `v`: whether `i` changed, -EINVAL when it became empty.
int narrow(snd_interval &i, const snd_interval &v) {
    if (is_empty(i)) return -EINVAL;
    const snd_interval before = i;
    // At equal bounds the open end is the tighter one, so it wins even though the number stays the
    // same.
    if (i.min < v.min || (i.min == v.min && !i.openmin && v.openmin)) {
        i.min = v.min;
        i.openmin = v.openmin;
    }
    if (i.max > v.max || (i.max == v.max && !i.openmax && v.openmax)) {
        i.max = v.max;
        i.openmax = v.openmax;
    }
    if (!i.integer && v.integer) i.integer = 1;
    // A whole number cannot lie just inside a bound, so open ends move to the next integer: (1023,
    // 1025) becomes [1024, 1024], and (4, 5) becomes [5, 4], which is empty.
    if (i.integer) {
        if (i.openmin) {
            ++i.min;
            i.openmin = 0;
        }
        if (i.openmax) {
            --i.max;
            i.openmax = 0;
        }
    } else if (!i.openmin && !i.openmax && i.min == i.max) {
        i.integer = 1;
    }
    if (is_empty(i)) {
        i.empty = 1;
        return -EINVAL;
    }
    // The flags count as changes too: an end that only turned open can still tighten another
    // parameter through the rules.
    return before.min != i.min || before.max != i.max || before.openmin != i.openmin ||
           before.openmax != i.openmax || before.integer != i.integer;
}

// a * b
snd_interval mul(const snd_interval &a, const snd_interval &b) {
    // The operands are unsigned, so the smallest product comes from the two minima and the largest
    // from the two maxima. Widening before the multiplication keeps the product from wrapping at
    // 32 bits.
    snd_interval r = make(uint64_t{a.min} * b.min, a.openmin || b.openmin,
                          uint64_t{a.max} * b.max, a.openmax || b.openmax);
    r.integer = a.integer && b.integer;
    return r;
}

// a / b
snd_interval div(const snd_interval &a, const snd_interval &b) {
    // The smallest quotient is a.min / b.max and the largest a.max / b.min. A zero divisor leaves
    // its end unlimited: 0 below, UINT_MAX above.
    uint64_t min = 0, max = UINT_MAX;
    bool openmin = false, openmax = false;
    if (b.max) {
        min = a.min / b.max;
        openmin = a.min % b.max || a.openmin || b.openmax;
    }
    if (b.min) {
        max = a.max / b.min;
        // A remainder puts the true bound between two integers, so the maximum is rounded up and
        // left open. A buffer of 4097 over periods of 1024 gives (4, 5), which a whole number of
        // periods then refuses.
        if (a.max % b.min) {
            ++max;
            openmax = true;
        } else {
            openmax = a.openmax || b.openmin;
        }
    }
    return make(min, openmin, max, openmax);
}

// a * b / k
snd_interval muldivk(const snd_interval &a, const snd_interval &b, unsigned k) {
    // Takes times back to frames: a period time of (21333, 21334) at 48000 gives 1023.984 to
    // 1024.032, so (1023, 1025), and the integer period size settles on 1024. The product of two
    // 32-bit bounds fits in 64 bits.
    const uint64_t lo = uint64_t{a.min} * b.min, hi = uint64_t{a.max} * b.max;
    uint64_t max = hi / k;
    bool openmax = a.openmax || b.openmax;
    if (hi % k) {
        ++max;
        openmax = true;
    }
    return make(lo / k, lo % k || a.openmin || b.openmin, max, openmax);
}

// a * k / b
snd_interval mulkdiv(const snd_interval &a, unsigned k, const snd_interval &b) {
    // Works as div() does, with a scaled by k first: 1024 frames * 1000000 / 48000 is 21333.3,
    // which becomes (21333, 21334).
    uint64_t min = 0, max = UINT_MAX;
    bool openmin = false, openmax = false;
    if (b.max) {
        const uint64_t n = uint64_t{a.min} * k;
        min = n / b.max;
        openmin = n % b.max || a.openmin || b.openmax;
    }
    if (b.min) {
        const uint64_t n = uint64_t{a.max} * k;
        max = n / b.min;
        if (n % b.min) {
            ++max;
            openmax = true;
        } else {
            openmax = a.openmax || b.openmin;
        }
    }
    return make(min, openmin, max, openmax);
}

// The operation that joins a rule's two sources; k is used by muldivk and mulkdiv alone.
enum class Op { mul, div, muldivk, mulkdiv };

// One dependency: `target` is narrowed to `a` op `b`. All three are interval parameters, never
// masks.
struct Rule {
    int target;
    Op op;
    int a;
    int b;
    unsigned k;
};

// A relation appears once for each parameter it should narrow. Period size, period time and rate
// have a rule each, so any two limit the third. The factor 8 converts between bits and bytes,
// 1000000 between seconds and microseconds. With 16-bit stereo, frame bits are 32 and a period of
// 1024 frames is 1024 * 32 / 8 = 4096 bytes. Tick time has no rule, so only its own constraint
// limits it.
constexpr Rule kRules[] = {
    {SNDRV_PCM_HW_PARAM_SAMPLE_BITS, Op::div, SNDRV_PCM_HW_PARAM_FRAME_BITS,
     SNDRV_PCM_HW_PARAM_CHANNELS, 0},
    {SNDRV_PCM_HW_PARAM_FRAME_BITS, Op::mul, SNDRV_PCM_HW_PARAM_SAMPLE_BITS,
     SNDRV_PCM_HW_PARAM_CHANNELS, 0},
    {SNDRV_PCM_HW_PARAM_FRAME_BITS, Op::mulkdiv, SNDRV_PCM_HW_PARAM_PERIOD_BYTES,
     SNDRV_PCM_HW_PARAM_PERIOD_SIZE, 8},
    {SNDRV_PCM_HW_PARAM_FRAME_BITS, Op::mulkdiv, SNDRV_PCM_HW_PARAM_BUFFER_BYTES,
     SNDRV_PCM_HW_PARAM_BUFFER_SIZE, 8},
    {SNDRV_PCM_HW_PARAM_CHANNELS, Op::div, SNDRV_PCM_HW_PARAM_FRAME_BITS,
     SNDRV_PCM_HW_PARAM_SAMPLE_BITS, 0},
    {SNDRV_PCM_HW_PARAM_RATE, Op::mulkdiv, SNDRV_PCM_HW_PARAM_PERIOD_SIZE,
     SNDRV_PCM_HW_PARAM_PERIOD_TIME, 1000000},
    {SNDRV_PCM_HW_PARAM_RATE, Op::mulkdiv, SNDRV_PCM_HW_PARAM_BUFFER_SIZE,
     SNDRV_PCM_HW_PARAM_BUFFER_TIME, 1000000},
    {SNDRV_PCM_HW_PARAM_PERIODS, Op::div, SNDRV_PCM_HW_PARAM_BUFFER_SIZE,
     SNDRV_PCM_HW_PARAM_PERIOD_SIZE, 0},
    {SNDRV_PCM_HW_PARAM_PERIOD_SIZE, Op::div, SNDRV_PCM_HW_PARAM_BUFFER_SIZE,
     SNDRV_PCM_HW_PARAM_PERIODS, 0},
    {SNDRV_PCM_HW_PARAM_PERIOD_SIZE, Op::mulkdiv, SNDRV_PCM_HW_PARAM_PERIOD_BYTES,
     SNDRV_PCM_HW_PARAM_FRAME_BITS, 8},
    {SNDRV_PCM_HW_PARAM_PERIOD_SIZE, Op::muldivk, SNDRV_PCM_HW_PARAM_PERIOD_TIME,
     SNDRV_PCM_HW_PARAM_RATE, 1000000},
    {SNDRV_PCM_HW_PARAM_BUFFER_SIZE, Op::mul, SNDRV_PCM_HW_PARAM_PERIOD_SIZE,
     SNDRV_PCM_HW_PARAM_PERIODS, 0},
    {SNDRV_PCM_HW_PARAM_BUFFER_SIZE, Op::mulkdiv, SNDRV_PCM_HW_PARAM_BUFFER_BYTES,
     SNDRV_PCM_HW_PARAM_FRAME_BITS, 8},
    {SNDRV_PCM_HW_PARAM_BUFFER_SIZE, Op::muldivk, SNDRV_PCM_HW_PARAM_BUFFER_TIME,
     SNDRV_PCM_HW_PARAM_RATE, 1000000},
    {SNDRV_PCM_HW_PARAM_PERIOD_BYTES, Op::muldivk, SNDRV_PCM_HW_PARAM_PERIOD_SIZE,
     SNDRV_PCM_HW_PARAM_FRAME_BITS, 8},
    {SNDRV_PCM_HW_PARAM_BUFFER_BYTES, Op::muldivk, SNDRV_PCM_HW_PARAM_BUFFER_SIZE,
     SNDRV_PCM_HW_PARAM_FRAME_BITS, 8},
    {SNDRV_PCM_HW_PARAM_PERIOD_TIME, Op::mulkdiv, SNDRV_PCM_HW_PARAM_PERIOD_SIZE,
     SNDRV_PCM_HW_PARAM_RATE, 1000000},
    {SNDRV_PCM_HW_PARAM_BUFFER_TIME, Op::mulkdiv, SNDRV_PCM_HW_PARAM_BUFFER_SIZE,
     SNDRV_PCM_HW_PARAM_RATE, 1000000},
};

snd_interval apply(const Rule &r, const snd_pcm_hw_params &p) {
    const snd_interval &a = interval(p, r.a), &b = interval(p, r.b);
    switch (r.op) {
        case Op::mul: return mul(a, b);
        case Op::div: return div(a, b);
        case Op::muldivk: return muldivk(a, b, r.k);
        case Op::mulkdiv: return mulkdiv(a, r.k, b);
    }
    return a;
}

uint64_t format_bits_of(const snd_pcm_hw_params &p) {
    const snd_mask &m = p.masks[SNDRV_PCM_HW_PARAM_FORMAT - SNDRV_PCM_HW_PARAM_FIRST_MASK];
    // Two words are needed because S24_3LE is format number 32, the first bit of the second word.
    return m.bits[0] | uint64_t{m.bits[1]} << 32;
}

void set_format_bits(snd_pcm_hw_params &p, uint64_t bits) {
    snd_mask &m = p.masks[SNDRV_PCM_HW_PARAM_FORMAT - SNDRV_PCM_HW_PARAM_FIRST_MASK];
    m.bits[0] = static_cast<uint32_t>(bits);
    m.bits[1] = static_cast<uint32_t>(bits >> 32);
}

bool contains(const snd_interval &i, unsigned v) {
    // A value equal to a bound belongs to the interval only when that end is closed.
    return (v > i.min || (v == i.min && !i.openmin)) && (v < i.max || (v == i.max && !i.openmax));
}

// Formats and sample bits narrow each other; the change bits go to
// `changed` (refine_formats moved something when they grow).
int refine_formats(snd_pcm_hw_params &p, unsigned &changed) {
    uint64_t formats = format_bits_of(p);
    snd_interval &bits = interval(p, SNDRV_PCM_HW_PARAM_SAMPLE_BITS);
    uint64_t kept = 0;
    unsigned lo = UINT_MAX, hi = 0;
    for (int f = 0; f < 64; ++f) {
        if (!(formats >> f & 1)) continue;
        const unsigned w = physical_bits(static_cast<snd_pcm_format_t>(f));
        // Formats without a known width are dropped here, whatever the caller asked for.
        if (!w || !contains(bits, w)) continue;
        kept |= uint64_t{1} << f;
        lo = std::min(lo, w);
        hi = std::max(hi, w);
    }
    if (!kept) return -EINVAL;
    if (kept != formats) {
        set_format_bits(p, kept);
        changed |= 1u << SNDRV_PCM_HW_PARAM_FORMAT;
    }
    // The sample bits shrink to the span of the formats left. With S16_LE, S24_3LE and S32_LE and
    // sample bits of [17, 32], S16_LE goes and the bits become [24, 32]; values between the two
    // widths stay until a format is chosen.
    snd_interval widths = make(lo, false, hi, false);
    widths.integer = 1;
    const int rc = narrow(bits, widths);
    if (rc < 0) return rc;
    if (rc) changed |= 1u << SNDRV_PCM_HW_PARAM_SAMPLE_BITS;
    return 0;
}

int narrow_mask(snd_pcm_hw_params &p, int param, uint32_t allowed, unsigned &changed) {
    snd_mask &m = p.masks[param - SNDRV_PCM_HW_PARAM_FIRST_MASK];
    // `allowed` covers the first word only, which is enough for access and subformat. Bits in the
    // higher words are cleared below and reported as a change.
    const uint32_t kept = m.bits[0] & allowed;
    if (!kept) return -EINVAL;
    if (kept != m.bits[0]) changed |= 1u << param;
    m.bits[0] = kept;
    for (size_t i = 1; i < sizeof m.bits / sizeof m.bits[0]; ++i) {
        if (m.bits[i]) changed |= 1u << param;
        m.bits[i] = 0;
    }
    return 0;
}

// The lowest (or highest) set bit only.
void first_bit(snd_pcm_hw_params &p, int param, bool last) {
    snd_mask &m = p.masks[param - SNDRV_PCM_HW_PARAM_FIRST_MASK];
    uint64_t bits = m.bits[0] | uint64_t{m.bits[1]} << 32;
    // The bit-scan builtins are undefined for 0, so an empty mask must return here.
    if (!bits) return;
    const int b = last ? 63 - __builtin_clzll(bits) : __builtin_ctzll(bits);
    bits = uint64_t{1} << b;
    m.bits[0] = static_cast<uint32_t>(bits);
    m.bits[1] = static_cast<uint32_t>(bits >> 32);
}

// One value of an interval at its lower (upper) end; it may stay a range of
// width one with an open end, which the rules resolve.
void pick(snd_interval &i, bool last) {
    if (single(i)) return;
    // A closed end collapses to one point: [256, 4096] gives 4096 from above and 256 from below.
    // With an open end the bound itself is not allowed, so the interval next to it is kept: a
    // minimum open at 21333 gives (21333, 21334).
    if (last) {
        i.min = i.max;
        if (i.openmax) --i.min;
        i.openmin = i.openmax;
    } else {
        i.max = i.min;
        if (i.openmin) ++i.max;
        i.openmax = i.openmin;
    }
}

// The value-initialised struct leaves both open flags and the empty flag at 0.
snd_interval closed(unsigned min, unsigned max, bool integer) {
    snd_interval i{};
    i.min = min;
    i.max = max;
    i.integer = integer;
    return i;
}

}  // namespace

// `param` must be an interval parameter; a mask parameter would index before the array.
snd_interval &interval(snd_pcm_hw_params &p, int param) { return p.intervals[param - kFirst]; }
const snd_interval &interval(const snd_pcm_hw_params &p, int param) {
    return p.intervals[param - kFirst];
}

// Neighbouring bounds with an open end count as one value, since no narrower pair of integers can
// describe a fraction such as 21333.3. Without this, choose() would go on treating a settled time
// as a range.
bool single(const snd_interval &i) {
    return !is_empty(i) &&
           (i.min == i.max || (i.min + 1 == i.max && (i.openmin || i.openmax)));
}

// Meant for an interval that single() accepts: [21333, 21334) gives 21333 and (21333, 21334] gives
// 21334.
unsigned value_of(const snd_interval &i) {
    return i.openmin && i.min + 1 == i.max ? i.max : i.min;
}

// Bits a sample takes up in memory, which the frame and byte sizes are computed from. S24_LE
// occupies 32 bits and S24_3LE is packed into 24. The 0 for other formats makes refine_formats()
// drop them.
unsigned physical_bits(snd_pcm_format_t format) {
    switch (format) {
        case SNDRV_PCM_FORMAT_S16_LE: return 16;
        case SNDRV_PCM_FORMAT_S24_3LE: return 24;
        case SNDRV_PCM_FORMAT_S24_LE:
        case SNDRV_PCM_FORMAT_S32_LE: return 32;
        default: return 0;
    }
}

unsigned significant_bits(snd_pcm_format_t format) {
    return format == SNDRV_PCM_FORMAT_S24_LE ? 24 : physical_bits(format);
}

Constraints constraints_of(const Endpoint &ep) {
    Constraints c;
    // Interleaved read/write is the sole access offered, so refine() refuses a request that allows
    // mmap access alone.
    c.access = 1u << SNDRV_PCM_ACCESS_RW_INTERLEAVED;
    for (snd_pcm_format_t f : {SNDRV_PCM_FORMAT_S16_LE, SNDRV_PCM_FORMAT_S24_LE,
                               SNDRV_PCM_FORMAT_S32_LE, SNDRV_PCM_FORMAT_S24_3LE})
        c.formats |= uint64_t{1} << static_cast<int>(f);
    c.subformats = 1u << SNDRV_PCM_SUBFORMAT_STD;
    for (int k = SNDRV_PCM_HW_PARAM_FIRST_INTERVAL; k <= SNDRV_PCM_HW_PARAM_LAST_INTERVAL; ++k) {
        // pcm_param numbers the intervals from PCM_PARAM_SAMPLE_BITS on.
        const Range &r = ep.ranges[static_cast<size_t>(k - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL +
                                                       PCM_PARAM_SAMPLE_BITS)];
        // Times stay real-valued. As an integer, the (21333, 21334) of 1024 frames at 48 kHz would
        // become empty and a valid setup would be refused.
        const bool time = k == SNDRV_PCM_HW_PARAM_PERIOD_TIME ||
                          k == SNDRV_PCM_HW_PARAM_BUFFER_TIME ||
                          k == SNDRV_PCM_HW_PARAM_TICK_TIME;
        c.intervals[static_cast<size_t>(k - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL)] =
            closed(r.min, r.max, !time);
    }
    return c;
}

// The widest request: all mask bits set and each interval [0, UINT_MAX], so that a refine()
// afterwards yields what the constraints allow.
void init_any(snd_pcm_hw_params &p) {
    p = snd_pcm_hw_params{};
    for (auto &m : p.masks)
        for (auto &word : m.bits) word = ~0u;
    for (auto &i : p.intervals) i.max = UINT_MAX;
    p.rmask = ~0u;
    p.info = ~0u;
}

// Narrows `p` in place, first to the endpoint's limits and then by the rules. On -EINVAL `p` is
// left partly narrowed, so a caller that wants to try something else must keep its own copy.
int refine(const Constraints &c, snd_pcm_hw_params &p) {
    unsigned changed = 0;
    if (narrow_mask(p, SNDRV_PCM_HW_PARAM_ACCESS, c.access, changed) < 0 ||
        narrow_mask(p, SNDRV_PCM_HW_PARAM_SUBFORMAT, c.subformats, changed) < 0)
        return -EINVAL;
    {
        // Formats span two words, so they cannot go through narrow_mask(), whose allowed set has
        // 32 bits.
        const uint64_t f = format_bits_of(p) & c.formats;
        if (!f) return -EINVAL;
        if (f != format_bits_of(p)) changed |= 1u << SNDRV_PCM_HW_PARAM_FORMAT;
        set_format_bits(p, f);
    }
    for (int k = kFirst; k <= SNDRV_PCM_HW_PARAM_LAST_INTERVAL; ++k) {
        const int rc = narrow(interval(p, k), c.intervals[static_cast<size_t>(k - kFirst)]);
        if (rc < 0) return rc;
        if (rc) changed |= 1u << k;
    }
    // Until nothing changes; each pass only narrows, so this ends.
    for (bool moved = true; moved;) {
        const unsigned before = changed;
        if (refine_formats(p, changed) < 0) return -EINVAL;
        moved = changed != before;
        for (const Rule &r : kRules) {
            // The target is written at once, so later rules in the same pass already see it. A
            // contradiction between parameters shows up here as an empty interval.
            const int rc = narrow(interval(p, r.target), apply(r, p));
            if (rc < 0) return rc;
            if (rc) {
                changed |= 1u << r.target;
                moved = true;
            }
        }
    }
    // Replaces the mask of the previous call, which is why choose() collects the changes itself.
    p.cmask = changed;
    p.info = SNDRV_PCM_INFO_INTERLEAVED | SNDRV_PCM_INFO_BLOCK_TRANSFER |
             SNDRV_PCM_INFO_PAUSE | SNDRV_PCM_INFO_RESUME;
    if (c.access & (1u << SNDRV_PCM_ACCESS_MMAP_INTERLEAVED))
        p.info |= SNDRV_PCM_INFO_MMAP | SNDRV_PCM_INFO_MMAP_VALID;
    const uint64_t f = format_bits_of(p);
    // f & (f - 1) is 0 only when a single format is left; until then msbits keeps its old value.
    // For S24_LE it becomes 24, although the sample bits are 32.
    if (f && !(f & (f - 1))) p.msbits = significant_bits(static_cast<snd_pcm_format_t>(__builtin_ctzll(f)));
    const snd_interval &rate = interval(p, SNDRV_PCM_HW_PARAM_RATE);
    // The rate is reported as a fraction over 1, and only once it is settled; a rate that is still
    // a range leaves both fields as they were.
    if (single(rate)) {
        p.rate_num = value_of(rate);
        p.rate_den = 1;
    }
    p.fifo_size = 0;
    return 0;
}

// Settles each parameter on one value. The first refine() rejects an impossible request before
// anything is picked.
int choose(const Constraints &c, snd_pcm_hw_params &p) {
    if (int rc = refine(c, p); rc < 0) return rc;
    unsigned changed = p.cmask;
    // The order decides the result, since each pick limits the ones after it. With rates of 44100
    // to 48000 left, 44100 is taken, and the period time and buffer size are then chosen for that
    // rate.
    static const int kOrder[] = {
        SNDRV_PCM_HW_PARAM_ACCESS,      SNDRV_PCM_HW_PARAM_FORMAT,
        SNDRV_PCM_HW_PARAM_SUBFORMAT,   SNDRV_PCM_HW_PARAM_CHANNELS,
        SNDRV_PCM_HW_PARAM_RATE,        SNDRV_PCM_HW_PARAM_PERIOD_TIME,
        SNDRV_PCM_HW_PARAM_BUFFER_SIZE, SNDRV_PCM_HW_PARAM_TICK_TIME,
    };
    for (int param : kOrder) {
        // Masks are numbered below the intervals. Each parameter takes its lowest choice except
        // the buffer size, which takes its largest.
        if (param <= SNDRV_PCM_HW_PARAM_LAST_MASK)
            first_bit(p, param, false);
        else
            pick(interval(p, param), param == SNDRV_PCM_HW_PARAM_BUFFER_SIZE);
        // Carries the pick through the rules before the next one, so that no later pick uses a
        // range the earlier one has ruled out.
        if (int rc = refine(c, p); rc < 0) return rc;
        changed |= p.cmask;
    }
    // Whatever the rules left open (none with consistent constraints).
    for (int k = kFirst; k <= SNDRV_PCM_HW_PARAM_LAST_INTERVAL; ++k) {
        // Checked afresh for each parameter, because the refine() after one pick may already have
        // settled the next.
        if (single(interval(p, k))) continue;
        pick(interval(p, k), false);
        if (int rc = refine(c, p); rc < 0) return rc;
        changed |= p.cmask;
    }
    p.cmask = changed;
    return 0;
}

}  // namespace simcard
