// The card at the kernel's ALSA interface: the ioctls of the control and PCM
// nodes, hardware-parameter refinement, the PCM state machine, busy opens,
// faults as the kernel shows them, and events through read() and poll().
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sound/asound.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "card_nodes.h"
#include "simcard.h"

namespace {

// ---- what every node answers -------------------------------------------

struct ErrorCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters, digits and underscores, as gtest requires.
    const char *name;
    const char *node;
    // An ioctl number packs the direction, the argument's size, a type letter and a command
    // number. The same letter and command with another size is therefore another request:
    // _IOWR('U', 0x10, char[8]) differs from the list ioctl in its size field.
    unsigned long request;
    // What call() returns: 0 or a negative errno, the kernel's own convention, and not the -1 with
    // errno set of the libc function.
    long expected;
};

// Requests that a node does not know, or knows with another structure size
// (another version of it), are not its ioctls at all.
const ErrorCase kErrorCases[] = {
    {"ControlUnknownIoctl", kControl, _IO('U', 0x7f), -ENOTTY},
    {"ControlRawmidiInfo", kControl, SNDRV_CTL_IOCTL_RAWMIDI_INFO, -ENOTTY},
    {"ControlWrongListSize", kControl, _IOWR('U', 0x10, char[8]), -ENOTTY},
    {"PcmUnknownIoctl", kPlayback, _IO('A', 0x7f), -ENOTTY},
    {"PcmControlIoctl", kPlayback, SNDRV_CTL_IOCTL_CARD_INFO, -ENOTTY},
    {"PcmWrongParamsSize", kPlayback, _IOWR('A', 0x11, char[16]), -ENOTTY},
    {"PcmResumeUnsupported", kPlayback, SNDRV_PCM_IOCTL_RESUME, -ENOSYS},
};

// TEST_P needs both bases: KernelFront makes it a gtest fixture with the simulated card,
// WithParamInterface supplies GetParam(). The other parameterised suites below are built the same
// way.
class NodeErrors : public KernelFront, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(NodeErrors, AnswerAsTheKernel) {
    Fd fd(GetParam().node, O_RDWR);
    ASSERT_GE(fd.get(), 0);
    // The argument points to valid, zeroed memory, so a refusal comes from the request number and
    // not from a fault on the address.
    char buf[256] = {};
    EXPECT_EQ(GetParam().expected, call(fd.get(), GetParam().request, buf));
}

// The lambda names each instance after its case, so a failure shows the name from the table
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Requests, NodeErrors, ::testing::ValuesIn(kErrorCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The descriptor is a plain int because the test closes it itself, twice. After the first close
// the number belongs to no file, so both the ioctl and the second close must answer EBADF. The
// second check looks at errno, since ::close is the libc call and returns just -1.
TEST_F(KernelFront, ClosedDescriptorIsBadFile) {
    const int fd = ::open(kControl, O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::close(fd));
    int version = 0;
    EXPECT_EQ(-EBADF, call(fd, SNDRV_CTL_IOCTL_PVERSION, &version));
    EXPECT_EQ(-1, ::close(fd));
    EXPECT_EQ(EBADF, errno);
}

// The three requests copy their argument in different directions and sizes, on both kinds of node.
// Each has to answer -EFAULT for an address it cannot use, where touching the address directly
// would end the process with a signal.
TEST_F(KernelFront, BadAddressIsAFaultNotACrash) {
    Fd ctl(kControl, O_RDWR);
    Fd pcm(kPlayback, O_RDWR);
    EXPECT_EQ(-EFAULT, call(ctl.get(), SNDRV_CTL_IOCTL_CARD_INFO, kBadAddress));
    EXPECT_EQ(-EFAULT, call(ctl.get(), SNDRV_CTL_IOCTL_ELEM_READ, kBadAddress));
    EXPECT_EQ(-EFAULT, call(pcm.get(), SNDRV_PCM_IOCTL_HW_REFINE, kBadAddress));
}

TEST_F(KernelFront, VersionsOfBothNodes) {
    Fd ctl(kControl, O_RDWR);
    Fd pcm(kPlayback, O_RDWR);
    int v = 0;
    ASSERT_EQ(0, call(ctl.get(), SNDRV_CTL_IOCTL_PVERSION, &v));
    EXPECT_EQ(SNDRV_CTL_VERSION, v);
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_PVERSION, &v));
    EXPECT_EQ(SNDRV_PCM_VERSION, v);
}

// Two ways to hand over a timestamp type, each tried with the first value past the last valid one.
// The hardware parameters are set in between because SW_PARAMS also checks the state, and on an
// unconfigured stream its error would come from there and not from the field.
TEST_F(KernelFront, BadTimestampTypeOrVersionedFieldIsInvalid) {
    Fd pcm(kPlayback, O_RDWR);
    int type = SNDRV_PCM_TSTAMP_TYPE_LAST + 1;
    EXPECT_EQ(-EINVAL, call(pcm.get(), SNDRV_PCM_IOCTL_TTSTAMP, &type));
    snd_pcm_hw_params p = open_params(2, 48000, 256, 4);
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_HW_PARAMS, &p));
    snd_pcm_sw_params s = sw_params(1, 1024);
    // The same structure is refused and then accepted. Between the two calls just proto changes,
    // so the difference in the answers can come from nothing but the version the caller claims.
    s.tstamp_type = SNDRV_PCM_TSTAMP_TYPE_LAST + 1;
    EXPECT_EQ(-EINVAL, call(pcm.get(), SNDRV_PCM_IOCTL_SW_PARAMS, &s));
    // Before protocol 2.0.12 the field did not exist: it is ignored.
    s.proto = SNDRV_PROTOCOL_VERSION(2, 0, 11);
    EXPECT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_SW_PARAMS, &s));
}

// Walks one stream from SETUP through PREPARED and running to XRUN, and asks for the pointers at
// each stop. With HWSYNC the ioctl reports the state as an error: -EBADFD in SETUP, 0 once
// prepared, -EPIPE after an xrun. Without that flag it answers 0 even in SETUP.
TEST_F(KernelFront, SyncWithTheHardwareAnswersTheState) {
    Fd pcm(open_node(kPlayback, true));
    ASSERT_GE(pcm.get(), 0);
    snd_pcm_sync_ptr sp{};
    // With these two flags the call hands back the card's own application pointer and avail_min.
    // Without them the zeros in the structure would be taken as new values for both.
    sp.flags = SNDRV_PCM_SYNC_PTR_APPL | SNDRV_PCM_SYNC_PTR_AVAIL_MIN;
    EXPECT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_SYNC_PTR, &sp)) << "no hardware sync asked";
    sp.flags |= SNDRV_PCM_SYNC_PTR_HWSYNC;
    EXPECT_EQ(-EBADFD, call(pcm.get(), SNDRV_PCM_IOCTL_SYNC_PTR, &sp)) << "not prepared";
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_PREPARE));
    EXPECT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_SYNC_PTR, &sp));
    // The write has to start the stream, because a forced xrun is refused with -EBADFD unless the
    // stream is running.
    ASSERT_EQ(0, write_frames(pcm.get(), std::vector<int16_t>(2 * 256, 1), 2));
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_XRUN));
    EXPECT_EQ(-EPIPE, call(pcm.get(), SNDRV_PCM_IOCTL_SYNC_PTR, &sp));
}

// ---- control node ------------------------------------------------------

std::vector<snd_ctl_elem_id> list_ids(int fd) {
    // The list is fetched in two calls. With space 0 the first one copies no ids and reports in
    // count how many controls there are; the second fills an array of that size. A failure of
    // either gives an empty vector, which the callers notice through their checks on the size.
    snd_ctl_elem_list list{};
    if (call(fd, SNDRV_CTL_IOCTL_ELEM_LIST, &list) != 0) return {};
    std::vector<snd_ctl_elem_id> ids(list.count);
    list.space = list.count;
    // The ioctl writes straight into the vector's storage, so the vector must have its full size
    // before this line and must not be resized until the call is over.
    list.pids = ids.data();
    if (call(fd, SNDRV_CTL_IOCTL_ELEM_LIST, &list) != 0) return {};
    // used is the number of ids really written, which can be less than the space offered if a
    // control has gone since the first call.
    ids.resize(list.used);
    return ids;
}

TEST_F(KernelFront, CardInfoNamesTheCard) {
    Fd ctl(kControl, O_RDWR);
    snd_ctl_card_info info{};
    ASSERT_EQ(0, call(ctl.get(), SNDRV_CTL_IOCTL_CARD_INFO, &info));
    EXPECT_EQ(0, info.card);
    // The ALSA structure holds its strings as unsigned char arrays, hence the casts before they
    // are compared as C strings.
    EXPECT_STREQ(SIMCARD_CARD_NAME, reinterpret_cast<char *>(info.name));
    EXPECT_STREQ("konamtpsndcard", reinterpret_cast<char *>(info.id));
}

// Takes the full list as the reference, reads it again in pages, checks each entry against the
// model, then removes one control and lists once more. Clients keep control numbers across calls,
// so neither paging nor a removal may renumber the rest.
TEST_F(KernelFront, ListPagesThroughEveryControlWithStableNumbers) {
    Fd ctl(kControl, O_RDWR);
    const auto all = list_ids(ctl.get());
    ASSERT_GT(all.size(), 10u);
    // Pages of three from offset 2 give the same ids.
    for (unsigned offset = 2; offset < all.size(); offset += 3) {
        snd_ctl_elem_id page[3];
        snd_ctl_elem_list list{};
        list.offset = offset;
        list.space = 3;
        list.pids = page;
        ASSERT_EQ(0, call(ctl.get(), SNDRV_CTL_IOCTL_ELEM_LIST, &list));
        EXPECT_EQ(all.size(), list.count);
        // The last page may be short. With 12 controls, for example, the pages start at offsets 2,
        // 5, 8 and 11, and the last holds min(3, 12 - 11) = 1 id. count remains the total in every
        // page, whatever the offset.
        ASSERT_EQ(std::min<size_t>(3, all.size() - offset), list.used);
        for (unsigned i = 0; i < list.used; ++i) EXPECT_EQ(all[offset + i].numid, page[i].numid);
    }
    // Numbers start at 1 and follow the order of the list. Each listed name must also be known to
    // the model's own query function, which ties the node's list to the same set of controls.
    for (size_t i = 0; i < all.size(); ++i) {
        int value;
        EXPECT_EQ(i + 1, all[i].numid);
        EXPECT_EQ(0, simcard_ctl_value(0, reinterpret_cast<const char *>(all[i].name), 0, &value))
            << all[i].name;
    }
    // A removed control is gone; the others keep their numbers.
    const std::string removed = reinterpret_cast<const char *>(all[3].name);
    // Index 3 carries number 4. Once it is gone, the control that was at index 4 moves up to index
    // 3 and still has number 5, which is what the comparison of all[4] with after[3] checks.
    ASSERT_EQ(0, simcard_remove_control(0, removed.c_str()));
    const auto after = list_ids(ctl.get());
    ASSERT_EQ(all.size() - 1, after.size());
    EXPECT_EQ(all[4].numid, after[3].numid);
    snd_ctl_elem_info info{};
    // Asks by name, so the answer shows that the control itself is gone and not just its entry in
    // the list.
    info.id = id_named(removed.c_str());
    EXPECT_EQ(-ENOENT, call(ctl.get(), SNDRV_CTL_IOCTL_ELEM_INFO, &info));
}

