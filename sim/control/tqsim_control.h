// SPDX-License-Identifier: MIT
// Control channel of the device simulator, for tests that run under
// tqusb-sim (directly, or through tqsim_add_gtest()).
//
// Installed as include/tqsim/tqsim_control.h with libtqsim-control.a
// (pkg-config tqsim-control; CMake find_package(tqsim-control), target
// tqsim::control; Debian package libtqsim-control-dev), so that an
// application's own tests can drive the simulator: examples/sim-ci and
// docs/simulator.md show one with its CI job. A test that uses it runs
// under tqusb-sim of the same version.
//
// The simulator exports TQSIM_CONTROL (path of its control socket) and
// TQSIM_RUN_DIR (its private run directory) to every process it starts.
// A Control object connects to that socket and drives the simulated
// devices while the program under test talks to them through the real
// system calls (open, ioctl SG_IO, scandir, sem_open, ...).
//
// Every method throws std::runtime_error when the simulator refuses the
// request or cannot be reached; the message says why (for a scenario: the
// source name, the line and the problem, as "<name>:<line>: <problem>").
//
// Typical use in a GoogleTest case:
//
//   tqsim::Control sim;                        // connects via TQSIM_CONTROL
//   sim.LoadScenario("device sg0\ndevice sg3 foreign\n");
//   sim.AddFault("sg0 errno=EIO on=memread after=1 count=1");
//   ... exercise the library ...
//   auto log = sim.Log();                      // every command the devices saw
//   EXPECT_EQ(sim.State(0).violations, 0u);
//
// The scenario language (device lines, fault lines, triggers) is described
// in docs/simulator.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "firmware/firmware.h"

namespace tqsim {

// One command as the simulator served it (or refused it with an errno).
struct LogEntry {
    uint64_t time_us = 0;                      // microseconds since the simulator started
    uint32_t pid = 0;                          // client process that sent it
    int sg = -1;                               // sg index of the node it was sent to
    std::vector<uint8_t> cdb;                  // the command block, as long as the client's cmd_len
    Direction dir = Direction::kNone;          // data phase as the client asked for it
    uint32_t length = 0;                       // dxfer_len asked
    uint32_t delivered = 0;                    // bytes moved in the data phase
    uint8_t status = 0;                        // SCSI status
    uint8_t host_status = 0;                   // host_status handed to the client
    int error = 0;                             // errno of a failing SG_IO (fault "errno"), else 0
    CommandKind kind = CommandKind::kUnknown;  // Classify() of the block
};

// What the simulator knows about one sg index.
struct DeviceState {
    int sg = -1;
    bool present = false;      // listed in /sys/class/scsi_generic now
    bool supported = false;    // answers the tag query with "TQMB" (not "foreign")
    bool unopenable = false;   // open() of /dev/sgN fails with EACCES
    uint32_t version_num = 0;  // answer to SG_GET_VERSION_NUM
    uint32_t generation = 0;   // grows by one each time the device is plugged in
    bool lock_held = false;
    uint32_t lock_holder = 0;    // client id (pid) of the holder, 0 when free
    bool running = false;        // device work in progress (CMD_IS_FINISH says no)
    Counters counters;           // commands, violations, overlapping_services, locks...
    std::string last_violation;  // description of the last protocol violation
};

class Control {
  public:
    // True when this process runs under tqusb-sim (TQSIM_CONTROL is set).
    static bool Available();

    // Connects to the simulator named by TQSIM_CONTROL.
    Control();
    // Connects to the control socket at `socket_path`.
    explicit Control(const std::string& socket_path);
    ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // ---- devices and faults ----

    // Replaces every device (and every fault) with the scenario in `text`.
    // Open descriptors of the old devices report ENODEV from then on, as
    // for a device that went away. `source_name` names the text in error
    // messages. An empty text leaves no device at all.
    void LoadScenario(const std::string& text, const std::string& source_name = "scenario");
    // Same, reading the scenario file at `path`.
    void LoadScenarioFile(const std::string& path);

