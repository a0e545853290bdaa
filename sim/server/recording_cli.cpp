// SPDX-License-Identifier: MIT
// tqusb-sim --import and --check-model.
#include "recording_cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "check_model.h"
#include "scenario.h"
#include "usbmon.h"

namespace tqsim {
namespace {

bool ReadWhole(const std::string& file, std::string* out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        fprintf(stderr, "tqusb-sim: %s: cannot read: %s\n", file.c_str(), strerror(errno));
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    *out = text.str();
    return true;
}

// Writes `text` to `file` through a temporary file beside it.
bool WriteWhole(const std::string& file, const std::string& text) {
    const size_t slash = file.rfind('/');
    const std::string t = (slash == std::string::npos ? "" : file.substr(0, slash + 1)) + "." +
                          (slash == std::string::npos ? file : file.substr(slash + 1)) + ".XXXXXX";
    std::vector<char> templ(t.begin(), t.end());
    templ.push_back('\0');
    int fd = mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "tqusb-sim: %s: cannot write there: %s\n", file.c_str(), strerror(errno));
        return false;
    }
    const mode_t mask = umask(0);
    umask(mask);
    (void)fchmod(fd, 0666 & ~mask);
    size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    const int err = errno;
    ok = close(fd) == 0 && ok;
    if (ok && rename(templ.data(), file.c_str()) != 0) ok = false;
    if (!ok) {
        fprintf(stderr, "tqusb-sim: %s: cannot write: %s\n", file.c_str(),
                strerror(err ? err : errno));
        unlink(templ.data());
    }
    return ok;
}

// "1.5,2.3": (bus, device number) pairs
bool ParseUsbList(const std::string& text, std::vector<std::pair<int, int>>* out) {
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        int bus = 0, dev = 0;
        char extra = 0;
        if (sscanf(item.c_str(), "%d.%d%c", &bus, &dev, &extra) != 2 || bus < 1 || dev < 1 ||
            bus > 999 || dev > 127) {
            return false;
        }
        out->push_back({bus, dev});
    }
    return !out->empty();
}

}  // namespace

bool ReadRecordingFile(const std::string& file, Recording* out) {
    std::string text, error;
    if (!ReadWhole(file, &text)) return false;
    if (!ParseRecording(text, file, out, &error)) {
        fprintf(stderr, "tqusb-sim: %s\n", error.c_str());
        return false;
    }
    return true;
}

int ImportCapture(const std::string& capture, const std::string& output, const std::string& usb,
                  const std::vector<int>& sg) {
    ImportOptions options;
    if (!usb.empty() && !ParseUsbList(usb, &options.usb)) {
        fprintf(stderr, "tqusb-sim: --usb: '%s' is not a list of BUS.DEVNUM\n", usb.c_str());
        return 2;
    }
    options.sg = sg;
    std::string bytes, error;
    if (!ReadWhole(capture, &bytes)) return 2;
    Recording rec;
    std::vector<std::string> notes;
    if (!ImportUsbmon(bytes, capture, options, &rec, &notes, &error)) {
        fprintf(stderr, "tqusb-sim: %s\n", error.c_str());
        return 1;
    }
    for (const std::string& n : notes) fprintf(stderr, "tqusb-sim: %s\n", n.c_str());
    std::string text;
    RecordingWriter(&text).All(rec);
    // What is written must read back: the import is checked as a replay
    // would read it.
    Recording again;
    if (!ParseRecording(text, output, &again, &error)) {
        fprintf(stderr, "tqusb-sim: %s: the import does not read back: %s\n", capture.c_str(),
                error.c_str());
        return 1;
    }
    if (!WriteWhole(output, text)) return 1;
    return 0;
}

int CheckModelCli(const std::string& file, const std::string& scenario_file) {
    Recording rec;
    if (!ReadRecordingFile(file, &rec)) return 2;
    Scenario scenario;
    if (!scenario_file.empty()) {
        std::string text, error;
        if (!ReadWhole(scenario_file, &text)) return 2;
        if (!ParseScenario(text, scenario_file, &scenario, &error)) {
            fprintf(stderr, "tqusb-sim: %s\n", error.c_str());
            return 2;
        }
    }
    const ModelCheck check = CheckModel(rec, scenario_file.empty() ? nullptr : &scenario);
    for (const std::string& d : check.differences) printf("%s\n", d.c_str());
    for (const std::string& n : check.notes) printf("%s\n", n.c_str());
    printf("%s: %zu requests compared, %zu answered otherwise by the model\n", file.c_str(),
           check.compared, check.differences.size());
    return check.differences.empty() ? 0 : 1;
}

}  // namespace tqsim