// One control and what ELEM_INFO has to say about it. Which of the last three fields count depends
// on the type.
struct InfoCase {
    const char *control;
    snd_ctl_elem_type_t type;
    // Values per control: 2 for a stereo volume, 16 for the byte array, whose size is given here
    // and not as a range.
    unsigned count;
    // Compared for integers and switches. Enumerated and byte controls leave both at 0, since
    // their answer has no such range.
    long min, max;
    // Number of choices of an enumerated control, numbered from 0; 0 for the other types.
    unsigned items;
};

const InfoCase kInfoCases[] = {
    {"RX_RX0 Digital Volume", SNDRV_CTL_ELEM_TYPE_INTEGER, 1, 0, 124, 0},
    {"TX_DEC0 Volume", SNDRV_CTL_ELEM_TYPE_INTEGER, 2, 0, 124, 0},
    {"RX_COMP1 Switch", SNDRV_CTL_ELEM_TYPE_BOOLEAN, 1, 0, 1, 0},
    {"EAR PA Gain", SNDRV_CTL_ELEM_TYPE_ENUMERATED, 1, 0, 0, 9},
    {"ANC Params", SNDRV_CTL_ELEM_TYPE_BYTES, 16, 0, 0, 0},
};

class ElementInfo : public KernelFront, public ::testing::WithParamInterface<InfoCase> {};

// Looks the control up by name and compares the answer with the table. The number in the returned
// id must not be 0, which shows that the lookup by name also filled in the control's number.
TEST_P(ElementInfo, TypeCountAndRangeAsTheModelHasThem) {
    const InfoCase &c = GetParam();
    Fd ctl(kControl, O_RDWR);
    snd_ctl_elem_info info{};
    info.id = id_named(c.control);
    ASSERT_EQ(0, call(ctl.get(), SNDRV_CTL_IOCTL_ELEM_INFO, &info));
    EXPECT_NE(0u, info.id.numid);
    EXPECT_EQ(c.type, info.type);
    EXPECT_EQ(c.count, info.count);
    EXPECT_TRUE(info.access & SNDRV_CTL_ELEM_ACCESS_READWRITE);
    // The value part of the answer is a union, so the type decides which member may be read.
    // Reading the integer range of an enumerated control would interpret its item count and name
    // as numbers, and a byte array fills in neither.
    if (c.type == SNDRV_CTL_ELEM_TYPE_ENUMERATED) {
        EXPECT_EQ(c.items, info.value.enumerated.items);
    } else if (c.type != SNDRV_CTL_ELEM_TYPE_BYTES) {
        EXPECT_EQ(c.min, info.value.integer.min);
        EXPECT_EQ(c.max, info.value.integer.max);
    }
}

