// SPDX-License-Identifier: MIT
// Control channel client: frames of text to the simulator's control socket.
#include "tqsim_control.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "tqsim_wire.h"
#include "tqusb_host.h"  // the host's names and semaphore record
#include "tqusb_write_all.h"

namespace tqsim {
namespace {

// A variable set to an empty string counts as not set, so callers get a non-empty value or an
// exception.
std::string Env(const char* name) {
    const char* v = getenv(name);
    if (v == nullptr || *v == '\0') {
        throw std::runtime_error(std::string(name) + " is not set: not running under tqusb-sim");
    }
    return v;
}

// The control channel is a stream socket; a send that fails means the
// simulator has gone.
void Send(int fd, const void* buf, size_t len) {
    if (!tqio::SendAll(fd, buf, len)) throw std::runtime_error("simulator control channel closed");
}

// One recv on a stream socket may return only part of what was asked for, so the loop continues
// until len bytes are in. A result of 0 means the other end has closed and is treated like an
// error; a call with len 0 returns without touching the socket.
void ReadAll(int fd, void* buf, size_t len) {
    auto* p = static_cast<char*>(buf);
    while (len > 0) {
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("simulator control channel closed");
        p += n;
        len -= static_cast<size_t>(n);
    }
}

// Splits each line at its first space, so a value may itself contain spaces: "last_violation a b"
// gives the key "last_violation" with the value "a b". Lines without a space are dropped, and a
// repeated key keeps its last value.
std::map<std::string, std::string> KeyValues(const std::string& text) {
    std::map<std::string, std::string> kv;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        kv[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return kv;
}

}  // namespace

// Makes the same test as Env but without throwing, so a caller can ask before constructing a
// Control.
bool Control::Available() {
    const char* v = getenv("TQSIM_CONTROL");
    return v != nullptr && *v != '\0';
}

Control::Control() : Control(Env("TQSIM_CONTROL")) {}

Control::Control(const std::string& socket_path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The >= keeps one byte for the terminator that strcpy writes below: a path exactly as long as
    // sun_path is refused.
    if (socket_path.size() >= sizeof(addr.sun_path)) {
        throw std::runtime_error("control socket path too long: " + socket_path);
    }
    strcpy(addr.sun_path, socket_path.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // The text is taken before close, which may change errno.
        std::string why = strerror(errno);
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        throw std::runtime_error("cannot connect to the simulator at " + socket_path + ": " + why);
    }
    // The hello must be the first thing on the connection; Request's frames follow it on the same
    // stream.
    tqsim_hello hello{};
    hello.magic = TQSIM_MAGIC;
    hello.version = TQSIM_WIRE_VERSION;
    hello.kind = TQSIM_HELLO_CONTROL;
    hello.pid = static_cast<uint32_t>(getpid());
    Send(fd_, &hello, sizeof(hello));
}

Control::~Control() {
    if (fd_ >= 0) close(fd_);
}

// One exchange: a frame header with the payload's length, the payload, then a reply header and its
// payload. Replies are matched to requests only by their order on the socket, so calls on one
// object must not overlap.
std::string Control::Request(const std::string& request) {
    tqsim_frame frame{TQSIM_MAGIC, 0, static_cast<uint32_t>(request.size()), 0};
    Send(fd_, &frame, sizeof(frame));
    Send(fd_, request.data(), request.size());
    tqsim_frame reply{};
    ReadAll(fd_, &reply, sizeof(reply));
    std::string data(reply.length, '\0');
    if (reply.length > 0) ReadAll(fd_, &data[0], reply.length);
    // The reply's payload is read in full before its status is looked at, so after a refused
    // request the stream stands at the next frame and the object can still be used. On a refusal
    // that payload is the message thrown.
    if (reply.status != 0) throw std::runtime_error(data);
    return data;
}

void Control::LoadScenario(const std::string& text, const std::string& source_name) {
    Request("load " + source_name + "\n" + text);
}

// The file is read in this process and its content is sent; the path travels along only as the
// source name. An empty file is sent as an empty text.
void Control::LoadScenarioFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(path + ": cannot read");
    std::stringstream text;
    text << in.rdbuf();
    LoadScenario(text.str(), path);
}

void Control::AddFault(const std::string& line) {
    Request("fault " + line);
}

void Control::EnableFault(const std::string& name, bool on) {
    Request("enable " + name + " " + (on ? "1" : "0"));
}

void Control::ClearFaults(int sg) {
    Request("clear_faults " + std::to_string(sg));
}

void Control::SetDevice(int sg, const std::string& settings) {
    Request("set " + std::to_string(sg) + " " + settings);
}

void Control::Unplug(int sg, int back_after_ms, int return_as) {
    Request("unplug " + std::to_string(sg) + " " + std::to_string(back_after_ms) + " " +
            std::to_string(return_as));
}

void Control::Reset(int sg) {
    Request("reset " + std::to_string(sg));
}

std::vector<LogEntry> Control::Log() {
    std::string data = Request("log");
    std::vector<LogEntry> out;
    // The reply is an array of raw records, and only whole ones are taken: two records and a few
    // spare bytes give two entries.
    for (size_t off = 0; off + sizeof(tqsim_log_record) <= data.size();
         off += sizeof(tqsim_log_record)) {
        tqsim_log_record r;
        // Copied out because an offset in the string's bytes need not be aligned for the record
        // type.
        memcpy(&r, data.data() + off, sizeof(r));
        LogEntry e;
        e.time_us = r.time_us;
        e.pid = r.pid;
        e.sg = r.sg;
        e.cdb.assign(r.cdb, r.cdb + r.cdb_len);
        e.dir = static_cast<Direction>(r.dir);
        e.length = r.length;
        e.delivered = r.delivered;
        e.status = r.status;
        e.host_status = r.host_status;
        e.error = r.error;
        e.kind = static_cast<CommandKind>(r.kind);
        out.push_back(e);
    }
    return out;
}

void Control::ClearLog() {
    Request("clear_log");
}

DeviceState Control::State(int sg) {
    auto kv = KeyValues(Request("state " + std::to_string(sg)));
    DeviceState s;
    s.sg = sg;
    // A missing "present" key means there is no such device and throws; "present 0" passes and
    // gives a state with present false.
    if (kv.count("present") == 0) throw std::runtime_error("no device at sg" + std::to_string(sg));
    // A key the reply lacks reads as 0: kv[key] inserts an empty string, which strtoull turns into
    // 0.
    auto num = [&](const char* key) { return std::strtoull(kv[key].c_str(), nullptr, 10); };
    s.present = num("present") != 0;
    s.supported = num("supported") != 0;
    s.unopenable = num("unopenable") != 0;
    s.version_num = static_cast<uint32_t>(num("version_num"));
    s.generation = static_cast<uint32_t>(num("generation"));
    s.lock_held = num("lock_held") != 0;
    s.lock_holder = static_cast<uint32_t>(num("lock_holder"));
    s.running = num("running") != 0;
    s.counters.commands = num("commands");
    s.counters.violations = num("violations");
    s.counters.overlapping_services = num("overlapping_services");
    s.counters.locks_granted = num("locks_granted");
    s.counters.locks_refused = num("locks_refused");
    s.counters.unlocks = num("unlocks");
    s.last_violation = kv["last_violation"];
    return s;
}

// The numbers go out in decimal and the reply is raw bytes. The result is as long as the reply,
// which is not compared with length.
std::vector<uint8_t> Control::ReadMemory(int sg, uint32_t address, uint32_t length) {
    std::string data = Request("readmem " + std::to_string(sg) + " " + std::to_string(address) +
                               " " + std::to_string(length));
    return std::vector<uint8_t>(data.begin(), data.end());
}

// The bytes follow the newline unencoded. They may include zeros and newlines, since Request sends
// by length and not up to a terminator.
void Control::WriteMemory(int sg, uint32_t address, const std::vector<uint8_t>& bytes) {
    Request("writemem " + std::to_string(sg) + " " + std::to_string(address) + "\n" +
            std::string(bytes.begin(), bytes.end()));
}

std::vector<uint8_t> Control::VendorData(int sg, uint8_t code) {
    // to_string promotes the code to int, so code 10 is sent as the text "10" and not as a single
    // byte.
    std::string data = Request("vendor " + std::to_string(sg) + " " + std::to_string(code));
    return std::vector<uint8_t>(data.begin(), data.end());
}

std::string Control::RunDir() {
    return Env("TQSIM_RUN_DIR");
}

std::string Control::DrvLogDir() {
    return RunDir() + "/DrvLog";
}

std::string Control::SemaphorePrefix() {
    return Env("TQSIM_SEM_PREFIX");
}

std::string Control::SemaphoreName(int sg) {
    char name[tqhost::kEventNameSize];
    tqhost::EventName(sg, name);
    return name;
}

// The semaphore functions below work on this file directly and not over the control socket, so
// they need TQSIM_SEM_PREFIX but no Control object. SemaphoreName alone lacks that prefix.
std::string Control::SemaphoreFile(int sg) {
    return std::string(tqhost::kEventDir) + "/" + tqhost::kEventFilePrefix + SemaphorePrefix() +
           SemaphoreName(sg);
}

namespace {

bool ReadRecord(int sg, tqhost::EventRecord* record) {
    return tqhost::ReadEventFile(Control::SemaphoreFile(sg).c_str(), record);
}

}  // namespace

// Gives -1 when the record cannot be read, which keeps a missing semaphore apart from one whose
// count is 0.
int Control::SemaphoreValue(int sg) {
    tqhost::EventRecord record;
    if (!ReadRecord(sg, &record)) return -1;
    return static_cast<int>(tqhost::EventCount(record.nValue));
}

int Control::SemaphoreValueByName(const std::string& name) {
    tqhost::EventRecord record;
    const std::string path =
        std::string(tqhost::kEventDir) + "/" + tqhost::kEventFilePrefix + SemaphorePrefix() + name;
    if (!tqhost::ReadEventFile(path.c_str(), &record)) return -1;
    return static_cast<int>(tqhost::EventCount(record.nValue));
}

int Control::SemaphoreHolder(int sg) {
    tqhost::EventRecord record;
    if (!ReadRecord(sg, &record)) return -1;
    return static_cast<int>(record.nHolderPid);
}

// Unlike SemaphoreValue, this gives 0 both for an unreadable record and for a count of zero;
// SemaphoreForced and SemaphoreWaiters do the same.
unsigned Control::SemaphoreTakes(int sg) {
    tqhost::EventRecord record;
    if (!ReadRecord(sg, &record)) return 0;
    return record.nTakes;
}

unsigned Control::SemaphoreForced(int sg) {
    tqhost::EventRecord record;
    if (!ReadRecord(sg, &record)) return 0;
    return record.nForced;
}

unsigned Control::SemaphoreWaiters(int sg) {
    tqhost::EventRecord record;
    if (!ReadRecord(sg, &record)) return 0;
    return record.nWaiters;
}

// Builds the file under a temporary name and renames it into place, so that nobody opening the
// real name finds it half written. An existing file is replaced: a process that already has the
// old one open keeps the old one. A size below the record's makes a deliberately short file.
void Control::SemaphoreCreate(int sg, int value, unsigned mode, size_t size) {
    tqhost::EventRecord record;
    std::memset(&record, 0, sizeof(record));
    // The count sits above the lowest bit of the word: a value of 1 is stored as 2.
    record.nValue = static_cast<uint32_t>(value) << 1;
    record.nPrivate = tqhost::kSharedFutex;
    // Without this limit pwrite would read beyond the record.
    if (size > sizeof(record)) size = sizeof(record);
    const std::string path = SemaphoreFile(sg);
    const std::string temp = path + ".new." + std::to_string(getpid());
    int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + temp + ": " + strerror(errno));
    // The mode given to open is cut by the umask, so fchmod sets the wanted one exactly.
    bool ok = pwrite(fd, &record, size, 0) == static_cast<ssize_t>(size) && fchmod(fd, mode) == 0;
    // in the device's group, as a member of it makes the file
    struct stat node;
    if (ok && stat((RunDir() + "/dev/sg" + std::to_string(sg)).c_str(), &node) == 0 &&
        fchown(fd, static_cast<uid_t>(-1), node.st_gid) != 0) {
        // only root and members may give the file that group; the mode stands
    }
    close(fd);
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        throw std::runtime_error("cannot create " + path + ": " + strerror(errno));
    }
}

// Overwrites the first word of the existing file in place, so processes that have it mapped see
// the new value, and the other fields stay. It only writes: a process asleep on the semaphore is
// not woken by it.
void Control::SemaphoreSetValue(int sg, int value) {
    int fd = open(SemaphoreFile(sg).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw std::runtime_error("no semaphore for sg" + std::to_string(sg));
    uint32_t word = static_cast<uint32_t>(value) << 1;
    bool ok = pwrite(fd, &word, sizeof(word), 0) == static_cast<ssize_t>(sizeof(word));
    close(fd);
    if (!ok) throw std::runtime_error("cannot write the semaphore of sg" + std::to_string(sg));
}

// Removes only the name; processes that have the file open or mapped keep using it. The result is
// also false when there was no file.
bool Control::SemaphoreRemove(int sg) {
    return unlink(SemaphoreFile(sg).c_str()) == 0;
}

}  // namespace tqsim