    // Adds one fault, written as a scenario "fault" line without the word
    // "fault", e.g. "sg0 errno=EIO on=memread after=2 count=1 name=readfail".
    // The fault's trigger counts from now.
    void AddFault(const std::string& line);
    // Switches the fault(s) named `name` on or off; off keeps the counters.
    void EnableFault(const std::string& name, bool on);
    // Removes every fault of sg index `sg`, or of every device for -1.
    void ClearFaults(int sg = -1);

    // Changes device settings at run time, written as the key=value part of
    // a scenario "device" line, e.g. SetDevice(0, "version=29999") or
    // SetDevice(2, "unopenable=1").
    void SetDevice(int sg, const std::string& settings);

    // Unplugs the device now: its sysfs entry goes, its open descriptors
    // report ENODEV, new opens fail with ENOENT. It comes back (power
    // cycled, memory kept) after `back_after_ms` at sg index `return_as`
    // (-1: the same index); back_after_ms < 0 keeps it away.
    void Unplug(int sg, int back_after_ms = -1, int return_as = -1);

    // Power cycle (Firmware::Reset) of sg index `sg`, or of every device for
    // -1: lock free, no work running. Memory and vendor data are kept.
    void Reset(int sg = -1);

    // ---- command log ----

    // Every command served since the start or the last ClearLog(), oldest
    // first (the simulator keeps the last 1 << 20 entries).
    std::vector<LogEntry> Log();
    void ClearLog();

    // ---- device state ----

    DeviceState State(int sg);
    // Reads or writes the sparse device memory directly (no command is
    // logged or counted).
    std::vector<uint8_t> ReadMemory(int sg, uint32_t address, uint32_t length);
    void WriteMemory(int sg, uint32_t address, const std::vector<uint8_t>& bytes);
    // The data last set with CMD_VENDOR_SET for `code`.
    std::vector<uint8_t> VendorData(int sg, uint8_t code);

    // ---- the run's private namespace ----

    // Private directory of this simulator run (TQSIM_RUN_DIR).
    static std::string RunDir();
    // The directory that stands for "/tmp/DrvLog" in this run. Programs
    // under the simulator reach it as "/tmp/DrvLog" anyway; this is the
    // real path, for writing Debug.conf or reading ZOLT.txt without the
    // preload layer.
    static std::string DrvLogDir();
    // Prefix that the preload layer puts before every POSIX semaphore name
    // of this run (e.g. "tqsim.Ab12Cd."). A process under the simulator
    // simply calls sem_open("TQUSB_EVENT_A", 0): the name is mapped.
    static std::string SemaphorePrefix();
    // Name of the device semaphore of sg index `sg` ("TQUSB_EVENT_" plus
    // the character 64 + sg; "%2F" for '/'), as the library forms it.
    static std::string SemaphoreName(int sg);
    // The real file of that semaphore under /dev/shm, with the run's prefix.
    static std::string SemaphoreFile(int sg);
    // Value of the device semaphore of `sg`, read from its file (the 32-bit
    // glibc layout, which the library uses in both builds); -1 when it does
    // not exist.
    static int SemaphoreValue(int sg);
    // The same for the semaphore of a library name (a TqUSB's m_szEventName).
    static int SemaphoreValueByName(const std::string& name);
    // Pid recorded as its holder (0 = none), -1 when it does not exist.
    static int SemaphoreHolder(int sg);
    // Count of takes and forced opens so far.
    static unsigned SemaphoreTakes(int sg);
    // Count of forced opens so far.
    static unsigned SemaphoreForced(int sg);
    // Count of waiters registered in glibc's way (32-bit glibc peers, and
    // the library while its turn waits for the token).
    static unsigned SemaphoreWaiters(int sg);
    // Creates it (or replaces it) with `value` and no holder, as a program
    // of another implementation would leave it: the first `size` bytes of
    // the record (16: a glibc peer's file; 32: the first version's), with
    // `mode` (0660: as a member of the device's group makes it) and the
    // node's group.
    static void SemaphoreCreate(int sg, int value, unsigned mode = 0660, size_t size = 32);
    // Overwrites the value word (no holder is written).
    static void SemaphoreSetValue(int sg, int value);
    // Removes its name; false when there was none.
    static bool SemaphoreRemove(int sg);

  private:
    std::string Request(const std::string& request);
    int fd_ = -1;
};

}  // namespace tqsim
