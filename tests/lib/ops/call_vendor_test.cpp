// SPDX-License-Identifier: MIT
// Remote procedure calls and vendor data commands: what each command
// carries, the wait for the device, the transfer limit, every vendor code
// through the C interface, and the data dumps in the trace.
#include <cstring>
#include <numeric>

#include "handover.h"  // tests/support
#include "ops_support.h"

namespace opstest {
namespace {

using CallTest = DeviceTest;

const char kOk[] = "xTransmitToDevice: m_bOkLastDevCtrl = 1";
const char kTooLongWrite[] =
    "[MsdcTqHost] xTransmitToDevice: DataTransferLength exceed DEFAULT_SIZE_BLUK_WRITE";
const char kTooLongRead[] =
    "[MsdcTqHost] xTransmitToDevice: DataTransferLength exceed DEFAULT_SIZE_BLUK_READ";

// The commands between the service's lock and its close.
std::string ServiceBody(const std::vector<LogEntry>& log) {
    const std::string kinds = RunLengthKinds(log);
    const std::string open = "isfinish islockx2 lock";
    const std::string close = "isfinish unlock";
    if (kinds == open + " " + close) {
        return "";
    }
    if (kinds.size() < open.size() + close.size() + 2 ||
        kinds.compare(0, open.size() + 1, open + " ") != 0 ||
        kinds.compare(kinds.size() - close.size() - 1, close.size() + 1, " " + close) != 0) {
        return "not a plain service: " + kinds;
    }
    return kinds.substr(open.size() + 1, kinds.size() - open.size() - close.size() - 2);
}

struct NameCase {
    const char* name;
    uint32_t address;
};

TEST_F(CallTest, LookupSendsTheNameWithItsZeroAndReadsTheAddressLittleEndian) {
    const NameCase names[] = {
        {"", 0},
        {"echo", tqsim::kProcEcho},
        {"sum", tqsim::kProcSum},
        {"sleep", tqsim::kProcSleep},
        {"fail", tqsim::kProcFail},
        {"no_such_function_here", 0},
    };
    for (const NameCase& n : names) {
        SCOPED_TRACE(std::string("name '") + n.name + "'");
        sim().ClearLog();
        EXPECT_EQ(TqUSB_GetProcAddress(1, n.name), 0u) << "handle 1 was never connected";
        EXPECT_EQ(dev_.GetProcAddress(n.name), n.address);
        std::vector<LogEntry> log = Log();
        EXPECT_EQ(ServiceBody(log), "procname procaddr");
        std::vector<LogEntry> name = OfKind(log, CommandKind::kProcName);
        ASSERT_EQ(name.size(), 1u);
        EXPECT_EQ(CdbBe32(name[0], 6), std::strlen(n.name) + 1);
        EXPECT_EQ(name[0].dir, tqsim::Direction::kToDevice);
        EXPECT_EQ(name[0].delivered, std::strlen(n.name) + 1);
    }
    // Every name reached the device with a zero byte at its end and nowhere
    // else (the device checks that), and the service bracket held.
    EXPECT_EQ(sim().State(0).counters.violations, 0u) << sim().State(0).last_violation;
    EXPECT_EQ(SemValue(), 1);
}

// A name longer than one transfer is refused before it is sent; the
// service is still closed.
TEST_F(CallTest, NameOverTheTransferLimitIsRefused) {
    std::string name(0x10000, 'n');  // with its zero: 0x10001 bytes
    Trace::Enable();
    EXPECT_EQ(dev_.GetProcAddress(name.c_str()), 0u);
    EXPECT_EQ(ServiceBody(Log()), "") << RunLengthKinds(Log());
    EXPECT_EQ(Trace::Count(kTooLongWrite), 1u);
    EXPECT_EQ(SemValue(), 1);
    name.resize(0xFFFF);  // 0x10000 bytes with its zero: sent
    EXPECT_EQ(dev_.GetProcAddress(name.c_str()), 0u);
    EXPECT_EQ(CountKind(Log(), CommandKind::kProcName), 1u);
}

TEST_F(CallTest, CallCarriesTheAddressBigEndianAndTheBufferBothWays) {
    uint8_t words[12] = {1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(TqUSB_GetFirstAvailableDevice(), 1);
    ASSERT_EQ(TqUSB_ConnectToDevice(1), 1);
    sim().ClearLog();
    ASSERT_EQ(TqUSB_Call(1, tqsim::kProcSum, words, sizeof(words)), 1);
    // 1 + 2 + 0xFFFFFFFF = 2 (mod 2^32) into the first word; the rest unchanged.
    const uint8_t expected[12] = {2, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(0, std::memcmp(words, expected, sizeof(words)));
    std::vector<LogEntry> log = Log();
    EXPECT_EQ(ServiceBody(log), "call isfinish callresult");
    for (CommandKind kind : {CommandKind::kCall, CommandKind::kCallResult}) {
        std::vector<LogEntry> e = OfKind(log, kind);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(std::vector<uint8_t>(e[0].cdb.begin() + 2, e[0].cdb.begin() + 10),
                  (std::vector<uint8_t>{0x10, 0x00, 0x02, 0x00, 0, 0, 0, 12}));
    }
    EXPECT_EQ(TqUSB_Call(0, tqsim::kProcEcho, words, 4), 0);
    EXPECT_EQ(TqUSB_Call(27, tqsim::kProcEcho, words, 4), 0);
    EXPECT_EQ(Log().size(), log.size()) << "bad handles send nothing";
}

// The call polls CMD_IS_FINISH until the device function has ended; the
// device refuses a result fetched early, so a clean log shows the wait.
TEST_F(CallTest, CallWaitsForTheDeviceFunction) {
    uint8_t arg[8] = {};
    const uint32_t micros = 300000;
    std::memcpy(arg, &micros, 4);  // little-endian host
    arg[4] = 0x42;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(dev_.Call(tqsim::kProcSleep, arg, sizeof(arg)), 1);
    EXPECT_GE(SecondsSince(start), 0.3);
    EXPECT_EQ(arg[4], 0x42);
    std::vector<LogEntry> log = Log();
    std::string body = ServiceBody(log);
    EXPECT_EQ(body.rfind("call isfinishx", 0), 0u) << body;
    EXPECT_EQ(body.substr(body.size() - 11), " callresult") << body;
    std::vector<LogEntry> result = OfKind(log, CommandKind::kCallResult);
    std::vector<LogEntry> call = OfKind(log, CommandKind::kCall);
    ASSERT_EQ(result.size(), 1u);
    ASSERT_EQ(call.size(), 1u);
    EXPECT_GE(result[0].time_us - call[0].time_us, micros);
    EXPECT_EQ(sim().State(0).counters.violations, 0u) << sim().State(0).last_violation;
}

// A device function that fails: its result command ends with CHECK
// CONDITION and delivers nothing. The call fails, the service is closed,
// the trace names the sense, and the result bytes read as 0.
TEST_F(CallTest, FailingDeviceFunctionFails) {
    uint8_t arg[4] = {7, 7, 7, 7};
    EXPECT_EQ(dev_.Call(tqsim::kProcFail, arg, sizeof(arg)), 0);
    EXPECT_EQ(ServiceBody(Log()), "call isfinish callresult");
    EXPECT_EQ(OfKind(Log(), CommandKind::kCallResult)[0].status, tqsim::kStatusCheckCondition);
    EXPECT_EQ(arg[0], 0);
    EXPECT_EQ(arg[3], 0);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(dev_.m_bOkLastDevCtrl, 1);
    // The next call on the same object works.
    uint32_t words[2] = {20, 22};
    EXPECT_EQ(dev_.Call(tqsim::kProcSum, words, sizeof(words)), 1);
    EXPECT_EQ(words[0], 42u);
}

struct LimitCase {
    const char* what;
    uint32_t length;
    int result;
    const char* body;     // commands between lock and close
    const char* refusal;  // transport line, or null
};

TEST_F(CallTest, BuffersUpToTheTransferLimit) {
    const LimitCase cases[] = {
        {"call", 0x10000, 1, "call isfinish callresult", nullptr},
        {"call", 0x10001, 0, "", kTooLongWrite},
        {"set", 0x10000, 1, "vset", nullptr},
        {"set", 0x10001, 0, "", kTooLongWrite},
        {"get", 0x10000, 1, "vget isfinish vfetch", nullptr},
        {"get", 0x10001, 0, "", kTooLongRead},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " of " + std::to_string(c.length) + " bytes");
        std::vector<uint8_t> data(c.length);
        std::iota(data.begin(), data.end(), 0);
        std::vector<uint8_t> buffer = data;
        if (std::string(c.what) == "get") {
            std::fill(buffer.begin(), buffer.end(), 0);
        }
        Trace::Enable();
        sim().ClearLog();
        int result = 0;
        if (std::string(c.what) == "call") {
            result = dev_.Call(tqsim::kProcEcho, buffer.data(), c.length);
        } else if (std::string(c.what) == "get") {
            result = dev_.VenderCmd_GetData(0x33, buffer.data(), c.length);
        } else {
            result = dev_.VenderCmd_SetData(0x33, buffer.data(), c.length);
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(ServiceBody(Log()), c.body);
        EXPECT_EQ(Trace::Count(c.refusal ? c.refusal : ""), c.refusal ? 1u : 0u);
        EXPECT_EQ(SemValue(), 1);
        if (std::string(c.what) == "call") {
            EXPECT_TRUE(buffer == data) << "echo gives the buffer back";
        }
        if (std::string(c.what) == "set" && c.result == 1) {
            EXPECT_TRUE(sim().VendorData(0, 0x33) == data);
        }
        if (std::string(c.what) == "get" && c.result == 1) {
            EXPECT_TRUE(buffer == data) << "what the set rows left for the code";
        }
    }
}

// Every vendor code reaches byte 12 of the command block (CmdParam[2])
// unchanged through the C functions, and the data set with a code is what
// a get with that code fetches.
TEST_F(CallTest, EveryVendorCodeThroughTheCInterface) {
    ASSERT_EQ(TqUSB_GetFirstAvailableDevice(), 1);
    ASSERT_EQ(TqUSB_ConnectToDevice(1), 1);
    sim().ClearLog();
    for (int code = 0; code <= 0xFF; ++code) {
        uint8_t data[6] = {static_cast<uint8_t>(code),  0x11, 0x22,
                           static_cast<uint8_t>(~code), 0x33, static_cast<uint8_t>(code * 7)};
        ASSERT_EQ(TqUSB_VenderCmd_SetData(1, static_cast<unsigned char>(code), data, 6), 1);
    }
    for (int code = 0xFF; code >= 0; --code) {
        uint8_t back[6] = {};
        ASSERT_EQ(TqUSB_VenderCmd_GetData(1, static_cast<unsigned char>(code), back, 6), 1);
        const uint8_t expected[6] = {
            static_cast<uint8_t>(code),  0x11, 0x22,
            static_cast<uint8_t>(~code), 0x33, static_cast<uint8_t>(code * 7)};
        EXPECT_EQ(0, std::memcmp(back, expected, 6)) << "code " << code;
    }
    std::vector<LogEntry> log = Log();
    std::vector<int> set_codes, get_codes, fetch_codes;
    for (const LogEntry& e : log) {
        std::vector<int>* to = e.kind == CommandKind::kVendorSet          ? &set_codes
                               : e.kind == CommandKind::kVendorGetRequest ? &get_codes
                               : e.kind == CommandKind::kVendorGetFetch   ? &fetch_codes
                                                                          : nullptr;
        if (to != nullptr) {
            to->push_back(e.cdb[12]);
            EXPECT_EQ(e.cdb[10], 0x02);
            EXPECT_EQ(e.cdb[13] | e.cdb[14] | e.cdb[15], 0);
            EXPECT_EQ(CdbBe32(e, 2), 0u);
            EXPECT_EQ(CdbBe32(e, 6), 6u);
        }
    }
    std::vector<int> up(256), down(256);
    std::iota(up.begin(), up.end(), 0);
    std::iota(down.rbegin(), down.rend(), 0);
    EXPECT_EQ(set_codes, up);
    EXPECT_EQ(get_codes, down);
    EXPECT_EQ(fetch_codes, down);
    EXPECT_EQ(TqUSB_VenderCmd_SetData(0, 1, nullptr, 0), 0);
    EXPECT_EQ(TqUSB_VenderCmd_GetData(27, 1, nullptr, 0), 0);
    EXPECT_EQ(Log().size(), log.size());
    EXPECT_EQ(sim().State(0).counters.overlapping_services, 0u);
    EXPECT_EQ(sim().State(0).counters.violations, 0u) << sim().State(0).last_violation;
}

// The get waits for the device's work between request and fetch; the
// fetch is the request's packet with byte 11 changed.
TEST_F(CallTest, GetDataWaitsForTheDeviceWork) {
    sim().LoadScenario("device sg0 vendor_work=200000,150000\n");
    ASSERT_EQ(dev_.ConnectToDevice(0), 1);
    uint8_t data[5] = {5, 4, 3, 2, 1};
    ASSERT_EQ(dev_.VenderCmd_SetData(0x7F, data, 5), 1);
    sim().ClearLog();
    uint8_t back[5] = {};
    ASSERT_EQ(dev_.VenderCmd_GetData(0x7F, back, 5), 1);
    EXPECT_EQ(0, std::memcmp(back, data, 5));
    std::vector<LogEntry> log = Log();
    std::string body = ServiceBody(log);
    EXPECT_EQ(body.rfind("vget isfinishx", 0), 0u) << body;
    EXPECT_EQ(body.substr(body.size() - 7), " vfetch") << body;
    LogEntry request = OfKind(log, CommandKind::kVendorGetRequest).at(0);
    LogEntry fetch = OfKind(log, CommandKind::kVendorGetFetch).at(0);
    EXPECT_GE(fetch.time_us - request.time_us, 200000u);
    request.cdb[11] = 0x02;
    EXPECT_EQ(request.cdb, fetch.cdb);
    EXPECT_EQ(sim().State(0).counters.violations, 0u) << sim().State(0).last_violation;
}

// Set-data has no wait of its own: the close waits for the work after it.
TEST_F(CallTest, SetDataLeavesTheWaitToTheClose) {
    sim().LoadScenario("device sg0 vendor_work=0,250000\n");
    ASSERT_EQ(dev_.ConnectToDevice(0), 1);
    sim().ClearLog();
    uint8_t data[3] = {1, 2, 3};
    ASSERT_EQ(dev_.VenderCmd_SetData(9, data, 3), 1);
    std::string kinds = RunLengthKinds(Log());
    EXPECT_EQ(kinds.rfind("isfinish islockx2 lock vset isfinishx", 0), 0u) << kinds;
    EXPECT_EQ(kinds.substr(kinds.size() - 7), " unlock") << kinds;
}

// The trace of a vendor command: the service lines, the transfers, then the
// dump of the buffer and the exit line last, on success and on failure.
TEST_F(CallTest, VendorDumpComesBeforeTheExitLine) {
    uint8_t data[12] = {0x01, 0, 0, 0, 0x10, 0, 0, 0, 0xff, 0x7f, 0x3a, 0};
    Trace::Enable();
    ASSERT_EQ(dev_.VenderCmd_SetData(0x21, data, sizeof(data)), 1);
    std::vector<std::string> lines = Trace::Lines();
    const std::vector<std::string> dump = {
        "========================================== Bytes = 12",
        "0x01 0x00 0x00 0x00 0x10 0x00 0x00 0x00 0xff 0x7f ",
        "0x3a 0x00 ",
        "==========================================",
    };
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines.front(), "=> VenderCmd_SetData");
    EXPECT_EQ(lines[1], "\t=> xServiceOpen");
    EXPECT_EQ(std::vector<std::string>(lines.end() - 6, lines.end()),
              (std::vector<std::string>{"\t<= xServiceClose = 1", dump[0], dump[1], dump[2],
                                        dump[3], "<= VenderCmd_SetData = 1"}));
    EXPECT_NE(Trace::Find(lines, kOk), std::string::npos);

    // Get-data whose open fails (every lock refused): no vendor command, the
    // caller's untouched buffer is dumped, then the exit line with 0.
    sim().AddFault("sg0 refuse_lock=" TQTEST_TEXT(TQTEST_LOCK_ATTEMPTS) " on=lock count=1");
    sim().ClearLog();
    Trace::Enable();
    uint8_t untouched[3] = {0xAB, 0xCD, 0xEF};
    EXPECT_EQ(dev_.VenderCmd_GetData(0x21, untouched, 3), 0);
    lines = Trace::Lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
              (std::vector<std::string>{
                  "\t<= xServiceOpen = 0", "========================================== Bytes = 3",
                  "0xab 0xcd 0xef ",
                  "==========================================", "<= VenderCmd_GetData = 0"}));
    EXPECT_EQ(CountKind(Log(), CommandKind::kVendorGetRequest), 0u);
    EXPECT_EQ(Trace::Count("\t=> xServiceClose"), 0u);
    EXPECT_EQ(SemValue(), 1);
}

// A transfer of the service body whose request fails: nothing whose answer
// would be thrown away is sent after it (no result is fetched), the service
// is closed once ("Device is not available!"): the object is connected
// again to its own node (the tag query), the close waits for the device and
// gives the lock back. The result is 0 and the semaphore is posted.
struct BodyBreak {
    const char* name;
    const char* fault;
    const char* commands;  // the whole conversation, run-length
};

std::ostream& operator<<(std::ostream& os, const BodyBreak& c) {
    return os << c.name;
}

// The open's phase 2 asks isfinish once, so "after=1" hits the first poll
// of the operation's own wait.
const BodyBreak kBodyBreaks[] = {
    {"CallPollFails", "sg0 errno=EIO on=isfinish after=1 count=1",
     "isfinish islockx2 lock call isfinish tag isfinish unlock"},
    {"CallSendFails", "sg0 errno=EIO on=call count=1",
     "isfinish islockx2 lock call tag isfinish unlock"},
    {"CallSendAnswerLost", "sg0 errno=EIO executed on=call count=1",
     "isfinish islockx2 lock call tag isfinish unlock"},
    {"CallResultFails", "sg0 errno=EIO on=callresult count=1",
     "isfinish islockx2 lock call isfinish callresult tag isfinish unlock"},
    {"LookupNameFails", "sg0 errno=EIO on=procname count=1",
     "isfinish islockx2 lock procname tag isfinish unlock"},
    {"LookupAddressFails", "sg0 errno=EIO on=procaddr count=1",
     "isfinish islockx2 lock procname procaddr tag isfinish unlock"},
    {"GetPollFails", "sg0 errno=EIO on=isfinish after=1 count=1",
     "isfinish islockx2 lock vget isfinish tag isfinish unlock"},
    {"GetRequestFails", "sg0 errno=EIO on=vget count=1",
     "isfinish islockx2 lock vget tag isfinish unlock"},
    {"GetFetchFails", "sg0 errno=EIO on=vfetch count=1",
     "isfinish islockx2 lock vget isfinish vfetch tag isfinish unlock"},
    {"SetFails", "sg0 errno=EIO on=vset count=1",
     "isfinish islockx2 lock vset tag isfinish unlock"},
};

class ServiceBodyBreak : public DeviceTest, public ::testing::WithParamInterface<BodyBreak> {};

TEST_P(ServiceBodyBreak, ClosesOnceAndFails) {
    const BodyBreak& c = GetParam();
    sim().AddFault(c.fault);
    Trace::Enable();
    const std::string name = c.name;
    uint8_t arg[8] = {};  // a sleep of 0 us: the device finishes at once
    int result = -1;
    if (name.rfind("Call", 0) == 0) {
        result = dev_.Call(tqsim::kProcSleep, arg, sizeof(arg));
    } else if (name.rfind("Lookup", 0) == 0) {
        result = dev_.GetProcAddress("sleep") != 0 ? 1 : 0;
    } else if (name.rfind("Get", 0) == 0) {
        result = dev_.VenderCmd_GetData(0x10, arg, sizeof(arg));
    } else {
        result = dev_.VenderCmd_SetData(0x10, arg, sizeof(arg));
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(RunLengthKinds(Log()), c.commands);
    EXPECT_EQ(Trace::Count("\t=> xServiceClose"), 1u);
    EXPECT_EQ(Trace::Count("\t[MsdcTqHost] xServiceClose(): Device is not available!"), 1u);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_FALSE(sim().State(0).lock_held);
    EXPECT_EQ(dev_.m_bOkLastDevCtrl, 1) << "connected again for the next operation";
}

INSTANTIATE_TEST_SUITE_P(Table, ServiceBodyBreak, ::testing::ValuesIn(kBodyBreaks),
                         [](const ::testing::TestParamInfo<BodyBreak>& info) {
                             return std::string(info.param.name);
                         });

// Device work that goes on after a failed request: a function of 300 ms
// whose CMD_CALL answer was lost, or whose wait lost a poll; a vendor get
// with 300 ms of work. Its result is never fetched, and the lock is given
// back only after the work has ended, so that the next service cannot start
// beside it. A second object (another process would do the same) finds the
// device idle and unlocked.
struct LongWorkBreak {
    const char* name;
    bool call;          // Call of sleep, else VenderCmd_GetData
    const char* fault;  // armed once the service is open
};

std::ostream& operator<<(std::ostream& os, const LongWorkBreak& c) {
    return os << c.name;
}

const LongWorkBreak kLongWorkBreaks[] = {
    {"CallAnswerLost", true, "sg0 errno=EIO executed on=call count=1"},
    {"CallPollFails", true, "sg0 errno=EIO on=isfinish after=3 count=1"},
    {"GetRequestAnswerLost", false, "sg0 errno=EIO executed on=vget count=1"},
    {"GetPollFails", false, "sg0 errno=EIO on=isfinish after=3 count=1"},
};

class LongWorkAfterABrokenLink : public DeviceTest,
                                 public ::testing::WithParamInterface<LongWorkBreak> {
  protected:
    std::string Scenario() const override { return "device sg0 vendor_work=300000,0\n"; }
};

TEST_P(LongWorkAfterABrokenLink, NoResultAndNoUnlockWhileItRuns) {
    const LongWorkBreak& c = GetParam();
    sim().AddFault(c.fault);
    uint8_t arg[8] = {0xE0, 0x93, 0x04, 0x00};  // 300000 us, then echoed
    const int result = c.call ? dev_.Call(tqsim::kProcSleep, arg, sizeof(arg))
                              : dev_.VenderCmd_GetData(0x33, arg, sizeof(arg));
    EXPECT_EQ(result, 0);
    std::vector<LogEntry> log = Log();
    const CommandKind work = c.call ? CommandKind::kCall : CommandKind::kVendorGetRequest;
    uint64_t started = 0;
    uint64_t unlocked = 0;
    for (const LogEntry& e : log) {
        if (e.kind == work) {
            started = e.time_us;
        }
        if (e.kind == CommandKind::kUnlock) {
            unlocked = e.time_us;
        }
    }
    ASSERT_NE(started, 0u);
    EXPECT_EQ(CountKind(log, CommandKind::kCallResult), 0u);
    EXPECT_EQ(CountKind(log, CommandKind::kVendorGetFetch), 0u);
    EXPECT_EQ(CountKind(log, CommandKind::kUnlock), 1u);
    EXPECT_GE(unlocked, started + 300000) << "the lock went back while the device worked";
    EXPECT_EQ(sim().State(0).counters.violations, 0u) << sim().State(0).last_violation;
    EXPECT_EQ(SemValue(), 1);

    TqUSB other;
    ASSERT_EQ(other.ConnectToDevice(0), 1);
    sim().ClearLog();
    uint32_t words[2] = {20, 22};
    EXPECT_EQ(other.Call(tqsim::kProcSum, words, sizeof(words)), 1);
    EXPECT_EQ(words[0], 42u);
    EXPECT_EQ(RunLengthKinds(Log()),
              "isfinish islockx2 lock call isfinish callresult isfinish unlock");
}

INSTANTIATE_TEST_SUITE_P(Table, LongWorkAfterABrokenLink, ::testing::ValuesIn(kLongWorkBreaks),
                         [](const ::testing::TestParamInfo<LongWorkBreak>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace opstest
