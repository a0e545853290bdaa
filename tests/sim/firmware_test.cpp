// SPDX-License-Identifier: MIT
// The firmware model against the device's command table: good conversations
// byte for byte, every strictness rule, the service lock, and the disk side
// that standard tools and kernel drivers talk to.
#include "firmware.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tqsim {
namespace {

using Bytes = std::vector<uint8_t>;

// Not zero, so that a stray zero written past the delivered bytes, or into the buffer of a failed
// command, is noticed in RunStep.
constexpr uint8_t kUntouched = 0xEE;  // what the host buffer holds before a command
// The client of each step that does not call From(). It is not 0, because the firmware treats
// client 0 as unknown and leaves it out of the overlap count.
constexpr uint32_t kClient = 4242;

// ---- command blocks as a host builds them ----

Bytes Vendor(uint8_t op, uint32_t address, uint32_t length, Bytes params) {
    // Address and length go in with the high byte first, in bytes 2 to 5 and 6 to 9: address
    // 0x12345004 becomes 12 34 50 04. Parameters not given stay zero, which the firmware insists
    // on for the unused ones.
    Bytes cdb(16, 0);
    cdb[0] = op;
    cdb[1] = 0x07;
    for (int i = 0; i < 4; ++i) {
        cdb[2 + i] = static_cast<uint8_t>(address >> (24 - 8 * i));
        cdb[6 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    }
    // There is room for six parameters, bytes 10 to 15, and the loop does not check it.
    for (size_t i = 0; i < params.size(); ++i) cdb[10 + i] = params[i];
    return cdb;
}
// Byte 10 picks the command group and byte 11 the command within it. Group 0xFF holds the tag and
// the lock and status queries, 0x01 the procedure calls, 0x02 the vendor data.
Bytes TagCdb() {
    return Vendor(0xC5, 0, 4, {0xFF, 0x02});
}
Bytes IsLockCdb() {
    return Vendor(0xC5, 0, 16, {0xFF, 0x03});
}
Bytes IsFinishCdb() {
    return Vendor(0xC5, 0, 16, {0xFF, 0x04});
}
Bytes LockCdb() {
    return Vendor(0xC5, 0, 16, {0xFF, 0x05});
}
Bytes UnlockCdb() {
    return Vendor(0xC5, 0, 16, {0xFF, 0x06});
}
// The length counts the terminating zero, so "sum" needs 4, and the empty name needs 1.
Bytes ProcNameCdb(uint32_t length) {
    return Vendor(0xC5, 0, length, {0x01, 0x01});
}
Bytes ProcAddrCdb() {
    return Vendor(0xC5, 0, 4, {0x01, 0x02});
}
// The address and length used here must come back unchanged in ResultCdb, or the firmware refuses
// the result as out of sequence.
Bytes CallCdb(uint32_t a, uint32_t n) {
    return Vendor(0xC5, a, n, {0x01, 0x03});
}
Bytes ResultCdb(uint32_t a, uint32_t n) {
    return Vendor(0xC5, a, n, {0x01, 0x04});
}
// The code takes byte 12, which leaves bytes 13 to 15 as the ones that must be zero; for the tag
// and status commands that range starts at 12.
Bytes VGetCdb(uint8_t code, uint32_t n) {
    return Vendor(0xC5, 0, n, {0x02, 0x01, code});
}
// Collects what a VGetCdb with the same code and the same length asked for. One request serves one
// fetch.
Bytes VFetchCdb(uint8_t code, uint32_t n) {
    return Vendor(0xC5, 0, n, {0x02, 0x02, code});
}
Bytes VSetCdb(uint8_t code, uint32_t n) {
    return Vendor(0xC5, 0, n, {0x02, 0x03, code});
}
Bytes MemReadCdb(uint32_t a, uint32_t n) {
    return Vendor(0xC3, a, n, {});
}
Bytes MemWriteCdb(uint32_t a, uint32_t n) {
    return Vendor(0xC4, a, n, {});
}
// Works on a copy, so a case can spoil a single byte of an otherwise valid block.
Bytes With(Bytes cdb, size_t index, uint8_t value) {
    cdb[index] = value;
    return cdb;
}

// Data words have the low byte first, the opposite of the fields in the command block: Le(0x10) is
// 10 00 00 00.
Bytes Le(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The + 1 takes the terminating zero along, since the firmware rejects a name without one.
Bytes Name(const char* name) {
    return Bytes(name, name + std::strlen(name) + 1);
}
// i * 7 alone repeats every 256 bytes. Adding i >> 8 shifts each block of 256 by one, so within
// 0x10000 bytes no two such blocks are equal and data that lands in the wrong block is caught.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

// ---- one command of a conversation and what it must answer ----

struct Step {
    Bytes cdb;
    Direction dir = Direction::kNone;
    Bytes out;            // data to the device
    // Kept apart from the sizes of `in` and `out`, because the host's length may differ from what
    // is delivered or from what the block says, and several cases depend on that.
    uint32_t length = 0;  // host dxfer length
    // Microseconds. The steps do not inherit the time of the step before: one without At() runs at
    // 0, even after later ones.
    uint64_t now = 0;
    uint32_t client = kClient;

    uint8_t status = kStatusGood;
    uint8_t key = 0;
    uint8_t asc = 0;
    Bytes in;                   // expected data from the device, exactly `delivered` bytes
    bool status_reply = false;  // `in` is a _SERVICE_STATUS: bytes 4..7 are not compared
    bool no_buffer = false;     // the host passes a null buffer whatever the length

    // This and the setters below change the step in place and return a reference, so they chain on
    // a temporary such as Tag().At(10). The step has to be copied out within the same expression;
    // a stored reference would dangle.
    Step& At(uint64_t t) {
        now = t;
        return *this;
    }
    Step& From(uint32_t c) {
        client = c;
        return *this;
    }
    // Clears `in` because a failed command must deliver nothing. The host length stays, so RunStep
    // still has a buffer in which to look for stray writes.
    Step& Fails(uint8_t sense_key, uint8_t code) {
        status = kStatusCheckCondition;
        key = sense_key;
        asc = code;
        in.clear();
        return *this;
    }
    Step& Illegal(uint8_t code) { return Fails(kSenseIllegalRequest, code); }
    // Changes the host's length alone. Status(LockCdb(), 0) with Host(8) gives a block that says
    // 16 against a transfer of 8.
    Step& Host(uint32_t dxfer) {
        length = dxfer;
        return *this;
    }
    Step& Dir(Direction d) {
        dir = d;
        return *this;
    }
    // The length is kept, so the firmware is told of bytes for which it has no pointer.
    Step& NoBuffer() {
        no_buffer = true;
        return *this;
    }
};

// `expect` may be shorter than `length`: an inquiry with room for 96 bytes delivers 36, and
// RunStep checks that the other 60 were left alone.
Step In(Bytes cdb, uint32_t length, Bytes expect) {
    Step s;
    s.cdb = std::move(cdb);
    s.dir = Direction::kFromDevice;
    s.length = length;
    s.in = std::move(expect);
    return s;
}
Step Out(Bytes cdb, Bytes data) {
    Step s;
    s.cdb = std::move(cdb);
    s.dir = Direction::kToDevice;
    // Has to be read before the data is moved away on the next line.
    s.length = static_cast<uint32_t>(data.size());
    s.out = std::move(data);
    return s;
}
// Four words of four bytes: size, reply number, result and zero. The reply number is 0 here, which
// fits because RunStep blanks those bytes in what it received.
Bytes StatusBytes(uint32_t size, uint32_t result) {
    return Cat(Cat(Cat(Le(size), Le(0)), Le(result)), Le(0));
}
// For replies whose number does not matter. A test of the number itself builds the step with In(),
// which leaves status_reply false.
Step Status(Bytes cdb, uint8_t answer) {
    Step s = In(std::move(cdb), 16, StatusBytes(16, answer));
    s.status_reply = true;
    return s;
}
Step Tag() {
    return In(TagCdb(), 4, {'T', 'Q', 'M', 'B'});
}
Step Lock(uint8_t answer) {
    return Status(LockCdb(), answer);
}
Step Unlock(uint8_t answer) {
    return Status(UnlockCdb(), answer);
}
Step IsLock(uint8_t answer) {
    return Status(IsLockCdb(), answer);
}
Step IsFinish(uint8_t answer) {
    return Status(IsFinishCdb(), answer);
}
// Only sends the name; the address has to be fetched by a ProcAddr after it, and other commands
// may come between the two.
Step ProcName(const char* name) {
    const Bytes n = Name(name);
    return Out(ProcNameCdb(static_cast<uint32_t>(n.size())), n);
}
// An unknown name is not an error: the expected address is then 0.
Step ProcAddr(uint32_t address) {
    return In(ProcAddrCdb(), 4, Le(address));
}
Step Call(uint32_t address, Bytes args) {
    // The size is taken in a statement of its own, because the order in which function arguments
    // are evaluated is not fixed and the move could empty `args` first. The helpers below do the
    // same.
    const uint32_t n = static_cast<uint32_t>(args.size());
    return Out(CallCdb(address, n), std::move(args));
}
// The result is as long as the arguments were, because the length asked for is that of the
// expected bytes and the firmware demands the length of the call.
Step Result(uint32_t address, Bytes results) {
    const uint32_t n = static_cast<uint32_t>(results.size());
    return In(ResultCdb(address, n), n, std::move(results));
}
Step VSet(uint8_t code, Bytes data) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    return Out(VSetCdb(code, n), std::move(data));
}
// The request itself answers with n bytes of 0xA5. The stored data comes only with the VFetch that
// follows.
Step VGet(uint8_t code, uint32_t n) {
    return In(VGetCdb(code, n), n, Bytes(n, 0xA5));
}
// The size of `data` is also the length asked for, so it must equal n of the VGet before it. Codes
// that hold less are filled up with zeros: 3 stored bytes fetched as 5 end in 0, 0.
Step VFetch(uint8_t code, Bytes data) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    return In(VFetchCdb(code, n), n, std::move(data));
}
Step MemWrite(uint32_t address, Bytes data) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    return Out(MemWriteCdb(address, n), std::move(data));
}
// The expected bytes also set the length of the read.
Step MemRead(uint32_t address, Bytes data) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    return In(MemReadCdb(address, n), n, std::move(data));
}