INSTANTIATE_TEST_SUITE_P(Controls, ElementInfo, ::testing::ValuesIn(kInfoCases),
                         [](const auto &info) {
                             // Control names contain spaces, which gtest does not accept in test
                             // names, so whatever is not a letter or digit becomes an underscore:
                             // "EAR PA Gain" runs as EAR_PA_Gain. Two controls whose names differ
                             // in nothing but such characters would collide.
                             std::string n = info.param.control;
                             for (char &ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// One ELEM_INFO call names one item, the one whose index the caller puts in. EAR PA Gain has nine
// items, 0 to 8, so the request for 40 is answered with the last one, G_M6_DB, and not with an
// error.
TEST_F(KernelFront, EnumItemsOneAtATimeAndTheLastBeyondTheList) {
    Fd ctl(kControl, O_RDWR);
    snd_ctl_elem_info info{};
    info.id = id_named("EAR PA Gain");
    const char *expected[] = {"G_6_DB", "G_4P5_DB", "G_M6_DB"};
    const unsigned asked[] = {0, 1, 40};
    for (int i = 0; i < 3; ++i) {
        // Set anew in each round, because the answer comes back in the same structure and may have
        // replaced the index by the one really used.
        info.value.enumerated.item = asked[i];
        ASSERT_EQ(0, call(ctl.get(), SNDRV_CTL_IOCTL_ELEM_INFO, &info));
        EXPECT_STREQ(expected[i], info.value.enumerated.name);
    }
}

// Follows one write through three views of the card: the model's value, the journal, and a read
// through the node. The control has two values, and a write carries both at once.
TEST_F(KernelFront, WritesGoToTheModelAndTheJournal) {
    Fd ctl(kControl, O_RDWR);
    // make_unique zeroes the structure, so whatever the test does not set is 0. It holds 128 longs
    // among other things, more than a kilobyte on a 64-bit host.
    auto v = std::make_unique<snd_ctl_elem_value>();
    v->id = id_named("TX_DEC0 Volume");
    v->value.integer.value[0] = 90;
    // The second value has to be given as well, since a write sets all the values of a control:
    // left at 0 it would be a second change and a second journal entry.
    v->value.integer.value[1] = 84;  // unchanged
    ASSERT_EQ(0, call(ctl.get(), SNDRV_CTL_IOCTL_ELEM_WRITE, v.get()));
    int value;
    ASSERT_EQ(0, simcard_ctl_value(0, "TX_DEC0 Volume", 0, &value));
    EXPECT_EQ(90, value);
    // Two values were sent but one differed from what the model held. The journal records index 0
    // going from 84 to 90 and has no entry for the unchanged index 1.
    ASSERT_EQ(1u, simcard_journal_size());
    simcard_ctl_write w;
    ASSERT_EQ(0, simcard_journal_get(0, &w));
    EXPECT_STREQ("TX_DEC0 Volume", w.control);
    EXPECT_EQ(0u, w.index);
    EXPECT_EQ(84, w.old_value);
    EXPECT_EQ(90, w.new_value);
    EXPECT_EQ(0, w.result);
    // Read back through the node.
    auto r = std::make_unique<snd_ctl_elem_value>();
    r->id = id_named("TX_DEC0 Volume");
    ASSERT_EQ(0, call(ctl.get(), SNDRV_CTL_IOCTL_ELEM_READ, r.get()));
    EXPECT_EQ(90, r->value.integer.value[0]);
    EXPECT_EQ(84, r->value.integer.value[1]);
}

struct RefusedCase {
    const char *control;
    // Signed and wide enough for a value below the range, such as -1, as well as one above it.
    long value;
};

// Out of the range, past the item list, a switch other than 0 and 1.
const RefusedCase kRefused[] = {
    {"RX_RX0 Digital Volume", 125}, {"RX_RX0 Digital Volume", -1},
    {"EAR PA Gain", 9},             {"RX_COMP1 Switch", 2},
};

class RefusedWrite : public KernelFront, public ::testing::WithParamInterface<RefusedCase> {};

// Compares the model before and after a write that must fail. An error code alone would not show
// that the value was left as it was; reading it on both sides of the call does.
TEST_P(RefusedWrite, IsInvalidAndStoresNothing) {
    Fd ctl(kControl, O_RDWR);
    int before;
    ASSERT_EQ(0, simcard_ctl_value(0, GetParam().control, 0, &before));
    auto v = std::make_unique<snd_ctl_elem_value>();
    v->id = id_named(GetParam().control);
    // An enumerated value lies in another member of the union, as an unsigned item number and not
    // as a long, so the case's control decides which member is filled.
    if (std::strcmp(GetParam().control, "EAR PA Gain") == 0)
        v->value.enumerated.item[0] = static_cast<unsigned>(GetParam().value);
    else
        v->value.integer.value[0] = GetParam().value;
    EXPECT_EQ(-EINVAL, call(ctl.get(), SNDRV_CTL_IOCTL_ELEM_WRITE, v.get()));
    int after;
    ASSERT_EQ(0, simcard_ctl_value(0, GetParam().control, 0, &after));
    EXPECT_EQ(before, after);
    simcard_ctl_write w;
    // A refused write leaves a journal entry too, told apart from a successful one by a result of
    // -1 in place of 0.
    ASSERT_EQ(0, simcard_journal_get(0, &w));
    EXPECT_EQ(-1, w.result);
}

// No name generator here, so gtest numbers the cases from 0 in the order of the table. The same
// control occurs twice, so its name alone would not be unique.
INSTANTIATE_TEST_SUITE_P(Values, RefusedWrite, ::testing::ValuesIn(kRefused));

// A control set to refuse writes shows it twice: ELEM_INFO drops the write bit, so a client can
// tell beforehand, and a write gets -EPERM. That error differs from the -EINVAL for a bad value,
// although both are journalled with result -1.
TEST_F(KernelFront, AControlRefusingWritesIsReadOnly) {
    ASSERT_EQ(0, simcard_refuse_writes(0, "RX_COMP1 Switch", 1));
    Fd ctl(kControl, O_RDWR);
    snd_ctl_elem_info info{};
    info.id = id_named("RX_COMP1 Switch");
    ASSERT_EQ(0, call(ctl.get(), SNDRV_CTL_IOCTL_ELEM_INFO, &info));
    // Masking with READWRITE leaves the read and the write bit. Equality with READ means that the
    // first is set and the second is not, whatever other access bits the control has.
    EXPECT_EQ(SNDRV_CTL_ELEM_ACCESS_READ, info.access & SNDRV_CTL_ELEM_ACCESS_READWRITE);
    auto v = std::make_unique<snd_ctl_elem_value>();
    v->id = id_named("RX_COMP1 Switch");
    // 1 is a valid value for a switch and differs from the 0 checked below, so the refusal can
    // only stem from the control being read-only.
    v->value.integer.value[0] = 1;
    EXPECT_EQ(-EPERM, call(ctl.get(), SNDRV_CTL_IOCTL_ELEM_WRITE, v.get()));
    int value;
    ASSERT_EQ(0, simcard_ctl_value(0, "RX_COMP1 Switch", 0, &value));
    EXPECT_EQ(0, value);
    simcard_ctl_write w;
    ASSERT_EQ(0, simcard_journal_get(0, &w));
    EXPECT_EQ(-1, w.result);
}

// Reads the scale that lets a client turn a raw control value into decibels, and checks that it
// agrees with the gains of the signal model. The conversion is the minimum plus value times step,
// all in hundredths of a decibel.
TEST_F(KernelFront, DecibelScaleOfAGain) {
    Fd ctl(kControl, O_RDWR);
    snd_ctl_elem_info info{};
    info.id = id_named("RX_RX0 Digital Volume");
    ASSERT_EQ(0, call(ctl.get(), SNDRV_CTL_IOCTL_ELEM_INFO, &info));
    ASSERT_TRUE(info.access & SNDRV_CTL_ELEM_ACCESS_TLV_READ);
    // The layout of snd_ctl_tlv with room for its data: the control's number, the length of the
    // data in bytes, here 32, then eight words. The structure itself ends in an array without a
    // size, so the buffer provides the space behind it.
    unsigned buf[2 + 8] = {info.id.numid, sizeof(unsigned) * 8};
    auto *tlv = reinterpret_cast<snd_ctl_tlv *>(buf);
    ASSERT_EQ(0, call(ctl.get(), SNDRV_CTL_IOCTL_TLV_READ, tlv));
    EXPECT_EQ(1u, tlv->tlv[0]);  // SNDRV_CTL_TLVT_DB_SCALE
    // Word 0 of the answer is its type, word 1 its length, word 2 the minimum and word 3 the step.
    // The minimum is a signed number in an unsigned word, hence the cast. -8400 with a step of 100
    // is -84 dB, rising by 1 dB per unit.
    EXPECT_EQ(-8400, static_cast<int>(tlv->tlv[2]));
    EXPECT_EQ(100u, tlv->tlv[3]);
    // The capture gains publish the dB the signal model applies (its Gains
    // table): TX_DECk Volume 84 and ADC2 Volume 12 are 0 dB, a step 1 dB.
    struct Law {
        const char *control;
        // The raw value as a client would write it to the control.
        int value;
        // The gain expected at that value, in hundredths of a decibel.
        int centi_db;
    };
    for (const Law law : {Law{"TX_DEC0 Volume", 62, -2200}, Law{"TX_DEC0 Volume", 84, 0},
                          Law{"ADC2 Volume", 8, -400}, Law{"ADC2 Volume", 12, 0}, Law{"ADC2 Volume", 20, 800}}) {
        // A TLV request names its control by number and has no field for a name, so ELEM_INFO has
        // to resolve the name first, and its answer supplies the number for buf[0].
        info.id = id_named(law.control);
        ASSERT_EQ(0, call(ctl.get(), SNDRV_CTL_IOCTL_ELEM_INFO, &info)) << law.control;
        buf[0] = info.id.numid;
        buf[1] = sizeof(unsigned) * 8;
        ASSERT_EQ(0, call(ctl.get(), SNDRV_CTL_IOCTL_TLV_READ, tlv)) << law.control;
        // For TX_DEC0 Volume at 62 this is -8400 + 62 * 100 = -2200, that is -22 dB. ADC2 Volume
        // is 0 dB at 12, so its minimum is -1200 and 8 gives -400.
        EXPECT_EQ(law.centi_db, static_cast<int>(tlv->tlv[2]) + law.value * static_cast<int>(tlv->tlv[3]))
            << law.control << " at " << law.value;
    }
    // A switch has no scale.
    info.id = id_named("RX_COMP1 Switch");
    ASSERT_EQ(0, call(ctl.get(), SNDRV_CTL_IOCTL_ELEM_INFO, &info));
    buf[0] = info.id.numid;
    EXPECT_EQ(-ENXIO, call(ctl.get(), SNDRV_CTL_IOCTL_TLV_READ, tlv));
}

// Uses two descriptors, because events tell one client about the writes of another. The watcher is
// non-blocking, so each stage has its own answer: EBADFD before it subscribes, EAGAIN while
// nothing has happened, then the event.
TEST_F(KernelFront, ValueChangesAreEventsForReadAndPoll) {
    Fd watcher(kControl, O_RDWR | O_NONBLOCK);
    Fd writer(kControl, O_RDWR);
    snd_ctl_event e{};
    EXPECT_EQ(-1, ::read(watcher.get(), &e, sizeof e));
    EXPECT_EQ(EBADFD, errno) << "reading before subscribing";
    int on = 1;
    ASSERT_EQ(0, call(watcher.get(), SNDRV_CTL_IOCTL_SUBSCRIBE_EVENTS, &on));
    pollfd p{watcher.get(), POLLIN, 0};
    // A timeout of 0 makes poll a plain question. Nothing has changed since the subscription, so
    // no descriptor is ready.
    EXPECT_EQ(0, ::poll(&p, 1, 0));
    EXPECT_EQ(-1, ::read(watcher.get(), &e, sizeof e));
    EXPECT_EQ(EAGAIN, errno);

    auto v = std::make_unique<snd_ctl_elem_value>();
    v->id = id_named("RX_COMP1 Switch");
    v->value.integer.value[0] = 1;
    ASSERT_EQ(0, call(writer.get(), SNDRV_CTL_IOCTL_ELEM_WRITE, v.get()));
    // Writes the value that the control already has. The call succeeds but must not raise an
    // event, which the size of the read below confirms.
    ASSERT_EQ(0, call(writer.get(), SNDRV_CTL_IOCTL_ELEM_WRITE, v.get()));  // no change
    ASSERT_EQ(1, ::poll(&p, 1, 1000));
    EXPECT_TRUE(p.revents & POLLIN);
    // Room for four events, so that a surplus one would be returned as well. Exactly one event's
    // size proves that the second write added none.
    snd_ctl_event events[4];
    ASSERT_EQ(static_cast<ssize_t>(sizeof(snd_ctl_event)),
              ::read(watcher.get(), events, sizeof events));
    EXPECT_EQ(SNDRV_CTL_EVENT_ELEM, events[0].type);
    EXPECT_EQ(SNDRV_CTL_EVENT_MASK_VALUE, events[0].data.elem.mask);
    EXPECT_STREQ("RX_COMP1 Switch", reinterpret_cast<char *>(events[0].data.elem.id.name));
    EXPECT_EQ(0, ::poll(&p, 1, 0)) << "drained";
}

// The watcher subscribes before the thread starts, so the event reaches it whichever side is
// first. The 20 ms make it likely that the read is already blocked when the write comes, which is
// the case of interest.
TEST_F(KernelFront, BlockingEventReadWaitsForAWrite) {
    Fd watcher(kControl, O_RDWR);
    int on = 1;
    ASSERT_EQ(0, call(watcher.get(), SNDRV_CTL_IOCTL_SUBSCRIBE_EVENTS, &on));
    std::thread writer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Fd ctl(kControl, O_RDWR);
        auto v = std::make_unique<snd_ctl_elem_value>();
        v->id = id_named("HPHL Volume");
        v->value.integer.value[0] = 3;
        call(ctl.get(), SNDRV_CTL_IOCTL_ELEM_WRITE, v.get());
    });
    snd_ctl_event e{};
    // EXPECT and not ASSERT: an ASSERT that fails returns from the function, and destroying the
    // thread object before join() would end the whole process.
    EXPECT_EQ(static_cast<ssize_t>(sizeof e), ::read(watcher.get(), &e, sizeof e));
    writer.join();
    EXPECT_STREQ("HPHL Volume", reinterpret_cast<char *>(e.data.elem.id.name));
}

// ---- PCM node: refinement ----------------------------------------------

TEST_F(KernelFront, RefineOfAnythingGivesTheDeviceRanges) {
    Fd pcm(kPlayback, O_RDWR);
    // Leaves every parameter open, so that what comes back is the device's own limits with the
    // rules between the parameters applied.
    snd_pcm_hw_params p = any_params();
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_HW_REFINE, &p));
    struct Expect {
        // The ALSA number of an interval parameter, by which iv() finds it in the structure.
        int param;
        unsigned min, max;
    };
    // The derived ranges follow from the basic ones. The buffer runs from 32 * 2 = 64 to 8192 * 16
    // = 131072 frames. A period's bytes run from 32 frames of one 16-bit channel, 64, to 8192
    // frames of eight 32-bit channels, 8192 * 8 * 4 = 262144.
    const Expect expected[] = {
        {SNDRV_PCM_HW_PARAM_SAMPLE_BITS, 16, 32},  {SNDRV_PCM_HW_PARAM_CHANNELS, 1, 8},
        {SNDRV_PCM_HW_PARAM_RATE, 8000, 192000},   {SNDRV_PCM_HW_PARAM_PERIOD_SIZE, 32, 8192},
        {SNDRV_PCM_HW_PARAM_PERIODS, 2, 16},       {SNDRV_PCM_HW_PARAM_BUFFER_SIZE, 64, 131072},
        {SNDRV_PCM_HW_PARAM_PERIOD_BYTES, 64, 262144},
        // No rule and no constraint: the whole range, as the kernel leaves it.
        {SNDRV_PCM_HW_PARAM_TICK_TIME, 0, UINT_MAX},
    };
    for (const Expect &e : expected) {
        EXPECT_EQ(e.min, iv(p, e.param).min) << e.param;
        EXPECT_EQ(e.max, iv(p, e.param).max) << e.param;
    }
    // Interleaved access, read/write or mmap; four formats.
    EXPECT_EQ(1u << SNDRV_PCM_ACCESS_RW_INTERLEAVED | 1u << SNDRV_PCM_ACCESS_MMAP_INTERLEAVED,
              mask(p, SNDRV_PCM_HW_PARAM_ACCESS).bits[0]);
    EXPECT_EQ(SNDRV_PCM_INFO_MMAP | SNDRV_PCM_INFO_MMAP_VALID,
              p.info & (SNDRV_PCM_INFO_MMAP | SNDRV_PCM_INFO_MMAP_VALID));
    // Format numbers go past 31: SNDRV_PCM_FORMAT_S24_3LE is 32 and falls into the second word of
    // the mask. Both words have to be counted to find all four formats.
    const snd_mask &formats = mask(p, SNDRV_PCM_HW_PARAM_FORMAT);
    EXPECT_EQ(4, __builtin_popcount(formats.bits[0]) + __builtin_popcount(formats.bits[1]));
    // cmask tells the caller which parameters the call changed. Starting from fully open ones, at
    // least some had to be narrowed.
    EXPECT_NE(0u, p.cmask);
}

// Fixes five parameters and expects the rest to follow. 24 bits times 2 channels is a 48-bit frame
// of 6 bytes; 480 frames are 2880 bytes and, at 48 kHz, 10000 microseconds. Four periods make 1920
// frames, 11520 bytes and 40000 microseconds.
TEST_F(KernelFront, RulesTieEveryParameterTogether) {
    Fd pcm(kPlayback, O_RDWR);
    snd_pcm_hw_params p = any_params();
    set_format(p, SNDRV_PCM_FORMAT_S24_3LE);
    set_exact(p, SNDRV_PCM_HW_PARAM_CHANNELS, 2);
    set_exact(p, SNDRV_PCM_HW_PARAM_RATE, 48000);
    set_exact(p, SNDRV_PCM_HW_PARAM_PERIOD_SIZE, 480);
    set_exact(p, SNDRV_PCM_HW_PARAM_PERIODS, 4);
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_HW_REFINE, &p));
    EXPECT_EQ(24u, iv(p, SNDRV_PCM_HW_PARAM_SAMPLE_BITS).min);
    EXPECT_EQ(48u, iv(p, SNDRV_PCM_HW_PARAM_FRAME_BITS).min);
    EXPECT_EQ(2880u, iv(p, SNDRV_PCM_HW_PARAM_PERIOD_BYTES).min);
    EXPECT_EQ(1920u, iv(p, SNDRV_PCM_HW_PARAM_BUFFER_SIZE).min);
    EXPECT_EQ(11520u, iv(p, SNDRV_PCM_HW_PARAM_BUFFER_BYTES).max);
    EXPECT_EQ(10000u, iv(p, SNDRV_PCM_HW_PARAM_PERIOD_TIME).min);
    EXPECT_EQ(40000u, iv(p, SNDRV_PCM_HW_PARAM_BUFFER_TIME).max);
}

