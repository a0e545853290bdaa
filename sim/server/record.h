// SPDX-License-Identifier: MIT
// tqusb-sim --record: which nodes are recorded and what they are, the
// journal the preload layer writes, and the recording put into place once
// the command has ended.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "recording.h"

namespace tqsim {

// What sysfs under `sys_root` ("/sys", or a simulated run's copy) shows of
// node sgN: USB path, device number, ids, strings, SCSI host, INQUIRY data,
// the `timeout` attribute and the disk; with `ask_driver` the sg driver's
// version of /dev/sgN as well. The kind stays unknown (disk when the node
// is not on USB).
RecordedDevice ReadRecordedIdentity(const std::string& sys_root, int sg, bool ask_driver);

// The supported devices of this host, found as the library finds them: a
// node whose SCSI device sits on a USB mass-storage interface, that opens
// without waiting, has a recent sg driver and answers the tag query with
// "TQMB". The tag query goes to no other node. `notes` tells why each
// node on USB was passed over.
std::vector<int> FindSupportedNodes(std::vector<std::string>* notes);

class RecordingRun {
  public:
    // The recording goes to `file` (through a temporary file beside it,
    // made now, so that a place that cannot be written fails before the
    // command runs); the journal to `run_dir`/record. False with `error`.
    bool Begin(const std::string& file, const std::string& run_dir, std::string* error);
    // The nodes to record and what they are.
    void AddDevice(const RecordedDevice& device) { devices_.push_back(device); }
    // Every simulated node (true), or the host's nodes added (false).
    void SetSimulated(bool simulated) { simulated_ = simulated; }
    // Environment of the command: TQSIM_RECORD, TQSIM_RECORD_NODES.
    void Export() const;
    // The temporary file, for the reaper to remove if the run is killed.
    const std::string& temp_path() const { return temp_; }
    // Writes the recording and renames it into place; false with `error`
    // (the temporary file is removed). Warnings go to `warnings`.
    bool Finish(std::vector<std::string>* warnings, std::string* error);
    // Removes the temporary file without a recording.
    void Abandon();
    const std::vector<RecordedDevice>& devices() const { return devices_; }

  private:
    std::string file_, temp_, journal_;
    int temp_fd_ = -1;
    bool simulated_ = false;
    std::vector<RecordedDevice> devices_;
};

}  // namespace tqsim