// Runs one step and checks every part of the answer: status, sense, the
// bytes delivered, and that nothing beyond them was touched.
void RunStep(Firmware& fw, const Step& step, const std::string& where) {
    SCOPED_TRACE(where);
    // Sized by what the host asks for and not by what is expected, so that there is a tail to
    // check. Writes and steps without a direction get none.
    Bytes buffer(step.dir == Direction::kFromDevice ? step.length : 0, kUntouched);
    Command cmd;
    cmd.cdb = step.cdb.data();
    cmd.cdb_len = step.cdb.size();
    cmd.dir = step.dir;
    cmd.length = step.length;
    // An empty vector gives a null pointer, which is fine for a transfer of length 0. NoBuffer()
    // forces null while the length stays.
    cmd.data_out = step.out.empty() || step.no_buffer ? nullptr : step.out.data();
    cmd.data_in = buffer.empty() || step.no_buffer ? nullptr : buffer.data();
    cmd.now_us = step.now;
    cmd.client = step.client;
    const Response r = fw.Execute(cmd);

    // Fatal, because the checks below read either the sense or the data depending on this status.
    ASSERT_EQ(r.status, step.status) << "last violation: " << fw.LastViolation();
    if (step.status == kStatusCheckCondition) {
        // Fixed-format sense: byte 7 says that 10 bytes follow the first 8, which makes the 18.
        ASSERT_EQ(r.sense_len, 18);
        EXPECT_EQ(r.sense[0], 0x70);
        EXPECT_EQ(r.sense[2], step.key);
        EXPECT_EQ(r.sense[7], 10);
        EXPECT_EQ(r.sense[12], step.asc);
        EXPECT_EQ(r.sense[13], 0);
        EXPECT_EQ(r.delivered, 0u);
        // The whole buffer must still hold the fill byte, not just the part after the delivered
        // count.
        EXPECT_EQ(buffer, Bytes(buffer.size(), kUntouched));
        return;
    }
    // For a write, delivered counts the bytes the device took. A step without direction goes on
    // below, where the empty `in` demands that 0 bytes arrived.
    if (step.dir == Direction::kToDevice) {
        EXPECT_EQ(r.delivered, step.out.size());
        return;
    }
    // Fatal, since the ranges below are cut at r.delivered and a wrong count could run past the
    // buffer. This relies on each step expecting no more than its host length.
    ASSERT_EQ(r.delivered, step.in.size());
    Bytes got(buffer.begin(), buffer.begin() + r.delivered);
    Bytes want = step.in;
    if (step.status_reply) {
        // The size is checked before bytes 4 to 7 are blanked, or the memset could write outside a
        // short reply.
        ASSERT_EQ(got.size(), 16u);
        std::memset(got.data() + 4, 0, 4);
    }
    EXPECT_EQ(got, want);
    // The bytes after the delivered ones must be as the host left them.
    EXPECT_EQ(Bytes(buffer.begin() + r.delivered, buffer.end()),
              Bytes(buffer.size() - r.delivered, kUntouched));
}