TEST_F(KernelFront, ATimeThatIsNotWholeStillGivesItsPeriodSize) {
    // 1024 frames at 48 kHz last 21333.3 microseconds.
    Fd pcm(kPlayback, O_RDWR);
    snd_pcm_hw_params p = any_params();
    set_exact(p, SNDRV_PCM_HW_PARAM_RATE, 48000);
    // The interval stands for 1023.98 to 1024.03 frames at this rate. 1024 is the one whole number
    // in it, so the period size must shrink to exactly that. Computing with rounded-off times
    // would miss it or find the range empty.
    iv(p, SNDRV_PCM_HW_PARAM_PERIOD_TIME).min = 21333;
    iv(p, SNDRV_PCM_HW_PARAM_PERIOD_TIME).max = 21334;
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_HW_REFINE, &p));
    EXPECT_EQ(1024u, iv(p, SNDRV_PCM_HW_PARAM_PERIOD_SIZE).min);
    EXPECT_EQ(1024u, iv(p, SNDRV_PCM_HW_PARAM_PERIOD_SIZE).max);
}

// A single parameter value which, together with the format S16_LE, leaves no possible
// configuration.
struct EmptyCase {
    const char *name;
    int param;
    unsigned value;
};

// The first three lie outside the device's ranges of 1 to 8 channels, 8000 to 192000 Hz and 2 to
// 16 periods. The last two contradict the format: S16_LE has 16 bits per sample, not 8, and its
// frames are 16, 32, 48 bits and so on, so 24 fits no channel count.
const EmptyCase kEmpty[] = {
    {"TooManyChannels", SNDRV_PCM_HW_PARAM_CHANNELS, 9},
    {"RateTooLow", SNDRV_PCM_HW_PARAM_RATE, 4000},
    {"OnePeriod", SNDRV_PCM_HW_PARAM_PERIODS, 1},
    {"SampleBitsOfNoFormat", SNDRV_PCM_HW_PARAM_SAMPLE_BITS, 8},
    {"FrameBitsOfNoChannelCount", SNDRV_PCM_HW_PARAM_FRAME_BITS, 24},
};

class EmptyRefine : public KernelFront, public ::testing::WithParamInterface<EmptyCase> {};

// Refining and setting apply the same rules, so both must refuse the same request. The failed
// HW_PARAMS must also leave the stream as it was, in OPEN.
TEST_P(EmptyRefine, IsInvalidForRefineAndParams) {
    Fd pcm(kPlayback, O_RDWR);
    snd_pcm_hw_params p = any_params();
    set_format(p, SNDRV_PCM_FORMAT_S16_LE);
    set_exact(p, GetParam().param, GetParam().value);
    // Copied before the first call, since refining works in place and could leave p partly
    // narrowed. HW_PARAMS thus gets the original request.
    snd_pcm_hw_params q = p;
    EXPECT_EQ(-EINVAL, call(pcm.get(), SNDRV_PCM_IOCTL_HW_REFINE, &p));
    EXPECT_EQ(-EINVAL, call(pcm.get(), SNDRV_PCM_IOCTL_HW_PARAMS, &q));
    EXPECT_EQ(SNDRV_PCM_STATE_OPEN, pcm_state(pcm.get()));
}

INSTANTIATE_TEST_SUITE_P(Params, EmptyRefine, ::testing::ValuesIn(kEmpty),
                         [](const auto &info) { return std::string(info.param.name); });

// Refining may leave ranges, but HW_PARAMS has to end with one value for every parameter. The
// first half gives a complete request and gets it back unchanged; the second leaves almost
// everything open, so that the order in which the values are chosen shows.
TEST_F(KernelFront, ParamsChooseTheSmallestPeriodAndTheLargestBuffer) {
    Fd pcm(kPlayback, O_RDWR);
    snd_pcm_hw_params p = open_params(2, 48000, 1000, 4);
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_HW_PARAMS, &p));
    EXPECT_EQ(1000u, iv(p, SNDRV_PCM_HW_PARAM_PERIOD_SIZE).min);
    EXPECT_EQ(1000u, iv(p, SNDRV_PCM_HW_PARAM_PERIOD_SIZE).max);
    // Marks the period size as a whole number of frames, not merely an interval with equal ends.
    EXPECT_TRUE(iv(p, SNDRV_PCM_HW_PARAM_PERIOD_SIZE).integer);
    EXPECT_EQ(4000u, iv(p, SNDRV_PCM_HW_PARAM_BUFFER_SIZE).min);
    EXPECT_EQ(SNDRV_PCM_STATE_SETUP, pcm_state(pcm.get()));
    // Nothing fixed but the format: the smallest channel count, rate and
    // period time first, then the largest buffer those leave.
    Fd other(kCapture, O_RDWR);
    // The capture node is used because the playback node is still held by pcm. The choice is made
    // step by step: 1 channel, 8000 Hz, the shortest period of 32 frames, and then the most
    // periods, 16, for a buffer of 512 frames.
    snd_pcm_hw_params q = any_params();
    set_format(q, SNDRV_PCM_FORMAT_S16_LE);
    ASSERT_EQ(0, call(other.get(), SNDRV_PCM_IOCTL_HW_PARAMS, &q));
    EXPECT_EQ(1u, iv(q, SNDRV_PCM_HW_PARAM_CHANNELS).min);
    EXPECT_EQ(8000u, iv(q, SNDRV_PCM_HW_PARAM_RATE).min);
    EXPECT_EQ(32u, iv(q, SNDRV_PCM_HW_PARAM_PERIOD_SIZE).min);
    EXPECT_EQ(32u * 16, iv(q, SNDRV_PCM_HW_PARAM_BUFFER_SIZE).min);
}

// The limits come from the model at the time of the call. A narrowed rate shows up in the refined
// range, and marking the parameters as absent takes effect on a node that is already open, as
// -EINVAL.
TEST_F(KernelFront, RefineFollowsTheModelsRangesAndAbsentParameters) {
    ASSERT_EQ(0, simcard_set_param_range(0, 0, 0, PCM_PARAM_RATE, 48000, 48000));
    Fd pcm(kPlayback, O_RDWR);
    snd_pcm_hw_params p = any_params();
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_HW_REFINE, &p));
    EXPECT_EQ(48000u, iv(p, SNDRV_PCM_HW_PARAM_RATE).min);
    EXPECT_EQ(48000u, iv(p, SNDRV_PCM_HW_PARAM_RATE).max);
    simcard_set_params_absent(0, 0, 0, 1);
    // Opened up again, because the first refinement narrowed p to 48000 Hz. The error must not
    // depend on what an earlier call left there.
    p = any_params();
    EXPECT_EQ(-EINVAL, call(pcm.get(), SNDRV_PCM_IOCTL_HW_REFINE, &p));
}

// ---- PCM node: state machine and transfers -----------------------------

TEST_F(KernelFront, StateMachineOfAPlaybackStream) {
    // Start threshold 512, stop threshold 1024. With periods of 256 frames the first write leaves
    // the stream waiting and the second reaches 512 and starts it.
    Fd pcm(setup_playback(512, 1024));
    ASSERT_GE(pcm.get(), 0);
    // 256 stereo frames, one period.
    const std::vector<int16_t> period(2 * 256, 7);
    EXPECT_EQ(-EBADFD, write_frames(pcm.get(), period, 2)) << "before prepare";
    EXPECT_EQ(-EBADFD, call(pcm.get(), SNDRV_PCM_IOCTL_START));
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_PREPARE));
    EXPECT_EQ(SNDRV_PCM_STATE_PREPARED, pcm_state(pcm.get()));
    // Starting playback with nothing queued would be an underrun at once, so it is refused with
    // -EPIPE although the state allows a start.
    EXPECT_EQ(-EPIPE, call(pcm.get(), SNDRV_PCM_IOCTL_START)) << "an empty buffer";
    EXPECT_EQ(-EBADFD, call(pcm.get(), SNDRV_PCM_IOCTL_XRUN)) << "not running";
    // Below the start threshold the stream waits; at it, it runs.
    ASSERT_EQ(0, write_frames(pcm.get(), period, 2));
    EXPECT_EQ(SNDRV_PCM_STATE_PREPARED, pcm_state(pcm.get()));
    ASSERT_EQ(0, write_frames(pcm.get(), period, 2));
    EXPECT_EQ(SNDRV_PCM_STATE_RUNNING, pcm_state(pcm.get()));
    // Two different refusals while the stream runs: PREPARE says -EBUSY, HW_FREE says -EBADFD.
    // Neither changes the state, since the forced xrun afterwards still finds a running stream.
    EXPECT_EQ(-EBUSY, call(pcm.get(), SNDRV_PCM_IOCTL_PREPARE));
    EXPECT_EQ(-EBADFD, call(pcm.get(), SNDRV_PCM_IOCTL_HW_FREE));
    // A forced xrun: transfers fail with EPIPE until prepared.
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_XRUN));
    EXPECT_EQ(SNDRV_PCM_STATE_XRUN, pcm_state(pcm.get()));
    EXPECT_EQ(-EPIPE, write_frames(pcm.get(), period, 2));
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_PREPARE));
    ASSERT_EQ(0, write_frames(pcm.get(), period, 2));
    ASSERT_EQ(0, write_frames(pcm.get(), period, 2));
    // Drain lets the 512 queued frames play out before it stops, drop stops at once. Both end in
    // SETUP, so the stream needs another PREPARE before it can be used.
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_DRAIN));
    EXPECT_EQ(SNDRV_PCM_STATE_SETUP, pcm_state(pcm.get()));
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_PREPARE));
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_DROP));
    EXPECT_EQ(SNDRV_PCM_STATE_SETUP, pcm_state(pcm.get()));
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_HW_FREE));
    EXPECT_EQ(SNDRV_PCM_STATE_OPEN, pcm_state(pcm.get()));
    // HW_FREE took the parameters away, and without them there is nothing to drop.
    EXPECT_EQ(-EBADFD, call(pcm.get(), SNDRV_PCM_IOCTL_DROP));

    // The model's own record of the same stream. The two writes before the xrun and the two after
    // it count, the two refused ones do not: 4 writes of 256 frames at 4 bytes each, 4096 bytes.
    // started is 1 although the stream was started twice.
    simcard_stream s;
    ASSERT_EQ(0, simcard_stream_get(0, &s));
    EXPECT_EQ(1, s.ready);
    EXPECT_EQ(1, s.started);
    EXPECT_EQ(4u, s.writes);
    EXPECT_EQ(4u * 256 * 4, s.bytes_written);
    EXPECT_EQ(48000u, s.config.rate);
    EXPECT_EQ(256u, s.config.period_size);
}

