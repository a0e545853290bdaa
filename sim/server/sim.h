// SPDX-License-Identifier: MIT
// The simulator's device table, its fake sysfs tree and the serving of
// client connections. One Sim per tqusb-sim run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "firmware/firmware.h"
#include "scenario.h"
#include "tqsim_wire.h"

namespace tqsim {

struct SimDevice {
    DeviceConfig config;  // config.sg: where it is (or comes back)
    std::unique_ptr<Firmware> firmware;
    FaultEngine faults;
    std::mutex serve;  // one command at a time, as on a real device
    // Written under Sim::mu_, read by the serving threads without it.
    std::atomic<bool> present{false};
    std::atomic<uint32_t> generation{0};  // unique per plug-in within the run
    // Guarded by Sim::mu_.
    uint64_t epoch = 0;         // scenario load that created it
    std::string block;          // block device name in sysfs, "" = none
    int host = 0;               // SCSI host number of this plug-in
    int opens = 0;              // open descriptors of this plug-in (O_EXCL rules)
    bool exclusive = false;     // held by an O_EXCL open
    int devnum = 2;             // USB device number of this plug-in
    std::string inquiry;        // the sysfs `inquiry` attribute
    DeviceConfig sysfs_config;  // what the sysfs tree was written from
    bool sysfs_written = false;
};

// Devices that answer from elsewhere than the firmware model: a recording
// (replay.h). The server asks it under the device's serve lock.
class DeviceSource {
  public:
    virtual ~DeviceSource() = default;
    // A plug-in of the device at `sg`: what its sysfs tree shows beyond
    // its config (the SCSI host, the USB device number, the INQUIRY data).
    virtual void PlugIn(int sg, int* host, int* devnum, std::string* inquiry) = 0;
    // An open of the node: an errno to fail it with, or 0 for the sg
    // driver's rules.
    virtual int Open(int sg, uint32_t open_flags) = 0;
    // One SG_IO request: `resp` and the data in `shm`, as RunCommand fills them.
    virtual void Serve(int sg, const tqsim_request& req, uint8_t* shm, tqsim_response* resp) = 0;
};

class Sim {
  public:
    Sim(const std::string& run_dir, const std::string& token, const std::string& sem_prefix);
    ~Sim();

    // Replaces all devices. Returns false with `error` on a bad scenario.
    void Load(const Scenario& scenario);
    bool Listen(std::string* error);
    void Start();  // accept thread and replug timer
    void SetLogFile(FILE* file) { log_file_ = file; }
    // The word size of the kernel simulated (32: i386, 64: amd64): the
    // header size it takes from write() (a 32-bit program on a 64-bit
    // kernel must write the 64-bit header's size).
    void SetKernelBits(int bits) { kernel_bits_ = bits; }
    // Every device answers from `source` in place of the firmware model;
    // before Load.
    void SetSource(std::shared_ptr<DeviceSource> source) { source_ = std::move(source); }
    void FlushLog();
    const std::string& control_path() const { return control_path_; }

  private:
    struct Connection;
    void AcceptLoop();
    void TimerLoop();
    void Serve(int fd);
    void ServeDevice(int fd, const tqsim_hello& hello, int shm_fd);
    // What an open of a device connection holds, until it ends.
    struct OpenHold {
        uint32_t generation = 0;
        bool counted = false;
        bool exclusive = false;
    };
    std::shared_ptr<SimDevice> OpenDevice(const tqsim_hello& hello, tqsim_hello_reply* reply,
                                          OpenHold* hold);
    void ReleaseOpen(const std::shared_ptr<SimDevice>& dev, OpenHold* hold);
    void RunCommand(const SimDevice& dev, const tqsim_request& req, const FaultAction& action,
                    CommandKind kind, Direction dir, uint32_t length, uint8_t* shm,
                    tqsim_response* resp);
    void ServeSgIo(const std::shared_ptr<SimDevice>& dev, int sg, const tqsim_request& req,
                   uint8_t* shm, tqsim_response* resp);
    void ServeControl(int fd);
    std::string Control(const std::string& request, std::string* reply_data, int* status);

    // Control requests (control.cpp), one handler per verb.
    struct ControlArgs;
    std::string CtlLoad(ControlArgs& a);
    std::string CtlFault(ControlArgs& a);
    std::string CtlEnable(ControlArgs& a);
    std::string CtlClearFaults(ControlArgs& a);
    std::string CtlSet(ControlArgs& a);
    std::string CtlUnplug(ControlArgs& a);
    std::string CtlReset(ControlArgs& a);
    std::string CtlLog(ControlArgs& a);
    std::string CtlClearLog(ControlArgs& a);
    std::string CtlState(ControlArgs& a);
    std::string CtlMemory(ControlArgs& a);
    std::string CtlInfo(ControlArgs& a);
    std::shared_ptr<SimDevice> Device(int sg);  // of the current scenario, present or not
    std::vector<std::shared_ptr<SimDevice>> Devices();

    std::shared_ptr<SimDevice> Find(int sg);  // present device at sg, under mu_
    void AddDeviceLocked(const DeviceConfig& config, uint64_t epoch, bool plugged = true);
    void PlugLocked(const std::shared_ptr<SimDevice>& dev);
    void UnplugLocked(const std::shared_ptr<SimDevice>& dev, int64_t back_ms, int return_as);
    void WriteSysfsLocked(SimDevice& dev);
    void RemoveSysfsLocked(SimDevice& dev);
    void NewPlugInLocked(SimDevice& dev);
    std::string NextBlockName();
    uint64_t TimeoutUs(const SimDevice& dev, uint32_t timeout_ms);
    bool WaitWhilePresent(const SimDevice& dev, uint64_t us);
    void Record(const tqsim_log_record& rec);
    uint64_t NowUs() const;

    std::string run_dir_, token_, sem_prefix_, control_path_;
    int listen_fd_ = -1;
    uint64_t start_ns_ = 0;

    std::mutex mu_;  // devices, sysfs, generations
    std::map<int, std::shared_ptr<SimDevice>> present_;
    std::vector<std::shared_ptr<SimDevice>> all_;  // of the current epoch, incl. unplugged
    uint32_t next_generation_ = 1;
    uint64_t epoch_ = 0;
    unsigned next_block_ = 0;
    int next_host_ = 0;
    std::map<int, int> devnums_;  // last USB device number per bus
    struct Replug {
        uint64_t due_us;
        std::shared_ptr<SimDevice> dev;
        int sg;
        uint64_t epoch;
    };
    std::vector<Replug> replugs_;
    // The scenario's "at" lines still to come, with the device of a plug.
    struct Timed {
        TimedEvent event;
        std::shared_ptr<SimDevice> dev;  // kPlug
        uint64_t due_us;
        uint64_t epoch;
    };
    std::vector<Timed> timed_;
    void RunTimedLocked(const Timed& t);
    std::string SetLocked(const std::shared_ptr<SimDevice>& dev, const std::string& settings);
    std::condition_variable timer_cv_;
    std::condition_variable open_cv_;  // opens waiting for O_EXCL, under mu_
    std::mutex gone_mu_;               // commands that wait, and the unplug that ends them
    std::condition_variable gone_cv_;
    int kernel_bits_ = 64;
    std::shared_ptr<DeviceSource> source_;

    std::mutex log_mu_;
    std::vector<tqsim_log_record> log_;
    size_t log_head_ = 0;  // ring start once log_ is full
    FILE* log_file_ = nullptr;
};

}  // namespace tqsim