void RunAll(Firmware& fw, const std::vector<Step>& steps) {
    // All steps run on the same firmware, so locks, pending requests and memory carry over from
    // one to the next.
    for (size_t i = 0; i < steps.size(); ++i) {
        RunStep(fw, steps[i],
                "step " + std::to_string(i + 1) + " (" +
                    KindName(Classify(steps[i].cdb.data(), steps[i].cdb.size())) + ")");
        // A failed ASSERT inside RunStep only leaves RunStep. Without this check the later steps
        // would run on a state that is already wrong and bury the first failure.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// ---- good conversations ----

struct Story {
    // Becomes part of the test's name, so it must be unique in its list and hold only letters and
    // digits, as gtest demands.
    const char* name;
    std::vector<Step> steps;
};

// Parameters print as their names, so that test names stay short and the
// same from run to run (gtest otherwise dumps the bytes, pointers included).
void PrintTo(const Story& story, std::ostream* os) {
    *os << story.name;
}

std::vector<Story> GoodStories() {
    // The sum wraps at 32 bits: 1 + 0x10 + 0xFFFFFFFF leaves 0x10. It replaces the first word of
    // the result, and the other two come back unchanged.
    const Bytes words = Cat(Cat(Le(1), Le(0x10)), Le(0xFFFFFFFF));  // sum 0x10
    // 0x10000 bytes is the longest transfer accepted; BadCases tries one more. Written at
    // 0x12345004 it ends just before 0x12355004, where the story reads zeros to show that nothing
    // spilled over.
    const Bytes big = Pattern(0x10000, 3);
    const Bytes small = Pattern(40, 9);
    // Some stories sit right on a limit. A sleep of 1000 us called at 100 is still running at 1099
    // and done at 1100. Shortest lengths are 2 for a memory read and 3 for a write. The read at
    // 0xFFFFFFFC ends on the last byte of the address space, and the read at 0 after it shows that
    // nothing wrapped. In LockLifecycle the holder's own second Lock is refused as well, since the
    // lock does not nest.
    return {
        {"TagAtAnyTime", {Tag(), Call(kProcSleep, Le(500)), Tag().At(10), Lock(1), Tag().At(20)}},
        {"LockLifecycle",
         {IsLock(0), Lock(1), IsLock(1), Lock(0).From(7), Lock(0), Unlock(1), IsLock(0), Unlock(0),
          Lock(1).From(7), IsLock(1)}},
        {"LookupKnownAndUnknownNames",
         {ProcName("echo"), ProcAddr(kProcEcho), ProcName("sum"), ProcAddr(kProcSum),
          ProcName("sleep"), ProcAddr(kProcSleep), ProcName("fail"), ProcAddr(kProcFail),
          ProcName("nosuch"), ProcAddr(0), ProcName(""), ProcAddr(0), ProcName("echo2"),
          ProcAddr(0)}},
        {"LookupWithOtherCommandsBetween",
         {ProcName("sum"), Tag(), IsFinish(1), MemRead(0, Bytes(4, 0)), ProcAddr(kProcSum)}},
        {"CallEchoAtOnce",
         {Call(kProcEcho, small).At(5), IsFinish(1).At(5), Result(kProcEcho, small).At(5)}},
        {"CallSumWords",
         {Call(kProcSum, words), IsFinish(1),
          Result(kProcSum, Cat(Cat(Le(0x10), Le(0x10)), Le(0xFFFFFFFF)))}},
        {"CallSumPartialLastWord",
         // 0x04030201 + 0x00000605 = 0x04030806
         {Call(kProcSum, {1, 2, 3, 4, 5, 6}), Result(kProcSum, {6, 8, 3, 4, 5, 6})}},
        {"CallSumShortBuffer", {Call(kProcSum, {9, 1}), Result(kProcSum, {9, 1})}},
        {"CallEmptyBuffer",
         {Call(kProcEcho, {}), IsFinish(1), Result(kProcEcho, {}), Call(kProcSum, {}),
          Result(kProcSum, {}), Call(kProcSleep, {}), IsFinish(1), Result(kProcSleep, {})}},
        {"CallSleepRunsForItsTime",
         {Call(kProcSleep, Cat(Le(1000), {7, 7})).At(100), IsFinish(0).At(100),
          IsFinish(0).At(1099), Tag().At(1099), IsFinish(1).At(1100),
          Result(kProcSleep, Cat(Le(1000), {7, 7})).At(1100)}},
        {"CallSleepShortBufferIsInstant",
         {Call(kProcSleep, {1, 2}), IsFinish(1), Result(kProcSleep, {1, 2})}},
        {"CallFailAborts",
         {Call(kProcFail, Le(3)), IsFinish(1),
          Result(kProcFail, Le(3)).Fails(kSenseAbortedCommand, kAscInternalTargetFailure)}},
        {"SecondCallReplacesFirst",
         {Call(kProcEcho, Le(1)), Call(kProcSum, Le(2)), Result(kProcSum, Le(2))}},
        {"VendorSetThenGetSeveralCodes",
         {VSet(0x00, {1, 2, 3}), VSet(0x7F, small), VSet(0xFF, {0xAB}), VGet(0x7F, 40), IsFinish(1),
          VFetch(0x7F, small), VGet(0x00, 5), VFetch(0x00, {1, 2, 3, 0, 0}), VGet(0xFF, 1),
          VFetch(0xFF, {0xAB}), VGet(0x7F, 4),
          VFetch(0x7F, Bytes(small.begin(), small.begin() + 4))}},
        {"VendorGetUnsetCodeIsZeros", {VGet(0x42, 8), VFetch(0x42, Bytes(8, 0))}},
        {"VendorSetOverwrites",
         {VSet(0x10, {1, 2, 3, 4}), VSet(0x10, {9}), VGet(0x10, 4), VFetch(0x10, {9, 0, 0, 0})}},
        {"VendorEmptyTransfers", {VSet(0x20, {}), VGet(0x20, 0), VFetch(0x20, {})}},
        {"MemoryUnwrittenReadsZero", {MemRead(0x80000000, Bytes(64, 0))}},
        {"MemoryAcrossPageBoundary",
         {MemWrite(0xFFC, {1, 2, 3, 4, 5, 6, 7, 8}), MemRead(0xFF8, {0, 0, 0, 0, 1, 2, 3, 4}),
          MemRead(0x1000, {5, 6, 7, 8, 0, 0})}},
        {"MemoryLargestTransfers",
         {MemWrite(0x12345004, big), MemRead(0x12345004, big), MemRead(0x12355004, Bytes(16, 0))}},
        {"MemoryAtTopOfAddressSpace",
         {MemWrite(0xFFFFFFFC, {0xDE, 0xAD, 0xBE, 0xEF}),
          MemRead(0xFFFFFFFC, {0xDE, 0xAD, 0xBE, 0xEF}),
          MemRead(0xFFFFFFF8, {0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF}), MemRead(0, {0, 0, 0, 0})}},
        {"MemoryShortLengths",
         {MemWrite(0x40, {1, 2, 3}), MemRead(0x40, {1, 2}), MemRead(0x40, {1, 2, 3, 0})}},
        {"MemoryWhileLockedAndBusy",
         {Lock(1).From(1), Call(kProcSleep, Le(100)).From(1), MemWrite(8, {1, 2, 3}).From(2),
          MemRead(8, {1, 2, 3, 0}).From(2)}},
        {"ZeroLengthWithoutDirection",
         {Step(VSet(0x30, {})).Dir(Direction::kNone), Step(VGet(0x30, 0)).Dir(Direction::kNone)}},
    };
}

// Runs each story against a firmware of its own, so stories may reuse addresses, codes and the
// lock.
class GoodConversation : public ::testing::TestWithParam<Story> {};

TEST_P(GoodConversation, AnswersByteForByte) {
    Firmware fw;
    RunAll(fw, GetParam().steps);
    // Checked apart from the steps' answers, so that a complaint counted behind a good status is
    // caught too. Each step must also have been counted as exactly one command.
    EXPECT_EQ(fw.counters().violations, 0u) << fw.LastViolation();
    EXPECT_EQ(fw.counters().commands, GetParam().steps.size());
}

INSTANTIATE_TEST_SUITE_P(Firmware, GoodConversation, ::testing::ValuesIn(GoodStories()),
                         [](const ::testing::TestParamInfo<Story>& info) {
                             return std::string(info.param.name);
                         });

// ---- strictness: every rule, one bad command after an optional prologue ----

struct BadCase {
    const char* name;
    // Must itself pass without a violation, so that the one counted afterwards belongs to `bad`.
    std::vector<Step> prologue;
    // Gives the request only. The expected failure is added by the test from `asc`, so whatever
    // answer the step was built with is dropped.
    Step bad;
    uint8_t asc;
    // Many rules share one sense code; this text shows that the intended rule, and not another
    // one, refused the command.
    const char* says;  // part of LastViolation()
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

// Each case breaks one rule and is otherwise valid, because the firmware reports a single
// violation and a second fault in the block could hide the one meant.
std::vector<BadCase> BadCases() {
    // The two common answers: `field` for a block or data that is wrong in itself, `order` for one
    // that would be right at another moment.
    const uint8_t field = kAscInvalidFieldInCdb;
    const uint8_t order = kAscCommandSequenceError;
    // Cutting the tag block to 12 bytes loses only zeros, as the command is named in bytes 10 and
    // 11. The length is all that is wrong.
    Step twelve = Tag();
    twelve.cdb.resize(12);
    Step long_block = Tag();
    long_block.cdb.resize(17);
    // Has the right length for a tag, so the direction is the only fault.
    Step tag_out = Out(TagCdb(), {'T', 'Q', 'M', 'B'});
    // The length in the block matches the three bytes sent, so only the missing terminator is at
    // fault.
    Step name_no_zero = Out(ProcNameCdb(3), {'a', 'b', 'c'});
    // "sum" with two zeros: the name ends at byte 3, before the last byte of the 5 announced. A
    // terminator is allowed in the last place alone.
    Step name_inner_zero = Out(ProcNameCdb(5), {'s', 'u', 'm', 0, 0});
    // Lengths lie one beyond what GoodStories accepts: 1 for a memory read, 2 for a write, 0x10001
    // for large transfers. For the top of memory, 0xFFFF0004 + 0x10000 runs 4 bytes over. A sleep
    // of 50 us called at 10 ends at 60, and its result is asked for at 59. Out-of-order cases come
    // in pairs: the request was never made, or it was already used up.
    return {
        {"BlockOf12Bytes", {}, twelve, field, "command block of 12 bytes"},
        {"BlockOf17Bytes", {}, long_block, field, "command block of 17 bytes"},
        {"Byte1Not07", {}, In(With(TagCdb(), 1, 0x00), 4, {}), field, "byte 1 is 0x0"},
        {"UnknownGroup",
         {},
         In(Vendor(0xC5, 0, 4, {0x03, 0x01}), 4, {}),
         kAscInvalidOpcode,
         "unknown command group 0x3"},
        {"UnknownSubCommand",
         {},
         In(Vendor(0xC5, 0, 16, {0xFF, 0x07}), 16, {}),
         kAscInvalidOpcode,
         "sub-command 0x7"},
        {"TagParamAfterUsed", {}, In(With(TagCdb(), 12, 1), 4, {}), field, "parameter byte 12"},
        {"StatusParamAtEnd", {}, In(With(LockCdb(), 15, 1), 16, {}), field, "parameter byte 15"},
        {"VendorParamAfterCode",
         {},
         In(With(VGetCdb(1, 4), 13, 1), 4, {}),
         field,
         "parameter byte 13"},
        {"MemoryParam", {}, In(With(MemReadCdb(0, 4), 10, 1), 4, {}), field, "parameter byte 10"},
        {"TagWithAddress", {}, In(With(TagCdb(), 5, 4), 4, {}), field, "address 0x4"},
        {"VendorSetWithAddress",
         {},
         Out(With(VSetCdb(1, 2), 2, 0x80), {1, 2}),
         field,
         "address 0x80000000"},
        {"TagWrongDirection", {}, tag_out, field, "data phase to the device"},
        {"CallFromDevice",
         {},
         Step(In(CallCdb(kProcEcho, 4), 4, {})),
         field,
         "data phase from the device"},
        {"MemReadNoDirection",
         {},
         Step(MemRead(0, Bytes(4, 0))).Dir(Direction::kNone),
         field,
         "data phase none"},
        {"TagLength8", {}, In(Vendor(0xC5, 0, 8, {0xFF, 0x02}), 8, {}), field, "length 8"},
        {"StatusLength12", {}, In(Vendor(0xC5, 0, 12, {0xFF, 0x04}), 12, {}), field, "length 12"},
        {"ProcNameEmpty", {}, Out(ProcNameCdb(0), {}), field, "length 0"},
        {"MemReadLength1", {}, In(MemReadCdb(0, 1), 1, {}), field, "length 1"},
        {"MemReadTooLong", {}, In(MemReadCdb(0, 0x10001), 0x10001, {}), field, "length 65537"},
        {"MemWriteLength2", {}, Out(MemWriteCdb(0, 2), {1, 2}), field, "length 2"},
        {"VendorSetTooLong",
         {},
         Out(VSetCdb(1, 0x10001), Bytes(0x10001, 1)),
         field,
         "length 65537"},
        {"DxferShorterThanBlock",
         {},
         Step(Status(LockCdb(), 0)).Host(8),
         field,
         "data phase of 8 bytes, the block says 16"},
        {"DxferLongerThanBlock",
         {},
         Out(VSetCdb(1, 2), {1, 2, 3}),
         field,
         "data phase of 3 bytes, the block says 2"},
        {"MemReadUnaligned",
         {},
         In(MemReadCdb(0x1002, 4), 4, {}),
         field,
         "memread: address 0x1002 is not a multiple of 4"},
        {"MemWriteUnaligned",
         {},
         Out(MemWriteCdb(0x3, 4), {1, 2, 3, 4}),
         field,
         "memwrite: address 0x3 is not a multiple of 4"},
        {"MemReadPastTop", {}, In(MemReadCdb(0xFFFFFFFC, 8), 8, {}), field, "run past 0xffffffff"},
        {"MemWritePastTop",
         {},
         Out(MemWriteCdb(0xFFFF0004, 0x10000), Bytes(0x10000, 1)),
         field,
         "run past 0xffffffff"},
        {"NullDataIn",
         {},
         Step(MemRead(0, Bytes(8, 0))).NoBuffer(),
         field,
         "memread: no data buffer for 8 bytes"},
        {"NullDataOut",
         {},
         Step(VSet(1, {1, 2})).NoBuffer(),
         field,
         "vset: no data buffer for 2 bytes"},
        {"ProcNameNotTerminated", {}, name_no_zero, field, "has no zero byte"},
        {"ProcNameZeroInside", {}, name_inner_zero, field, "zero byte inside the name"},
        {"ProcAddrWithoutName", {}, In(ProcAddrCdb(), 4, {}), order, "no procname before it"},
        {"ProcAddrTwice",
         {ProcName("echo"), ProcAddr(kProcEcho)},
         In(ProcAddrCdb(), 4, {}),
         order,
         "no procname before it"},
        {"CallNoFunction",
         {},
         Out(CallCdb(0x1234, 4), Le(0)),
         field,
         "no function at address 0x1234"},
        {"ResultWithoutCall", {}, In(ResultCdb(kProcEcho, 4), 4, {}), order, "no call"},
        {"ResultOtherAddress",
         {Call(kProcEcho, Le(1))},
         In(ResultCdb(kProcSum, 4), 4, {}),
         order,
         "differ from the call"},
        {"ResultOtherLength",
         {Call(kProcEcho, Le(1))},
         In(ResultCdb(kProcEcho, 8), 8, {}),
         order,
         "differ from the call"},
        {"ResultWhileRunning",
         {Call(kProcSleep, Le(50)).At(10)},
         Step(In(ResultCdb(kProcSleep, 4), 4, {})).At(59),
         order,
         "runs until 60 us"},
        {"ResultTwice",
         {Call(kProcEcho, Le(1)), Result(kProcEcho, Le(1))},
         In(ResultCdb(kProcEcho, 4), 4, {}),
         order,
         "no call"},
        {"FetchWithoutRequest", {}, In(VFetchCdb(1, 4), 4, {}), order, "no vget"},
        {"FetchOtherCode", {VGet(1, 4)}, In(VFetchCdb(2, 4), 4, {}), order, "differ from the vget"},
        {"FetchOtherLength",
         {VGet(1, 4)},
         In(VFetchCdb(1, 5), 5, {}),
         order,
         "differ from the vget"},
        {"FetchTwice",
         {VGet(1, 4), VFetch(1, Bytes(4, 0))},
         In(VFetchCdb(1, 4), 4, {}),
         order,
         "no vget"},
    };
}

class Violation : public ::testing::TestWithParam<BadCase> {};

TEST_P(Violation, AnswersIllegalRequestAndCounts) {
    const BadCase& c = GetParam();
    Firmware fw;
    RunAll(fw, c.prologue);
    // Fatal, because a violation in the prologue would make the count of 1 below meaningless.
    ASSERT_EQ(fw.counters().violations, 0u) << fw.LastViolation();
    // GetParam() is const, and Illegal() changes the step.
    Step bad = c.bad;
    bad.Illegal(c.asc);
    RunStep(fw, bad, "the bad command");
    EXPECT_EQ(fw.counters().violations, 1u);
    EXPECT_NE(fw.LastViolation().find(c.says), std::string::npos)
        << "description: " << fw.LastViolation();
    // The device keeps serving after a fault.
    RunStep(fw, Tag(), "tag after the fault");
}

INSTANTIATE_TEST_SUITE_P(Firmware, Violation, ::testing::ValuesIn(BadCases()),
                         [](const ::testing::TestParamInfo<BadCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(FirmwareStrictness, ViolationLeavesProtocolStateAlone) {
    Firmware fw;
    // A rejected fetch does not consume the request, a rejected call does not
    // replace the last call, a rejected procaddr keeps the pending name.
    RunAll(fw, {VGet(5, 4), Step(In(VFetchCdb(5, 8), 8, {})).Illegal(kAscCommandSequenceError),
                VFetch(5, Bytes(4, 0)), Call(kProcEcho, Le(9)),
                Step(Out(CallCdb(0x99, 4), Le(1))).Illegal(kAscInvalidFieldInCdb),
                Result(kProcEcho, Le(9)), ProcName("sum"),
                Step(In(With(ProcAddrCdb(), 13, 1), 4, {})).Illegal(kAscInvalidFieldInCdb),
                ProcAddr(kProcSum)});
    // Counts the three steps marked Illegal. Each is followed by the valid command that would fail
    // had the rejected one changed anything: after the refused fetch of 8 bytes, the fetch of 4
    // still finds its request.
    EXPECT_EQ(fw.counters().violations, 3u);
}

TEST(FirmwareStrictness, GarbageNeverCrashes) {
    Firmware fw;
    // Bytes 10 to 15 stay zero throughout; the loops change the opcode and fill bytes 2 to 9.
    uint8_t cdb[16] = {0xC5, 0x07};
    Command cmd;
    // A Command as constructed, with no fields set.
    EXPECT_EQ(fw.Execute(cmd).status, kStatusCheckCondition);  // no block at all
    cmd.cdb = cdb;
    // Here the pointer is valid and only the length says that there is no block.
    cmd.cdb_len = 0;
    EXPECT_EQ(fw.Execute(cmd).status, kStatusCheckCondition);
    // Huge lengths without buffers, in every direction, for vendor and disk
    // commands.
    const uint8_t ops[] = {0xC3, 0xC4, 0xC5, 0x12, 0x28, 0x2A, 0x03, 0x1A, 0x77};
    const Direction dirs[] = {Direction::kNone, Direction::kToDevice, Direction::kFromDevice};
    for (uint8_t op : ops) {
        for (Direction dir : dirs) {
            for (uint32_t length : {0u, 4u, 0xFFFFFFFFu}) {
                cdb[0] = op;
                std::memset(cdb + 2, 0xFF, 8);  // address and length fields all ones
                cmd.cdb_len = 16;
                cmd.dir = dir;
                cmd.length = length;
                const Response r = fw.Execute(cmd);
                // With no length or no direction some disk commands may well succeed, so a failure
                // is demanded only where data should move and there is no buffer for it.
                if (length != 0 && dir != Direction::kNone) {
                    EXPECT_EQ(r.status, kStatusCheckCondition) << int(op) << " " << length;
                }
                // Holds whatever the status, since data_in is never set.
                EXPECT_EQ(r.delivered, 0u);
            }
        }
    }
    // Two commands before the loops and 81 inside them. Refused commands count too.
    EXPECT_EQ(fw.counters().commands, 2u + 9 * 3 * 3);
}

// ---- the service lock ----

TEST(FirmwareLock, RefusalsStaleHolderAndCounters) {
    Firmware fw;
    // The first two asks are refused although the lock is free, and islock shows that it stayed
    // free.
    fw.RefuseLocks(2);
    RunAll(fw, {Lock(0), Lock(0), IsLock(0), Lock(1), IsLock(1)});
    EXPECT_TRUE(fw.LockHeld());
    EXPECT_EQ(fw.LockHolder(), kClient);
    // Every ask uses up a refusal, also one that the held lock refuses anyway.
    fw.RefuseLocks(1);
    RunAll(fw, {Lock(0).From(8), Unlock(1), Lock(1).From(8)});
    EXPECT_EQ(fw.LockHolder(), 8u);

    // A holder that is gone: idle, locked, freed by whoever unlocks.
    fw.HoldLock(31337);
    RunAll(fw, {IsFinish(1), IsLock(1), Lock(0), Unlock(1), Lock(1)});
    EXPECT_EQ(fw.LockHolder(), kClient);
    // Granted: the first Lock(1), the one from client 8, and the last. HoldLock is not counted.
    // Refused: the two armed at the start, client 8's first ask, and the ask against 31337.
    EXPECT_EQ(fw.counters().locks_granted, 3u);
    EXPECT_EQ(fw.counters().locks_refused, 4u);
    EXPECT_EQ(fw.counters().unlocks, 2u);

    fw.Reset();
    EXPECT_FALSE(fw.LockHeld());
    // A holder of 0 alone does not prove the lock free, because client 0 can hold it. LockHeld()
    // has to be asked as well.
    EXPECT_EQ(fw.LockHolder(), 0u);
}

TEST(FirmwareLock, UnknownClientCanHoldTheLock) {
    Firmware fw;
    // Client 0 gets no special treatment here: its own second ask is refused like anyone else's.
    RunAll(fw, {Lock(1).From(0), IsLock(1).From(0), Lock(0).From(0), Lock(0).From(5)});
    EXPECT_TRUE(fw.LockHeld());
    EXPECT_EQ(fw.LockHolder(), 0u);
}

TEST(FirmwareLock, OverlappingServicesAreCounted) {
    Firmware fw;
    // Client 1 holds the lock; its services are fine. Client 2 sends service
    // commands without it; client 0 (unknown) never counts; memory and
    // service control commands never count.
    RunAll(fw, {Lock(1).From(1), ProcName("echo").From(1), ProcAddr(kProcEcho).From(1),
                VSet(3, {1}).From(2), VGet(3, 1).From(2), VFetch(3, {1}).From(0),
                Call(kProcEcho, {}).From(2), Result(kProcEcho, {}).From(1),
                MemWrite(0, {1, 2, 3}).From(2), IsLock(1).From(2), Unlock(1).From(1),
                ProcName("x").From(1)});
    // Three come from client 2: the vset, the vget and the call. The fourth is the last procname,
    // sent by client 1 after it gave the lock back.
    EXPECT_EQ(fw.counters().overlapping_services, 4u);
    // Overlaps are only counted. The commands themselves were answered normally and are no
    // protocol violations.
    EXPECT_EQ(fw.counters().violations, 0u);
}

// ---- device work and the knobs ----

TEST(FirmwareWork, VendorWorkAndBusyUntil) {
    Firmware fw;
    // The first number is the work of a get, the second that of a set: a set at 1000 ends at 1050,
    // a get at 2000 ends at 2300. The fetch refused at 2299 leaves the request in place for the
    // one at 2300. Further down, a sleep called at 5000 ends at 5100 and the get asked for at 5010
    // waits for it, so it ends at 5400 and not at 5310.
    fw.SetVendorWork(300, 50);
    RunAll(fw, {VSet(1, {4, 5}).At(1000), IsFinish(0).At(1000), IsFinish(1).At(1050),
                VGet(1, 2).At(2000), IsFinish(0).At(2299),
                Step(In(VFetchCdb(1, 2), 2, {})).At(2299).Illegal(kAscCommandSequenceError),
                IsFinish(1).At(2300), VFetch(1, {4, 5}).At(2300)});
    EXPECT_EQ(fw.VendorData(1), (Bytes{4, 5}));

    // Work queues behind running work: a get requested while a sleep runs
    // ends get_us after the sleep.
    RunAll(fw,
           {Call(kProcSleep, Le(100)).At(5000), VGet(2, 1).At(5010), IsFinish(0).At(5399),
            IsFinish(1).At(5400), Result(kProcSleep, Le(100)).At(5400), VFetch(2, {0}).At(5400)});

    // The given time is the first moment at which the device is idle again. The lock can be taken
    // while it is busy, as the step at 8000 shows.
    fw.SetBusyUntil(9000);
    EXPECT_TRUE(fw.Running(8999));
    EXPECT_FALSE(fw.Running(9000));
    EXPECT_EQ(fw.BusyUntil(), 9000u);
    RunAll(fw, {IsFinish(0).At(8000), Lock(1).At(8000), IsFinish(1).At(9000)});
    // Set far beyond the next question, so that the answer "finished" at 10000 can only come from
    // Reset().
    fw.SetBusyUntil(20000);
    fw.Reset();
    RunAll(fw, {IsFinish(1).At(10000)});
}

TEST(FirmwareWork, ResetDropsPendingStateButKeepsData) {
    Firmware fw;
    RunAll(fw, {MemWrite(0x100, {1, 2, 3, 4}), VSet(9, {7}), ProcName("sum"),
                Call(kProcSleep, Le(1000)), VGet(9, 1)});
    // Drops the pending name, call and vget request and stops the running sleep: the steps after
    // it all run at time 0, where the sleep of 1000 us would otherwise still be going. Memory and
    // the data stored under vendor codes stay.
    fw.Reset();
    RunAll(fw, {Step(In(ProcAddrCdb(), 4, {})).Illegal(kAscCommandSequenceError),
                Step(In(ResultCdb(kProcSleep, 4), 4, {})).Illegal(kAscCommandSequenceError),
                Step(In(VFetchCdb(9, 1), 1, {})).Illegal(kAscCommandSequenceError), IsFinish(1),
                MemRead(0x100, {1, 2, 3, 4}), VGet(9, 1), VFetch(9, {7})});
}

TEST(FirmwareKnobs, TagAndStatusSize) {
    Firmware fw;
    const uint8_t reversed[4] = {'B', 'M', 'Q', 'T'};
    fw.SetTag(reversed);
    RunAll(fw, {In(TagCdb(), 4, {'B', 'M', 'Q', 'T'})});
    // Changes only the size word in the reply. 16 bytes are still delivered, and the command must
    // still ask for 16.
    fw.SetStatusSize(12);
    // Built by hand, because Status() expects a size of 16. status_reply is then set so that the
    // reply number is ignored.
    Step odd = In(IsLockCdb(), 16, StatusBytes(12, 0));
    odd.status_reply = true;
    RunAll(fw, {odd});
}

TEST(FirmwareKnobs, StatusReplyLayoutAndSequence) {
    // Bytes 4..7 carry a reply number that counts the status replies.
    Firmware fw;
    // These steps come from In() and not Status(), so bytes 4 to 7 are compared as well. Numbers
    // start at 1 on a new firmware, and the refused second lock uses up number 3 like any other
    // reply.
    RunAll(fw, {In(LockCdb(), 16, Cat(Cat(Cat(Le(16), Le(1)), Le(1)), Le(0))),
                In(IsFinishCdb(), 16, Cat(Cat(Cat(Le(16), Le(2)), Le(1)), Le(0))),
                In(LockCdb(), 16, Cat(Cat(Cat(Le(16), Le(3)), Le(0)), Le(0)))});
}

TEST(FirmwareMemory, AccessorsSeeWhatCommandsWrote) {
    Firmware fw;
    const Bytes data = Pattern(0x3000, 1);
    // Starts 0x100 below 0x80000000, so the data crosses that address.
    fw.WriteMemory(0x7FFFFF00, static_cast<uint32_t>(data.size()), data.data());
    RunAll(fw, {MemRead(0x7FFFFF00, data), MemWrite(0x80000100, {9, 8, 7})});
    Bytes back(8, 0);
    // 0x800000FE is offset 0x1FE in `data`. The command wrote 9, 8, 7 at 0x80000100, which is
    // offset 0x200, so two old bytes come before them and three after, from offset 0x203 on.
    fw.ReadMemory(0x800000FE, 8, back.data());
    EXPECT_EQ(back,
              (Bytes{data[0x1FE], data[0x1FF], 9, 8, 7, data[0x203], data[0x204], data[0x205]}));
    // The accessors wrap at the top of the address space.
    fw.WriteMemory(0xFFFFFFFE, 4, Bytes{1, 2, 3, 4}.data());
    RunAll(fw, {MemRead(0xFFFFFFFC, {0, 0, 1, 2}), MemRead(0, {3, 4, 0, 0})});
}

// ---- command kinds ----

TEST(FirmwareKinds, NamesRoundTripAndClassify) {
    const CommandKind all[] = {CommandKind::kTag,
                               CommandKind::kIsLock,
                               CommandKind::kIsFinish,
                               CommandKind::kLock,
                               CommandKind::kUnlock,
                               CommandKind::kProcName,
                               CommandKind::kProcAddr,
                               CommandKind::kCall,
                               CommandKind::kCallResult,
                               CommandKind::kVendorGetRequest,
                               CommandKind::kVendorGetFetch,
                               CommandKind::kVendorSet,
                               CommandKind::kMemRead,
                               CommandKind::kMemWrite,
                               CommandKind::kStorage,
                               CommandKind::kUnknown};
    for (CommandKind k : all) {
        // Reset for each kind, so that a value left from the round before cannot pass for the
        // answer.
        CommandKind back = CommandKind::kUnknown;
        ASSERT_TRUE(ParseKind(KindName(k), &back)) << KindName(k);
        EXPECT_EQ(back, k);
    }
    // Names are matched with their case. The null pointer is acceptable here because nothing is
    // stored when the name is not known.
    EXPECT_FALSE(ParseKind("Lock", nullptr));
    EXPECT_FALSE(ParseKind("", nullptr));

    // `service` is true for procedure calls and vendor data, the commands that count as
    // overlapping when sent without the lock. Tag, lock, memory and disk commands are not among
    // them. A vendor block cut to 2 bytes is kUnknown, as is a sub-command that does not exist.
    struct {
        Bytes cdb;
        CommandKind kind;
        bool service;
    } cases[] = {
        {TagCdb(), CommandKind::kTag, false},
        {UnlockCdb(), CommandKind::kUnlock, false},
        {ProcNameCdb(4), CommandKind::kProcName, true},
        {ResultCdb(1, 1), CommandKind::kCallResult, true},
        {VFetchCdb(0x7F, 1), CommandKind::kVendorGetFetch, true},
        {VSetCdb(0, 1), CommandKind::kVendorSet, true},
        {MemWriteCdb(0, 4), CommandKind::kMemWrite, false},
        {{0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, CommandKind::kStorage, false},
        {{0x12, 0, 0, 0, 36, 0}, CommandKind::kStorage, false},
        {Vendor(0xC5, 0, 4, {0x01, 0x05}), CommandKind::kUnknown, false},
        {{0xC5, 0x07}, CommandKind::kUnknown, false},
        {{0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, CommandKind::kUnknown, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Classify(c.cdb.data(), c.cdb.size()), c.kind) << KindName(c.kind);
        EXPECT_EQ(IsServiceCommand(Classify(c.cdb.data(), c.cdb.size())), c.service);
    }
    // The length claims 16 bytes, so the null pointer has to be checked by itself.
    EXPECT_EQ(Classify(nullptr, 16), CommandKind::kUnknown);

    size_t count = 0;
    const Procedure* procs = Procedures(&count);
    // Fatal, since the loop below indexes `addresses` with the firmware's count.
    ASSERT_EQ(count, 4u);
    const uint32_t addresses[] = {kProcEcho, kProcSum, kProcSleep, kProcFail};
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(procs[i].address, addresses[i]) << procs[i].name;
}

// ---- the mass-storage side ----

Bytes Padded(const std::string& s, size_t width) {
    // Identity fields have a fixed width, are filled with spaces and carry no terminator. Longer
    // text is cut: "A VERY LONG VENDOR" at width 8 gives "A VERY L".
    Bytes b(width, ' ');
    std::memcpy(b.data(), s.data(), s.size() < width ? s.size() : width);
    return b;
}

Bytes StandardInquiry() {
    // The 31 counts what follows the first five bytes: 3 more here, then 8 + 16 + 4 of text, 36
    // bytes in all.
    Bytes b = {0x00, 0x80, 0x04, 0x02, 31, 0, 0, 0};
    b = Cat(b, Padded("TQCHIP", 8));
    b = Cat(b, Padded("TQ40517 MSDC", 16));
    return Cat(b, Padded("1.00", 4));
}

// Sense(0, 0) is the answer when there is nothing to report.
Bytes Sense(uint8_t key, uint8_t asc) {
    Bytes s(18, 0);
    s[0] = 0x70;
    s[2] = key;
    s[7] = 10;
    s[12] = asc;
    return s;
}

// The block number goes in bytes 2 to 5 and the count in bytes 7 and 8, high byte first. The count
// is in blocks, whereas the vendor commands give a length in bytes.
Bytes Read10(uint32_t lba, uint16_t blocks) {
    return {0x28,
            0,
            static_cast<uint8_t>(lba >> 24),
            static_cast<uint8_t>(lba >> 16),
            static_cast<uint8_t>(lba >> 8),
            static_cast<uint8_t>(lba),
            0,
            static_cast<uint8_t>(blocks >> 8),
            static_cast<uint8_t>(blocks),
            0};
}
// Same layout as the read; only the opcode differs.
Bytes Write10(uint32_t lba, uint16_t blocks) {
    Bytes c = Read10(lba, blocks);
    c[0] = 0x2A;
    return c;
}

std::vector<Story> DiskStories() {
    // Its 12 bytes are behind two lengths below: page 0x80 announces 12, and the identifier in
    // page 0x83 is 20, which is 8 of vendor text plus these 12.
    const Bytes serial = {'T', 'Q', '0', '0', '0', '0', '0', '0', '0', '0', '0', '1'};
    // Three sectors that differ from each other, so a read that starts at the wrong block is
    // noticed.
    const Bytes sector = Pattern(512 * 3, 5);
    // A page of 20 bytes. After the 4-byte header of the short mode sense that makes 24, reported
    // as 23 because the length byte leaves itself out. With the 8-byte header of the long form it
    // is 28, reported as 26, as the length takes two bytes there.
    const Bytes caching = Cat({0x08, 0x12}, Bytes(18, 0));
    // Held in a variable because begin() and end() must come from the same vector; two calls of
    // StandardInquiry() would give two.
    const Bytes inquiry = StandardInquiry();
    const Bytes lba_sense = Sense(kSenseIllegalRequest, kAscLbaOutOfRange);
    Step no_data = In({0x00, 0, 0, 0, 0, 0}, 0, {});
    // The disk has 2048 blocks of 512 bytes. Command 0x25 reports the last block, 0x7FF, while
    // 0x23 reports the count, 0x800. Three blocks from 2045 just fit; nine from 2040 run one over.
    // The sense is kept until it is asked for and then cleared, so the second request in
    // DiskRangeAndSense finds none.
    return {
        {"InquiryStandard",
         {In({0x12, 0, 0, 0, 36, 0}, 36, StandardInquiry()),
          In({0x12, 0, 0, 0, 96, 0}, 96, StandardInquiry()),
          // The allocation length and the host's length both limit.
          In({0x12, 0, 0, 0, 5, 0}, 36, Bytes(inquiry.begin(), inquiry.begin() + 5)),
          In({0x12, 0, 0, 0, 36, 0}, 8, Bytes(inquiry.begin(), inquiry.begin() + 8))}},
        {"InquiryVitalProductData",
         {In({0x12, 1, 0x00, 0, 0xFF, 0}, 255, {0, 0x00, 0, 3, 0x00, 0x80, 0x83}),
          In({0x12, 1, 0x80, 0, 0xFF, 0}, 255, Cat({0, 0x80, 0, 12}, serial)),
          In({0x12, 1, 0x83, 0, 0xFF, 0}, 255,
             Cat(Cat({0, 0x83, 0, 24, 0x02, 0x01, 0, 20}, Padded("TQCHIP", 8)), serial)),
          In({0x12, 1, 0xB0, 0, 0xFF, 0}, 255, {}).Illegal(kAscInvalidFieldInCdb),
          In({0x12, 0, 0x80, 0, 0xFF, 0}, 255, {}).Illegal(kAscInvalidFieldInCdb)}},
        {"UnitReadyAndNoOps",
         {no_data, In({0x1E, 0, 0, 0, 1, 0}, 0, {}), In({0x1B, 0, 0, 0, 1, 0}, 0, {}),
          In({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, {})}},
        {"Capacity",
         {In({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, {0, 0, 0x07, 0xFF, 0, 0, 0x02, 0x00}),
          In({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32,
             Cat({0, 0, 0, 0, 0, 0, 0x07, 0xFF, 0, 0, 0x02, 0x00}, Bytes(20, 0))),
          In({0x23, 0, 0, 0, 0, 0, 0, 0, 12, 0}, 12,
             {0, 0, 0, 8, 0, 0, 0x08, 0x00, 0x02, 0, 0x02, 0x00})}},
        {"ModeSense",
         {In({0x1A, 0, 0x3F, 0, 0xC0, 0}, 0xC0, Cat({23, 0, 0, 0}, caching)),
          In({0x1A, 0, 0x3F, 0, 4, 0}, 4, {23, 0, 0, 0}),
          In({0x1A, 0x08, 0x08, 0, 0xFF, 0}, 0xFF, Cat({23, 0, 0, 0}, caching)),
          In({0x5A, 0, 0x08, 0, 0, 0, 0, 0, 0xFF, 0}, 0xFF,
             Cat({0, 26, 0, 0, 0, 0, 0, 0}, caching)),
          In({0x1A, 0, 0x1C, 0, 0xFF, 0}, 0xFF, {}).Illegal(kAscInvalidFieldInCdb)}},
        {"ReadWriteRamDisk",
         {In(Read10(2047, 1), 512, Bytes(512, 0)), Out(Write10(2045, 3), sector),
          In(Read10(2045, 3), 512 * 3, sector),
          In(Read10(2046, 1), 512, Bytes(sector.begin() + 512, sector.begin() + 1024)),
          // The host's length wins over the block count, both ways.
          In(Read10(2045, 3), 100, Bytes(sector.begin(), sector.begin() + 100)),
          In(Read10(2045, 1), 4096, Bytes(sector.begin(), sector.begin() + 512)),
          In(Read10(0, 0), 0, {})}},
        {"DiskRangeAndSense",
         {In(Read10(2048, 1), 512, {}).Illegal(kAscLbaOutOfRange),
          In({0x03, 0, 0, 0, 18, 0}, 18, lba_sense), In({0x03, 0, 0, 0, 18, 0}, 18, Sense(0, 0)),
          Out(Write10(2040, 9), Bytes(512 * 9, 1)).Illegal(kAscLbaOutOfRange),
          In(Read10(0xFFFFFFFF, 0xFFFF), 512, {}).Illegal(kAscLbaOutOfRange),
          In({0x03, 0, 0, 0, 8, 0}, 252, Bytes(lba_sense.begin(), lba_sense.begin() + 8))}},
        {"SenseOfVendorViolation",
         {In(MemReadCdb(2, 4), 4, {}).Illegal(kAscInvalidFieldInCdb),
          In({0x03, 0, 0, 0, 252, 0}, 252, Sense(kSenseIllegalRequest, kAscInvalidFieldInCdb))}},
        {"UnknownOpcodes",
         {In({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0}, 16, {}).Illegal(kAscInvalidOpcode),
          In({0x08, 0, 0, 0, 1, 0}, 512, {}).Illegal(kAscInvalidOpcode),
          In({0x12, 0, 0}, 36, {}).Illegal(kAscInvalidFieldInCdb)}},
    };
}

class DiskConversation : public ::testing::TestWithParam<Story> {};

TEST_P(DiskConversation, AnswersAsAUsbDisk) {
    Firmware fw;
    // Several stories hold commands that fail, yet the violation count stays 0 for them.
    // SenseOfVendorViolation alone sends a bad vendor command, to show that its sense is read back
    // the disk way. The name is compared as a std::string, as two char pointers would compare
    // addresses.
    RunAll(fw, GetParam().steps);
    // Disk commands are not vendor protocol faults.
    EXPECT_EQ(fw.counters().violations,
              GetParam().name == std::string("SenseOfVendorViolation") ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Firmware, DiskConversation, ::testing::ValuesIn(DiskStories()),
                         [](const ::testing::TestParamInfo<Story>& info) {
                             return std::string(info.param.name);
                         });

TEST(FirmwareDisk, IdentityShapesInquiryAndCapacity) {
    Identity id;
    // Too long on purpose: only the first 8 characters fit into the inquiry data.
    id.vendor = "A VERY LONG VENDOR";
    id.product = "P";
    id.revision = "9";
    // 0x10000 blocks make 0xFFFF the last one, which is what the capacity reply shows. The write
    // and read of that block then move 4096 bytes for a count of 1, so the block size set here
    // governs transfers as well as the report.
    id.disk_blocks = 0x10000;
    id.block_size = 4096;
    Firmware fw(id);
    Bytes inquiry = {0x00, 0x80, 0x04, 0x02, 31, 0, 0, 0};
    inquiry = Cat(Cat(Cat(inquiry, Padded("A VERY L", 8)), Padded("P", 16)), Padded("9", 4));
    RunAll(fw,
           {In({0x12, 0, 0, 0, 36, 0}, 36, inquiry),
            In({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, {0, 0, 0xFF, 0xFF, 0, 0, 0x10, 0}),
            Out(Write10(0xFFFF, 1), Bytes(4096, 3)), In(Read10(0xFFFF, 1), 4096, Bytes(4096, 3))});
    EXPECT_EQ(fw.identity().block_size, 4096u);
}

}  // namespace
}  // namespace tqsim