TEST_F(KernelFront, PlayedBytesReachTheCardExactly) {
    Fd pcm(setup_playback(1, 1024));
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_PREPARE));
    // 3000 frames are almost three buffers of 1024, so the one call has to move them in parts, and
    // the comparison also covers the joins between those parts.
    std::vector<int16_t> samples(2 * 3000);
    // 37 is odd, so i * 37 does not repeat within 65536 steps, and the 6000 samples all differ
    // even after wrapping to 16 bits. A part that was lost, doubled or swapped cannot go
    // unnoticed.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 37);
    snd_pcm_sframes_t done = 0;
    ASSERT_EQ(0, write_frames(pcm.get(), samples, 2, &done));
    EXPECT_EQ(3000, done);
    std::vector<int16_t> got(samples.size());
    // Sizes are in bytes here: 6000 samples of 2 bytes are 12000.
    ASSERT_EQ(samples.size() * 2, simcard_stream_data(0, 0, got.data(), got.size() * 2));
    EXPECT_EQ(samples, got);
}

TEST_F(KernelFront, CaptureDeliversTheDevicesSource) {
    ASSERT_EQ(0, simcard_source_tone(0, 0, 1000.0, 0.5));
    // Periods of 480 frames, four to the buffer of 1920. The stop threshold is ten buffers, so a
    // reader that falls a little behind does not end the stream with an overrun.
    Fd pcm(setup_capture(1, 1920 * 10, 480, 4));
    ASSERT_GE(pcm.get(), 0);
    std::vector<int16_t> buf(48000);
    snd_xferi x{};
    x.buf = buf.data();
    // The capture is mono, so the number of samples is also the number of frames: 48000, one
    // second at 48 kHz.
    x.frames = buf.size();
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_READI_FRAMES, &x));
    EXPECT_EQ(48000, x.result);
    EXPECT_EQ(SNDRV_PCM_STATE_RUNNING, pcm_state(pcm.get())) << "a read starts capture";
    int crossings = 0;
    // Counts the steps from negative to non-negative, one in each cycle of the tone. One second of
    // 1000 Hz has 1000 of them, give or take those at the ends of the recording.
    for (size_t i = 1; i < buf.size(); ++i) crossings += buf[i - 1] < 0 && buf[i] >= 0;
    EXPECT_NEAR(1000, crossings, 2);
}

// Instant, the hardware is as far ahead as it goes without the stream
// running late: with the stop threshold at the buffer (256 x 4 frames), a
// period under it, so that a client that checks avail against the
// threshold, as alsa-lib does, sees no xrun; with one that never stops, a
// whole buffer. Playback keeps the rest queued, and a rewind takes back
// only that.
struct InstantLead {
    const char *name;
    bool capture;
    // Stop threshold in frames: 1024 is the whole buffer, ~0ul is a threshold that is not reached.
    unsigned long stop;
    // Frames the status must report as available after each transfer: room for playback, recorded
    // frames for capture.
    snd_pcm_uframes_t avail;
};

// gtest finds this function by the type of the parameter and uses it in its messages. Otherwise it
// would print the bytes of the structure.
void PrintTo(const InstantLead &c, std::ostream *os) { *os << c.name; }

class InstantStream : public KernelFront, public ::testing::WithParamInterface<InstantLead> {};

TEST_P(InstantStream, StaysBelowTheStopThreshold) {
    const InstantLead &c = GetParam();
    Fd pcm(c.capture ? setup_capture(1, c.stop, 256, 4) : setup_playback(1, c.stop, 256, 4));
    const int fd = pcm.get();
    ASSERT_GE(fd, 0);
    // The capture helper already leaves its stream ready to read, the playback helper stops at
    // SETUP.
    if (!c.capture) {
        ASSERT_EQ(0, call(fd, SNDRV_PCM_IOCTL_PREPARE));
    }
    const unsigned channels = c.capture ? 1 : 2;
    std::vector<int16_t> buffer(channels * 1024, 1);
    // Three rounds, each of a whole buffer, show that the lead is the same after every transfer
    // and does not add up.
    for (int round = 0; round < 3; ++round) {
        snd_xferi x{};
        x.buf = buffer.data();
        x.frames = 1024;
        ASSERT_EQ(0, call(fd, c.capture ? SNDRV_PCM_IOCTL_READI_FRAMES : SNDRV_PCM_IOCTL_WRITEI_FRAMES, &x));
        EXPECT_EQ(1024, x.result);
        snd_pcm_status st{};
        ASSERT_EQ(0, call(fd, SNDRV_PCM_IOCTL_STATUS, &st));
        EXPECT_EQ(SNDRV_PCM_STATE_RUNNING, static_cast<int>(st.state));
        // With the stop threshold at the buffer, the hardware stays one period short of it: 1024 -
        // 256 = 768. Playback then has 1024 - 768 = 256 frames queued, which is its delay. For
        // capture the delay is the 768 unread frames themselves.
        EXPECT_EQ(c.avail, st.avail);
        snd_pcm_sframes_t delay = 0;
        ASSERT_EQ(0, call(fd, SNDRV_PCM_IOCTL_DELAY, &delay));
        EXPECT_EQ(static_cast<snd_pcm_sframes_t>(c.capture ? c.avail : 1024 - c.avail), delay);
    }
    if (!c.capture) {
        // Asks for far more than the buffer holds. The call cuts the number down and writes back
        // what it did: 256 with the stop threshold at the buffer, 0 if the hardware has already
        // taken everything.
        snd_pcm_uframes_t n = 99999;
        ASSERT_EQ(0, call(fd, SNDRV_PCM_IOCTL_REWIND, &n));
        EXPECT_EQ(1024 - c.avail, n) << "what is queued";
        snd_pcm_status st{};
        ASSERT_EQ(0, call(fd, SNDRV_PCM_IOCTL_STATUS, &st));
        // After the rewind the application pointer stands where the hardware does, so nothing is
        // queued and the whole buffer is free.
        EXPECT_EQ(1024u, st.avail) << "the hardware stays where it was";
    }
    ASSERT_EQ(0, call(fd, SNDRV_PCM_IOCTL_DROP));
}

INSTANTIATE_TEST_SUITE_P(Streams, InstantStream,
                         ::testing::Values(InstantLead{"CaptureStoppingAtTheBuffer", true, 1024, 768},
                                           InstantLead{"CaptureNeverStopping", true, ~0ul, 1024},
                                           InstantLead{"PlaybackStoppingAtTheBuffer", false, 1024, 768},
                                           InstantLead{"PlaybackNeverStopping", false, ~0ul, 1024}),
                         [](const auto &info) { return std::string(info.param.name); });

// On the card's virtual clock, so that only the test decides when the
// stream runs dry (paced, a loaded host can let it run dry before the
// first check).
TEST_F(KernelFront, UnderrunOnTheCardsClockIsBrokenPipeUntilPrepared) {
    // From here on the stream's time moves through simcard_advance() and not with the host's
    // clock.
    simcard_set_virtual_clock();
    Fd pcm(setup_playback(1, 1024));
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_PREPARE));
    const std::vector<int16_t> period(2 * 256, 1);
    ASSERT_EQ(0, write_frames(pcm.get(), period, 2));
    EXPECT_EQ(SNDRV_PCM_STATE_RUNNING, pcm_state(pcm.get()));
    // 256 frames were queued and 255 are played, so one remains and the stream must still run.
    // This pins the underrun to the exact frame.
    simcard_advance(255);
    EXPECT_EQ(SNDRV_PCM_STATE_RUNNING, pcm_state(pcm.get())) << "a frame is left";
    // Far more than the one frame left. Once the stream is in XRUN, transfers and the delay query
    // all answer -EPIPE until PREPARE, which starts over with an empty buffer.
    simcard_advance(1024);
    EXPECT_EQ(SNDRV_PCM_STATE_XRUN, pcm_state(pcm.get()));
    EXPECT_EQ(-EPIPE, write_frames(pcm.get(), period, 2));
    snd_pcm_sframes_t delay;
    EXPECT_EQ(-EPIPE, call(pcm.get(), SNDRV_PCM_IOCTL_DELAY, &delay));
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_PREPARE));
    EXPECT_EQ(0, write_frames(pcm.get(), period, 2));
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_DROP));
}

// A write of eight buffers moves them a buffer at a time. At this pace a
// buffer lasts 20 ns, less than moving one takes: what the card sees between
// two parts is the host's delay, as a thread preempted inside the call would
// be, and the stream keeps running. tinyalsa 2.0's pcm_write fails a write
// that an underrun cuts short, which would end the library's worker.
TEST_F(KernelFront, PacedWriteIsNotCutShortByTheHostsDelayInsideIt) {
    // A million times real time.
    simcard_set_speed(1e6);
    Fd pcm(setup_playback(1, 1024));
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_PREPARE));
    const std::vector<int16_t> buffers(2 * 8 * 1024, 1);
    // Frames really moved, which tells a complete write from one that was cut short and still
    // returned 0.
    snd_pcm_sframes_t moved = 0;
    EXPECT_EQ(0, write_frames(pcm.get(), buffers, 2, &moved));
    EXPECT_EQ(8 * 1024, moved);
    // The next call comes late: that lateness is the client's.
    EXPECT_EQ(-EPIPE, write_frames(pcm.get(), buffers, 2));
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_DROP));
}

TEST_F(KernelFront, PacedWriteWaitsForRoomAndPollReportsIt) {
    simcard_set_speed(0.1);  // 4800 frames a second
    // The start threshold equals the buffer of 1024 frames, so the one write below both fills the
    // buffer and starts the stream.
    Fd pcm(setup_playback(1024, 1024));
    const int fd = pcm.get();
    ASSERT_EQ(0, call(fd, SNDRV_PCM_IOCTL_PREPARE));
    const std::vector<int16_t> buffer(2 * 1024, 1);
    ASSERT_EQ(0, write_frames(fd, buffer, 2));  // fills it and starts
    // Full: a non-blocking write would block.
    ASSERT_EQ(0, ::fcntl(fd, F_SETFL, O_NONBLOCK));
    const std::vector<int16_t> period(2 * 256, 1);
    // The hardware needs 256 / 4800 s, about 53 ms, to make room for this period. The attempt
    // follows right after the buffer was filled, so it finds too little room and returns without
    // waiting.
    EXPECT_EQ(-EAGAIN, write_frames(fd, period, 2));
    pollfd p{fd, POLLOUT, 0};
    // Returns as soon as there is room. The 2 s are just a limit, many times the whole buffer's
    // 213 ms.
    ASSERT_EQ(1, ::poll(&p, 1, 2000));
    EXPECT_TRUE(p.revents & POLLOUT);
    ASSERT_EQ(0, ::fcntl(fd, F_SETFL, 0));
    EXPECT_EQ(0, write_frames(fd, period, 2));
    ASSERT_EQ(0, call(fd, SNDRV_PCM_IOCTL_DROP));
}

