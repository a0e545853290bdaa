// SPDX-License-Identifier: MIT
// tqusb-sim --replay: the devices of a recording, answering every request
// as the recording says, as long as the program asks what it asked when it
// was recorded.
#pragma once

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "recording.h"
#include "scenario.h"
#include "sim.h"

namespace tqsim {

struct ReplayOptions {
    // Repeated polls (is-lock, is-finish, lock, TEST UNIT READY) match a
    // run of such polls in the recording however many times they come.
    bool tolerant = false;
    // Each answer takes as long as it took when recorded.
    bool timed = false;
    std::string name;  // of the recording, for the report
};

// The sense after a divergence: ILLEGAL REQUEST, command sequence error.
std::vector<uint8_t> DivergenceSense();

class Replayer : public DeviceSource {
  public:
    Replayer(Recording recording, const ReplayOptions& options, FILE* report);
    // The recorded devices, as the simulator shows them.
    Scenario Devices() const;
    void PlugIn(int sg, int* host, int* devnum, std::string* inquiry) override;
    int Open(int sg, uint32_t open_flags) override;
    void Serve(int sg, const tqsim_request& req, uint8_t* shm, tqsim_response* resp) override;
    // After the command: true when every device stayed with the recording
    // and none was left with requests the run did not send; reports what
    // went wrong otherwise.
    bool Finish();
    const Recording& recording() const { return rec_; }

  private:
    struct Node {
        std::vector<size_t> requests;  // that reach the device, in order
        std::vector<size_t> opens;
        size_t pos = 0;
        size_t opened = 0;
        bool diverged = false;
        std::deque<size_t> matched;  // the last ones, for the report
    };
    // The place in the node's requests that `req` matches, or -1.
    long Match(const Node& n, const tqsim_request& req, const uint8_t* shm) const;
    void Report(int sg, Node& n, const tqsim_request& req, const uint8_t* shm);

    Recording rec_;
    ReplayOptions options_;
    FILE* report_;
    std::mutex mu_;
    std::map<int, Node> nodes_;
    bool diverged_ = false;
};

}  // namespace tqsim
