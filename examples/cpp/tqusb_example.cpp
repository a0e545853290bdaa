// SPDX-License-Identifier: MIT
// tqusb example in C++: the same steps as the C example, through a small
// wrapper that turns the library's 1/0 results into exceptions and its
// buffers into std::vector.
//
//   tqusb-example-cpp [ADDRESS [CODE]]
//
// ADDRESS (default 0x20000003, not word-aligned) is where device memory is
// written and read back; CODE (default 0x43) is the vendor command code of
// the set/get round trip. The defaults suit the simulated device
// (tqusb-sim -- ./tqusb-example-cpp); on real hardware pick a scratch
// memory address and a code that your firmware defines for this.
//
// Exit status: 0 when every step worked, 1 when no device was found, 2 when
// a step failed.
#include <tqusb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One device, by handle. The library keeps the device object; this class
// only remembers the handle. Calls on one handle must not overlap.
class Device {
  public:
    explicit Device(int handle) : handle_(handle) {}

    int handle() const { return handle_; }

    void Connect() {
        Check(TqUSB_ConnectToDevice(handle_), "connect");
        Check(TqUSB_ConnectIsAvailable(handle_), "liveness test");
    }

    void SetTimeout(unsigned seconds) { TqUSB_Cfg_DeviceTimeOutSet(handle_, seconds); }
    int Timeout() const { return TqUSB_Cfg_DeviceTimeOutGet(handle_); }

    std::vector<uint8_t> Read(uint32_t address, uint32_t length) {
        std::vector<uint8_t> data(length);
        Check(TqUSB_MemoryRead(handle_, address, length, data.data()), "memory read");
        return data;
    }

    void Write(uint32_t address, std::vector<uint8_t> data) {
        Check(TqUSB_MemoryWrite(handle_, address, static_cast<unsigned>(data.size()), data.data()),
              "memory write");
    }

    uint32_t Proc(const std::string& name) {
        uint32_t address = TqUSB_GetProcAddress(handle_, name.c_str());
        if (address == 0) throw Error("no device function \"" + name + "\"");
        return address;
    }

    // The device function overwrites the argument buffer with its results.
    std::vector<uint8_t> Call(uint32_t address, std::vector<uint8_t> args) {
        Check(TqUSB_Call(handle_, address, args.data(), static_cast<unsigned>(args.size())),
              "call");
        return args;
    }

    void VendorSet(uint8_t code, std::vector<uint8_t> data) {
        Check(
            TqUSB_VenderCmd_SetData(handle_, code, data.data(), static_cast<unsigned>(data.size())),
            "vendor set");
    }

    std::vector<uint8_t> VendorGet(uint8_t code, uint32_t length) {
        std::vector<uint8_t> data(length);
        Check(TqUSB_VenderCmd_GetData(handle_, code, data.data(), length), "vendor get");
        return data;
    }

  private:
    void Check(int ok, const char* what) const {
        if (!ok) throw Error(std::string(what) + " failed on handle " + std::to_string(handle_));
    }
    int handle_;
};

// Enumerates and returns the handles, in ascending /dev/sgN order.
std::vector<int> Enumerate() {
    std::vector<int> handles;
    TqUSB_EnumAvailableDevice(&handles, [](void* context, int handle) {
        static_cast<std::vector<int>*>(context)->push_back(handle);
    });
    return handles;
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> bytes;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return bytes;
}

uint32_t Word(const std::vector<uint8_t>& bytes, size_t index) {
    uint32_t w = 0;
    for (int i = 3; i >= 0; --i) w = w << 8 | bytes.at(4 * index + i);
    return w;
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t address = argc > 1 ? std::strtoul(argv[1], nullptr, 0) : 0x20000003u;
    const uint8_t code = static_cast<uint8_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 0) : 0x43);

    std::vector<int> handles = Enumerate();
    for (int h : handles) std::printf("found device: handle %d\n", h);
    if (handles.empty()) {
        std::fprintf(stderr,
                     "tqusb-example-cpp: no supported device found "
                     "(is /dev/sgN readable and writable for you?)\n");
        return 1;
    }

    try {
        Device dev(handles.front());
        dev.Connect();
        dev.SetTimeout(5);
        std::printf("connected to handle %d, transfer time-out %d s\n", dev.handle(),
                    dev.Timeout());

        // More than one 64 KiB command, at an odd address: the library splits it.
        std::vector<uint8_t> pattern(70000);
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 13 + 5);
        dev.Write(address, pattern);
        if (dev.Read(address, static_cast<uint32_t>(pattern.size())) != pattern)
            throw Error("memory round trip: data differ");
        std::printf("memory: wrote and read back %zu bytes at 0x%08x\n", pattern.size(),
                    static_cast<unsigned>(address));

        uint32_t sum = dev.Proc("sum");
        std::vector<uint8_t> result = dev.Call(sum, Words({1000, 200, 30, 4}));
        std::printf("call: sum at 0x%08x returned %u\n", static_cast<unsigned>(sum),
                    static_cast<unsigned>(Word(result, 0)));
        if (Word(result, 0) != 1234) throw Error("call of \"sum\": wrong result");

        const std::string text = "tqusb-cpp";
        dev.VendorSet(code, std::vector<uint8_t>(text.begin(), text.end()));
        std::vector<uint8_t> back = dev.VendorGet(code, static_cast<uint32_t>(text.size()));
        if (std::string(back.begin(), back.end()) != text)
            throw Error("vendor round trip: data differ");
        std::printf("vendor: code 0x%02x holds \"%s\"\n", code, text.c_str());
    } catch (const Error& e) {
        std::fprintf(stderr, "tqusb-example-cpp: %s\n", e.what());
        return 2;
    }
    std::printf("all steps passed\n");
    return 0;
}