// On the virtual clock a blocking transfer waits on the card's clock, and
// counts as settled meanwhile, as libsimcard's pcm_read and pcm_write do.
TEST_F(KernelFront, VirtualClockPacesBlockingTransfers) {
    // The test thread acts as the clock: it waits until the transfer has settled, looks at what
    // has been moved, and advances by one period. No step depends on how fast the host is.
    simcard_set_virtual_clock();
    Fd cap(setup_capture(1, 4096 * 10, 1024, 4));
    ASSERT_GE(cap.get(), 0);
    // 2048 mono frames, two periods, so the read needs two advances to finish.
    std::vector<int16_t> buf(2048);
    snd_xferi x{};
    x.buf = buf.data();
    x.frames = buf.size();
    // Written by the other thread without a lock. It is read after join(), which makes the write
    // visible here. done is atomic because it is looked at while the thread still runs.
    long rc = -1;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        rc = call(cap.get(), SNDRV_PCM_IOCTL_READI_FRAMES, &x);
        done = true;
    });
    // Asks the model how much the reader has taken so far. If the stream is not found the result
    // is a value that no comparison below expects, so the check fails.
    const auto bytes_read = [] {
        simcard_stream st{};
        return simcard_stream_get(0, &st) == 0 ? st.bytes_read : ~0ull;
    };
    // Waits up to 5000 ms until one transfer is blocked on the clock. Without it the checks could
    // run before the reader has even entered the call, and the advance could come too early.
    ASSERT_EQ(1, simcard_wait_settled(1, 5000));
    EXPECT_FALSE(done);
    EXPECT_EQ(0u, bytes_read());
    simcard_advance(1024);
    // A period came: the read took it and waits for the next.
    ASSERT_EQ(1, simcard_wait_settled(1, 5000));
    EXPECT_FALSE(done);
    // One period of 1024 frames at 2 bytes each.
    EXPECT_EQ(2048u, bytes_read());
    simcard_advance(1024);
    reader.join();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(2048, x.result);
    // The opposite case: the read has finished and no other transfer is under way, so the call
    // runs into its limit of 50 ms.
    EXPECT_EQ(-ETIMEDOUT, simcard_wait_settled(0, 50)) << "open, and no transfer waits";
    ASSERT_EQ(0, call(cap.get(), SNDRV_PCM_IOCTL_DROP));
    ::close(cap.release());

    Fd play(setup_playback(1, 4096, 1024, 4));
    ASSERT_EQ(0, call(play.get(), SNDRV_PCM_IOCTL_PREPARE));
    const std::vector<int16_t> buffer(2 * 4096, 1);
    ASSERT_EQ(0, write_frames(play.get(), buffer, 2));  // fills it and starts
    // Reset before the second thread exists, so the check below cannot see the value the reader
    // left.
    done = false;
    std::thread writer([&] {
        rc = write_frames(play.get(), std::vector<int16_t>(2 * 1024, 1), 2);
        done = true;
    });
    ASSERT_EQ(1, simcard_wait_settled(1, 5000));
    EXPECT_FALSE(done) << "a full buffer waits for the clock";
    // One period played makes room for exactly the 1024 frames the writer waits with. 3072 frames
    // remain queued, so the stream does not run dry.
    simcard_advance(1024);
    writer.join();
    EXPECT_EQ(0, rc);
    ASSERT_EQ(0, call(play.get(), SNDRV_PCM_IOCTL_DROP));
}

// ---- PCM node: checks in the kernel's order --------------------------------

enum class Arg { None, Bad, Zeroed, Value1 };

// One call on a freshly opened node, with an argument chosen so that more than one check could
// object. The expected error shows which check comes first.
struct OrderCase {
    const char *name;
    const char *node;
    bool configured;  // HW_PARAMS done: SETUP, else OPEN
    unsigned long request;
    // Used as an index into the args array of the test, so the enumerators and that array have to
    // keep the same order.
    Arg arg;
    long expected;
};

// Where a call could fail two ways, the error the kernel finds first; and
// the state checks of the calls that need hardware parameters.
const OrderCase kOrderCases[] = {
    {"FreeUnconfigured", kPlayback, false, SNDRV_PCM_IOCTL_HW_FREE, Arg::None, -EBADFD},
    {"SoftwareParamsCopiedInBeforeTheStateCheck", kPlayback, false, SNDRV_PCM_IOCTL_SW_PARAMS,
     Arg::Bad, -EFAULT},
    {"WriteStateCheckedBeforeTheCopyIn", kPlayback, false, SNDRV_PCM_IOCTL_WRITEI_FRAMES,
     Arg::Bad, -EBADFD},
    {"ReadStateCheckedBeforeTheCopyIn", kCapture, false, SNDRV_PCM_IOCTL_READI_FRAMES, Arg::Bad,
     -EBADFD},
    {"NonInterleavedWriteUnconfigured", kPlayback, false, SNDRV_PCM_IOCTL_WRITEN_FRAMES,
     Arg::Zeroed, -EBADFD},
    {"NonInterleavedWriteReadsItsChannelPointers", kPlayback, true,
     SNDRV_PCM_IOCTL_WRITEN_FRAMES, Arg::Zeroed, -EFAULT},
    {"NonInterleavedReadReadsItsRequest", kCapture, true, SNDRV_PCM_IOCTL_READN_FRAMES, Arg::Bad,
     -EFAULT},
    {"NoFramesAreNoTransferInAnyState", kPlayback, true, SNDRV_PCM_IOCTL_WRITEI_FRAMES,
     Arg::Zeroed, 0},
    {"TimestampArgumentIsNotRead", kPlayback, false, SNDRV_PCM_IOCTL_TSTAMP, Arg::Bad, 0},
    {"PauseBeforeAnyParametersIsNotSupported", kPlayback, false, SNDRV_PCM_IOCTL_PAUSE,
     Arg::Value1, -ENOSYS},
    {"PauseOfAStreamNotRunning", kPlayback, true, SNDRV_PCM_IOCTL_PAUSE, Arg::Value1, -EBADFD},
};

class CheckOrder : public KernelFront, public ::testing::WithParamInterface<OrderCase> {};

// An argument at a bad address tells whether it was read. -EFAULT means that the copy came before
// the state check, -EBADFD that the state was checked first, and 0 that the address was not used
// at all.
TEST_P(CheckOrder, FirstErrorIsTheKernels) {
    const OrderCase &c = GetParam();
    Fd pcm(open_node(c.node, c.configured));
    ASSERT_GE(pcm.get(), 0);
    // Read as a transfer request, zeros mean no buffers and no frames. That is why the interleaved
    // write succeeds with nothing to do, while the non-interleaved one fails on its missing list
    // of channel pointers.
    std::vector<char> zeroed(256);
    // In the order of Arg: None, Bad, Zeroed, Value1. The last one is the number itself in place
    // of an address.
    void *const args[] = {nullptr, kBadAddress, zeroed.data(), by_value(1)};
    EXPECT_EQ(c.expected, call(pcm.get(), c.request, args[static_cast<int>(c.arg)]));
}

INSTANTIATE_TEST_SUITE_P(Calls, CheckOrder, ::testing::ValuesIn(kOrderCases),
                         [](const auto &info) { return std::string(info.param.name); });

// One plain read() and the errno it must leave.
struct ReadCase {
    const char *name;
    const char *node;
    bool configured;
    // read() counts in bytes, not frames. 4 passes the check for whole frames and 3 does not. Both
    // are tried in the same state, and 3 gives EINVAL, so the size is checked before whether the
    // stream is prepared.
    size_t bytes;
    // Positive, unlike the expected values of the ioctl tables, because read() returns -1 and
    // leaves the code in errno.
    int expected_errno;
};

// read() of a PCM node: capture only, whole frames, after HW_PARAMS and
// PREPARE, as the kernel's read.
const ReadCase kReads[] = {
    {"CaptureUnconfigured", kCapture, false, 4, EBADFD},
    {"CaptureNotPrepared", kCapture, true, 4, EBADFD},
    {"PartOfAFrame", kCapture, true, 3, EINVAL},
    {"Playback", kPlayback, true, 4, EINVAL},
};

class NodeRead : public KernelFront, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(NodeRead, AnswersAsTheKernel) {
    const ReadCase &c = GetParam();
    Fd pcm(open_node(c.node, c.configured));
    ASSERT_GE(pcm.get(), 0);
    char buf[8];
    EXPECT_EQ(-1, ::read(pcm.get(), buf, c.bytes));
    EXPECT_EQ(c.expected_errno, errno);
}

INSTANTIATE_TEST_SUITE_P(Nodes, NodeRead, ::testing::ValuesIn(kReads),
                         [](const auto &info) { return std::string(info.param.name); });

// The transfer structures are zeroed and get just a frame count, so their buffer is null. A write
// treats that as a request for silence and moves all its frames; a read has nowhere to put them
// and is refused with -EINVAL.
TEST_F(KernelFront, ANullBufferPlaysSilenceAndCapturesNothing) {
    Fd play(setup_playback(1, 1024));
    ASSERT_EQ(0, call(play.get(), SNDRV_PCM_IOCTL_PREPARE));
    snd_xferi x{};
    x.frames = 256;
    EXPECT_EQ(0, call(play.get(), SNDRV_PCM_IOCTL_WRITEI_FRAMES, &x));
    EXPECT_EQ(256, x.result);
    // Filled with 7 beforehand, so the zeros found afterwards must have come from the card.
    std::vector<int16_t> got(2 * 256, 7);
    ASSERT_EQ(got.size() * 2, simcard_stream_data(0, 0, got.data(), got.size() * 2));
    EXPECT_EQ(std::vector<int16_t>(got.size(), 0), got);
    Fd cap(setup_capture(1, 1024, 256, 4));
    snd_xferi y{};
    y.frames = 256;
    EXPECT_EQ(-EINVAL, call(cap.get(), SNDRV_PCM_IOCTL_READI_FRAMES, &y));
}

TEST_F(KernelFront, ReadOfAPreparedCaptureNodeReadsFrames) {
    ASSERT_EQ(0, simcard_source_tone(0, 0, 1000.0, 0.5));
    Fd pcm(setup_capture(1, 1920 * 10, 480, 4));
    ASSERT_GE(pcm.get(), 0);
    // 4800 frames are ten periods, or two and a half buffers, so the one read() has to wait for
    // and collect several parts.
    std::vector<int16_t> buf(4800);
    // The answer is in bytes, 9600, where READI_FRAMES would report 4800 frames.
    EXPECT_EQ(static_cast<ssize_t>(buf.size() * 2), ::read(pcm.get(), buf.data(), buf.size() * 2));
    EXPECT_EQ(SNDRV_PCM_STATE_RUNNING, pcm_state(pcm.get())) << "a read starts capture";
    simcard_stream s;
    ASSERT_EQ(0, simcard_stream_get(0, &s));
    EXPECT_EQ(buf.size() * 2, s.bytes_read);
}

// The ioctl's argument is the flag, 1 to pause and 0 to go on, not the address of one. Asking for
// the state the stream already has is an error in both directions, and neither refused call
// disturbs the stream.
TEST_F(KernelFront, PauseTakesItsFlagByValue) {
    Fd pcm(setup_playback(1, 1024));
    const int fd = pcm.get();
    ASSERT_EQ(0, call(fd, SNDRV_PCM_IOCTL_PREPARE));
    ASSERT_EQ(0, write_frames(fd, std::vector<int16_t>(2 * 256, 1), 2));
    ASSERT_EQ(SNDRV_PCM_STATE_RUNNING, pcm_state(fd));
    EXPECT_EQ(0, call(fd, SNDRV_PCM_IOCTL_PAUSE, by_value(1)));
    EXPECT_EQ(SNDRV_PCM_STATE_PAUSED, pcm_state(fd));
    EXPECT_EQ(-EBADFD, call(fd, SNDRV_PCM_IOCTL_PAUSE, by_value(1))) << "paused already";
    EXPECT_EQ(0, call(fd, SNDRV_PCM_IOCTL_PAUSE, by_value(0)));
    EXPECT_EQ(SNDRV_PCM_STATE_RUNNING, pcm_state(fd));
    EXPECT_EQ(-EBADFD, call(fd, SNDRV_PCM_IOCTL_PAUSE, by_value(0))) << "not paused";
}

// ---- PCM node: moving the application pointer ------------------------------

struct PointerStep {
    unsigned long request;  // REWIND or FORWARD
    // Frames the caller puts into the argument.
    snd_pcm_uframes_t asked;
    // Frames the call says it moved, written back into the same argument. It is less than asked
    // when a limit was reached, and 0 when nothing could be moved.
    snd_pcm_sframes_t moved;
    // Where the application pointer must stand afterwards, counted in frames from the start of the
    // stream.
    snd_pcm_uframes_t appl_after;
};

struct PointerCase {
    const char *name;
    bool capture;
    // Run in order on one stream, each step from where the one before left the pointer. Inserting
    // or removing a step changes what the later ones must expect.
    std::vector<PointerStep> steps;
};

// On the virtual clock, with the clock held still and stop thresholds that
// never stop: playback has written a full buffer of 4096 frames that the
// hardware has not consumed; capture has read 3072 of the 4096 frames the
// hardware produced. Rewind goes back over what is rewindable, forward
// over what is available, no further.
const PointerCase kPointerCases[] = {
    {"Playback",
     false,
     {{SNDRV_PCM_IOCTL_REWIND, 1000, 1000, 3096},
      {SNDRV_PCM_IOCTL_FORWARD, 5000, 1000, 4096},
      {SNDRV_PCM_IOCTL_FORWARD, 1, 0, 4096},
      {SNDRV_PCM_IOCTL_REWIND, 99999, 4096, 0},
      {SNDRV_PCM_IOCTL_REWIND, 1, 0, 0},
      {SNDRV_PCM_IOCTL_FORWARD, 0, 0, 0},
      {SNDRV_PCM_IOCTL_FORWARD, 100, 100, 100}}},
    {"Capture",
     true,
     {{SNDRV_PCM_IOCTL_FORWARD, 5000, 1024, 4096},
      {SNDRV_PCM_IOCTL_REWIND, 5000, 4096, 0},
      {SNDRV_PCM_IOCTL_FORWARD, 3000, 3000, 3000},
      {SNDRV_PCM_IOCTL_REWIND, 0, 0, 3000},
      {SNDRV_PCM_IOCTL_REWIND, 1000, 1000, 2000}}},
};

class ApplicationPointer : public KernelFront,
                           public ::testing::WithParamInterface<PointerCase> {};

TEST_P(ApplicationPointer, MovesByWhatItCanAndSaysHowFar) {
    const PointerCase &c = GetParam();
    simcard_set_virtual_clock();
    // Both buffers hold 4 * 1024 = 4096 frames, the number the limits in the table are based on.
    Fd pcm(c.capture ? setup_capture(1, ~0ul, 1024, 4) : setup_playback(1, ~0ul, 1024, 4));
    const int fd = pcm.get();
    ASSERT_GE(fd, 0);
    if (c.capture) {
        // Started explicitly, since the frames have to be recorded before the first read.
        // Advancing by 4096 fills the buffer exactly, and the read of 3072 leaves 1024 frames to
        // move forward over.
        ASSERT_EQ(0, call(fd, SNDRV_PCM_IOCTL_START));
        simcard_advance(4096);
        std::vector<int16_t> buf(3072);
        snd_xferi x{};
        x.buf = buf.data();
        x.frames = buf.size();
        ASSERT_EQ(0, call(fd, SNDRV_PCM_IOCTL_READI_FRAMES, &x));
        ASSERT_EQ(3072, x.result);
    } else {
        ASSERT_EQ(0, call(fd, SNDRV_PCM_IOCTL_PREPARE));
        // Fills the buffer and, with a start threshold of 1, starts the stream. The clock stands
        // still, so all 4096 frames remain rewindable.
        ASSERT_EQ(0, write_frames(fd, std::vector<int16_t>(2 * 4096, 1), 2));
    }
    for (const PointerStep &step : c.steps) {
        // Adds the step to the message of a failure, such as "rewind 1000", since all steps share
        // the same lines of code.
        SCOPED_TRACE(std::string(step.request == SNDRV_PCM_IOCTL_REWIND ? "rewind " : "forward ") +
                     std::to_string(step.asked));
        snd_pcm_uframes_t n = step.asked;
        ASSERT_EQ(0, call(fd, step.request, &n));
        EXPECT_EQ(step.moved, static_cast<snd_pcm_sframes_t>(n));
        snd_pcm_status s{};
        ASSERT_EQ(0, call(fd, SNDRV_PCM_IOCTL_STATUS, &s));
        // The room follows from the pointer. For playback it is 0 + 4096 - appl, what the hardware
        // has played plus the buffer less what was written; for capture it is 4096 - appl, what
        // was recorded less what was read. Both come to the same expression.
        EXPECT_EQ(step.appl_after, s.appl_ptr);
        // The hardware stands at frame 0 (playback) or 4096 (capture).
        EXPECT_EQ(4096 - step.appl_after, s.avail);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, ApplicationPointer, ::testing::ValuesIn(kPointerCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Runs on a node without parameters. A move by 0 frames returns before the state is looked at, any
// other is refused.
TEST_F(KernelFront, PointerMovesAnswerTheStateAndWriteTheErrorBack) {
    Fd pcm(kPlayback, O_RDWR);
    snd_pcm_uframes_t n = 0;
    EXPECT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_REWIND, &n)) << "no frames: no state check";
    n = 10;
    EXPECT_EQ(-EBADFD, call(pcm.get(), SNDRV_PCM_IOCTL_FORWARD, &n));
    // The argument doubles as the result, so the error is stored in it as well. The type is
    // unsigned, hence the cast back to a signed count.
    EXPECT_EQ(-EBADFD, static_cast<snd_pcm_sframes_t>(n));
    EXPECT_EQ(-EFAULT, call(pcm.get(), SNDRV_PCM_IOCTL_REWIND, kBadAddress));
}

// ---- PCM node: a transfer blocked in one thread, the stream stopped in another

struct InterruptCase {
    const char *name;
    bool capture;
    bool moved_first;  // the transfer moves frames before it waits
    // Made one after the other without a pause, so the stream may already be in its last state
    // before the blocked thread gets to look at it.
    std::vector<unsigned long> calls;  // from the other thread while it waits
    long error;                        // its answer when it moved nothing
    // State after all the calls, once the transfer has returned.
    int state_after;
    bool paced = false;  // at a crawl in paced mode, else on the virtual clock
};

// The cases with FREE or PREPARE after DROP are the delicate ones. The waiting thread may wake to
// a stream that is PREPARED again and looks usable, yet its transfer must still end with what it
// moved or with -EBADFD, as if it had seen the DROP itself.
const InterruptCase kInterrupts[] = {
    {"DropEndsAWriteWithWhatItMoved", false, true, {SNDRV_PCM_IOCTL_DROP}, 0,
     SNDRV_PCM_STATE_SETUP},
    {"DropEndsAWriteThatMovedNothing", false, false, {SNDRV_PCM_IOCTL_DROP}, -EBADFD,
     SNDRV_PCM_STATE_SETUP},
    {"FreeAfterDropEndsAWrite", false, false, {SNDRV_PCM_IOCTL_DROP, SNDRV_PCM_IOCTL_HW_FREE},
     -EBADFD, SNDRV_PCM_STATE_OPEN},
    {"PrepareAfterDropEndsAWrite", false, false, {SNDRV_PCM_IOCTL_DROP, SNDRV_PCM_IOCTL_PREPARE},
     -EBADFD, SNDRV_PCM_STATE_PREPARED},
    {"XrunEndsAWrite", false, false, {SNDRV_PCM_IOCTL_XRUN}, -EPIPE, SNDRV_PCM_STATE_XRUN},
    {"DropEndsAReadWithWhatItMoved", true, true, {SNDRV_PCM_IOCTL_DROP}, 0,
     SNDRV_PCM_STATE_SETUP},
    {"DropEndsAReadThatMovedNothing", true, false, {SNDRV_PCM_IOCTL_DROP}, -EBADFD,
     SNDRV_PCM_STATE_SETUP},
    {"FreeAfterDropEndsARead", true, true, {SNDRV_PCM_IOCTL_DROP, SNDRV_PCM_IOCTL_HW_FREE}, 0,
     SNDRV_PCM_STATE_OPEN},
    {"PrepareAfterDropEndsARead", true, false, {SNDRV_PCM_IOCTL_DROP, SNDRV_PCM_IOCTL_PREPARE},
     -EBADFD, SNDRV_PCM_STATE_PREPARED},
    {"DropEndsAPacedWrite", false, false, {SNDRV_PCM_IOCTL_DROP}, -EBADFD, SNDRV_PCM_STATE_SETUP,
     true},
    {"DropEndsAPacedRead", true, false, {SNDRV_PCM_IOCTL_DROP}, -EBADFD, SNDRV_PCM_STATE_SETUP,
     true},
};

class BlockedTransferThreads : public KernelFront, public ::testing::WithParamInterface<InterruptCase> {};

// On the virtual clock held still (or paced at 48 frames a second), the
// transfer waits until the other thread's calls end its wait: it returns
// the frames it moved (the buffer of playback, the one period of capture
// the clock produced), or the error.
TEST_P(BlockedTransferThreads, EndsWhenAnotherThreadStopsTheStream) {
    const InterruptCase &c = GetParam();
    // At 48 frames a second a period of 1024 takes about 21 s, longer than the 5 s and 10 s limits
    // below together. A paced transfer that returns in time was thus ended by the other thread and
    // not by the arrival of a period.
    if (c.paced) simcard_set_speed(0.001);
    else simcard_set_virtual_clock();
    Fd pcm(c.capture ? setup_capture(1, 1u << 30, 1024, 4) : setup_playback(1, 4096, 1024, 4));
    const int fd = pcm.get();
    ASSERT_GE(fd, 0);
    if (!c.capture) {
        ASSERT_EQ(0, call(fd, SNDRV_PCM_IOCTL_PREPARE));
        // To make a write wait without moving anything, the buffer is filled first. Otherwise it
        // starts out empty and the transfer moves 4096 frames of its own before it waits.
        if (!c.moved_first) {
            ASSERT_EQ(0, write_frames(fd, std::vector<int16_t>(2 * 4096, 1), 2));
        }
    }
    // Each size is more than can be had: capture asks for two periods and gets one at most, the
    // writes want 1024 frames beyond the room in the buffer.
    const unsigned frames = c.capture ? 2048 : c.moved_first ? 4096 + 1024 : 1024;
    std::vector<int16_t> buf(frames * (c.capture ? 1 : 2));
    snd_xferi x{};
    x.buf = buf.data();
    x.frames = frames;
    // Carries the ioctl's answer out of the thread. Unlike join(), a future can be waited for with
    // a time limit, so a transfer that does not end becomes a failed check and not a hanging test.
    std::promise<long> answer;
    std::future<long> answered = answer.get_future();
    std::thread transfer([&] {
        answer.set_value(call(fd, c.capture ? SNDRV_PCM_IOCTL_READI_FRAMES
                                            : SNDRV_PCM_IOCTL_WRITEI_FRAMES,
                              &x));
    });
    // Settled: the transfer waits on the clock. A paced wait does not
    // announce itself, so the count is taken in slices, up to 5 s.
    const auto waits = [] {
        // 100 slices of 50 ms, leaving the loop with the first one that succeeds.
        for (int slice = 0; slice < 100; ++slice)
            if (simcard_wait_settled(1, 50) == 1) return true;
        return false;
    };
    // The checks from here to join() are EXPECT, because returning early would destroy a running
    // thread and end the process.
    EXPECT_TRUE(waits()) << "the transfer waits";
    if (c.capture && c.moved_first) {
        // Gives the read one of its two periods. The second wait makes sure that this period has
        // been taken before the stream is stopped.
        simcard_advance(1024);
        EXPECT_TRUE(waits()) << "took a period, waits for the next";
    }
    for (unsigned long request : c.calls) EXPECT_EQ(0, call(fd, request));
    const bool ended = answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the transfer still waits";
    if (!ended) simcard_reset();  // the card it waits on goes: it ends
    transfer.join();
    const snd_pcm_sframes_t moved = c.capture ? 1024 : 4096;
    // A transfer that moved something returns 0 and reports the frames in result: 1024 for
    // capture, 4096 for playback. One that moved nothing returns the error and has it in result
    // too.
    EXPECT_EQ(c.moved_first ? 0 : c.error, answered.get());
    EXPECT_EQ(c.moved_first ? moved : c.error, x.result);
    EXPECT_EQ(c.state_after, pcm_state(fd));
}

INSTANTIATE_TEST_SUITE_P(Calls, BlockedTransferThreads, ::testing::ValuesIn(kInterrupts),
                         [](const auto &info) { return std::string(info.param.name); });

// A PCM node has one user at a time. What a second open gets depends on O_NONBLOCK: EBUSY at once,
// or a wait until the first user closes.
TEST_F(KernelFront, BusyNodeRefusesANonBlockingOpenAndMakesABlockingOneWait) {
    Fd first(kPlayback, O_RDWR);
    ASSERT_GE(first.get(), 0);
    EXPECT_EQ(-1, ::open(kPlayback, O_RDWR | O_NONBLOCK));
    EXPECT_EQ(EBUSY, errno);
    // The refused open is a record, not ready and closed.
    ASSERT_EQ(1u, simcard_stream_count());
    // Record 0 belongs to the refused open. The first open has set no parameters and is not
    // counted.
    simcard_stream s;
    ASSERT_EQ(0, simcard_stream_get(0, &s));
    EXPECT_EQ(0, s.ready);
    EXPECT_EQ(1, s.closed);
    EXPECT_EQ(0u, s.device);
    Fd capture(kCapture, O_RDWR | O_NONBLOCK);
    EXPECT_GE(capture.get(), 0) << "the other direction is another node";
    std::atomic<bool> opened{false};
    // Opens and closes the node again within the thread, leaving just the outcome in opened.
    std::thread second([&] {
        Fd fd(kPlayback, O_RDWR);
        opened = fd.get() >= 0;
    });
    // Gives the thread time to reach its open. On a slow host it might not get there, in which
    // case the check below still holds, so the delay cannot cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(opened.load()) << "opened while busy";
    ::close(first.release());
    second.join();
    EXPECT_TRUE(opened.load());
}

// dup() makes a second descriptor for the same open file. Closing the original must not end the
// stream; the card counts it as open until the last descriptor goes. Both are plain ints because
// the order of the closes is what is tested.
TEST_F(KernelFront, DuplicatesShareTheOpenFile) {
    const int fd = setup_playback(1, 1024);
    ASSERT_GE(fd, 0);
    const int copy = ::dup(fd);
    ASSERT_GE(copy, 0);
    ASSERT_EQ(0, ::close(fd));
    EXPECT_EQ(1u, simcard_open_pcms()) << "still open through the copy";
    int v;
    EXPECT_EQ(0, call(copy, SNDRV_PCM_IOCTL_PVERSION, &v));
    ASSERT_EQ(0, ::close(copy));
    EXPECT_EQ(0u, simcard_open_pcms());
}

// ---- faults --------------------------------------------------------------

TEST_F(KernelFront, MissingNodesAreNoSuchFile) {
    // Two of these, pcmC0D5p and pcmC0D30c, are PCM nodes of card 0, and they account for the two
    // records counted below. The rest name another card or are not PCM nodes.
    const char *absent[] = {"/dev/snd/controlC1", "/dev/snd/pcmC0D5p", "/dev/snd/pcmC0D30c",
                            "/dev/snd/timer", "/dev/snd/pcmC9D0p"};
    for (const char *path : absent) {
        EXPECT_EQ(-1, ::open(path, O_RDWR)) << path;
        EXPECT_EQ(ENOENT, errno) << path;
    }
    // Each open of a node of the present card is a record, the others none.
    EXPECT_EQ(2u, simcard_stream_count());
    // Nodes that exist can be taken away as well: first the playback node, then, through the mixer
    // fault, the control node. Both then answer like a path that was not there from the start.
    ASSERT_EQ(0, simcard_set_pcm_present(0, 0, 0, 0));
    EXPECT_EQ(-1, ::open(kPlayback, O_RDWR));
    EXPECT_EQ(ENOENT, errno);
    simcard_fail_mixer_open(0, 1);
    EXPECT_EQ(-1, ::open(kControl, O_RDWR));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(KernelFront, FailingTransfersAndStartsAreInputOutputErrors) {
    Fd pcm(setup_playback(1, 1024));
    ASSERT_EQ(0, call(pcm.get(), SNDRV_PCM_IOCTL_PREPARE));
    // Lets one write through and fails the next, so the error meets a stream that is already
    // running.
    simcard_fail_write_after(0, 0, 1);
    const std::vector<int16_t> period(2 * 256, 1);
    EXPECT_EQ(0, write_frames(pcm.get(), period, 2));
    EXPECT_EQ(-EIO, write_frames(pcm.get(), period, 2));
    simcard_fail_write_after(0, 0, -1);
    // Set for the capture direction. Parameters and PREPARE still succeed, and the fault shows at
    // START.
    simcard_fail_pcm_start(0, 0, 1, 1);
    Fd capture(kCapture, O_RDWR);
    snd_pcm_hw_params p = open_params(1, 48000, 256, 4);
    ASSERT_EQ(0, call(capture.get(), SNDRV_PCM_IOCTL_HW_PARAMS, &p));
    ASSERT_EQ(0, call(capture.get(), SNDRV_PCM_IOCTL_PREPARE));
    EXPECT_EQ(-EIO, call(capture.get(), SNDRV_PCM_IOCTL_START));
}

// The inner blocks matter: each descriptor is closed at the end of its block, which frees the node
// for the next open and marks the record as closed before it is examined.
TEST_F(KernelFront, OnlyAnOpenThatSetsParametersIsAStream) {
    {
        Fd query(kPlayback, O_RDWR);
        snd_pcm_hw_params p = any_params();
        ASSERT_EQ(0, call(query.get(), SNDRV_PCM_IOCTL_HW_REFINE, &p));
    }
    EXPECT_EQ(0u, simcard_stream_count()) << "a capability query";
    {
        Fd failed(kPlayback, O_RDWR);
        // Nine channels are more than the device's eight, so the request fails. Unlike the query
        // above, it still leaves a record.
        snd_pcm_hw_params p = open_params(9, 44100, 300, 3);
        ASSERT_EQ(-EINVAL, call(failed.get(), SNDRV_PCM_IOCTL_HW_PARAMS, &p));
    }
    ASSERT_EQ(1u, simcard_stream_count());
    simcard_stream s;
    ASSERT_EQ(0, simcard_stream_get(0, &s));
    // Not ready, because the parameters were refused. The configuration kept is the one asked for
    // and not one adjusted to the device, so a test can see what its client tried.
    EXPECT_EQ(0, s.ready);
    EXPECT_EQ(1, s.closed);
    EXPECT_EQ(9u, s.config.channels) << "what was asked";
    EXPECT_EQ(44100u, s.config.rate);
    EXPECT_EQ(300u, s.config.period_size);
    EXPECT_EQ(3u, s.config.period_count);
}

// The descriptors stay open across the reset, but the card behind them is gone, so their ioctls
// answer -ENODEV. They do not become valid for the new card at the same path.
TEST_F(KernelFront, AResetCardIsGoneForOldDescriptors) {
    Fd ctl(kControl, O_RDWR);
    Fd pcm(kPlayback, O_RDWR);
    simcard_reset();
    snd_ctl_card_info info{};
    EXPECT_EQ(-ENODEV, call(ctl.get(), SNDRV_CTL_IOCTL_CARD_INFO, &info));
    EXPECT_EQ(-ENODEV, call(pcm.get(), SNDRV_PCM_IOCTL_PREPARE));
    // Non-blocking, so that a node still held by the old stream would fail with EBUSY and not
    // leave the test waiting.
    Fd again(kPlayback, O_RDWR | O_NONBLOCK);
    EXPECT_GE(again.get(), 0) << "the old stream no longer holds the node";
}

}  // namespace
