// SPDX-License-Identifier: MIT
// The journal of a recorded run into the recording's text.
#include "journal_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "journal.h"

namespace tqsim {
namespace {

struct MappedFile {
    std::string path;
    const uint8_t* data = nullptr;
    size_t size = 0;
};

struct Place {
    uint32_t seq;
    size_t file;
    size_t offset;
};

RecordedRequest RequestOf(const tqrec_entry& e, const uint8_t* tail) {
    RecordedRequest r;
    r.sg = e.sg;
    r.open_id = e.open_id;
    r.cdb.assign(tail, tail + e.cdb_len);
    tail += e.cdb_len;
    r.direction = e.dxfer_direction;
    r.length = e.dxfer_len;
    r.timeout_ms = e.timeout;
    r.error = e.error;
    r.elapsed_us = static_cast<uint64_t>(e.elapsed_us_hi) << 32 | e.elapsed_us_lo;
    r.duration_ms = e.duration;
    if (r.error == 0) {
        r.status = e.status;
        r.host_status = e.host_status;
        r.driver_status = e.driver_status;
        r.resid = e.resid;
        r.sense.assign(tail, tail + e.sb_len_wr);
    }
    tail += e.sb_len_wr;
    r.data_out.assign(tail, tail + e.out_len);
    tail += e.out_len;
    r.data_in.assign(tail, tail + e.in_len);
    // What a recording holds of the data in is what the device moved.
    if (r.data_in.size() > Moved(r)) r.data_in.resize(Moved(r));
    return r;
}

int OpenFlagsOf(uint32_t flags) {
    int f = static_cast<int>(flags & O_ACCMODE);
    if (flags & O_EXCL) f |= kOpenExcl;
    if (flags & O_NONBLOCK) f |= kOpenNonBlock;
    return f;
}

}  // namespace

bool IsTagQuery(const std::vector<uint8_t>& cdb) {
    static const uint8_t kTag[16] = {0xC5, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x04, 0xFF, 0x02, 0, 0, 0, 0};
    return cdb.size() == 16 && std::memcmp(cdb.data(), kTag, 16) == 0;
}

bool WriteJournalRecording(const std::string& dir, std::vector<RecordedDevice> devices, FILE* out,
                           JournalSummary* summary, std::string* error) {
    std::vector<MappedFile> files;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        *error = dir + ": cannot read the journal: " + strerror(errno);
        return false;
    }
    while (dirent* de = readdir(d)) {
        if (strncmp(de->d_name, "j.", 2) == 0) files.push_back({dir + "/" + de->d_name});
    }
    closedir(d);
    std::sort(files.begin(), files.end(),
              [](const MappedFile& a, const MappedFile& b) { return a.path < b.path; });
    bool ok = true;
    for (MappedFile& f : files) {
        int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            *error = f.path + ": " + strerror(errno);
            if (fd >= 0) close(fd);
            ok = false;
            break;
        }
        f.size = static_cast<size_t>(st.st_size);
        if (f.size > 0) {
            void* p = mmap(nullptr, f.size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (p == MAP_FAILED) {
                *error = f.path + ": " + strerror(errno);
                ok = false;
            } else {
                f.data = static_cast<const uint8_t*>(p);
            }
        }
        close(fd);
        if (!ok) break;
    }

    std::vector<Place> places;
    std::set<int> nodes;
    std::map<int, RecordedKind> tag_kind;  // from the tag queries of each node
    for (size_t i = 0; ok && i < files.size(); ++i) {
        const MappedFile& f = files[i];
        size_t off = 0;
        while (off + sizeof(tqrec_entry) <= f.size) {
            tqrec_entry e;
            memcpy(&e, f.data + off, sizeof(e));
            const uint64_t tail =
                static_cast<uint64_t>(e.cdb_len) + e.sb_len_wr + e.out_len + e.in_len;
            if (e.magic != TQREC_MAGIC || e.size != sizeof(e) + tail || off + e.size > f.size) {
                break;
            }
            places.push_back({e.seq, i, off});
            nodes.insert(e.sg);
            if (e.kind == TQREC_REQUEST && e.error == 0 && e.status == 0 && e.host_status == 0) {
                std::vector<uint8_t> cdb(f.data + off + sizeof(e),
                                         f.data + off + sizeof(e) + e.cdb_len);
                if (IsTagQuery(cdb)) {
                    const uint8_t* in =
                        f.data + off + sizeof(e) + e.cdb_len + e.sb_len_wr + e.out_len;
                    const bool ours = e.in_len == 4 && memcmp(in, "TQMB", 4) == 0;
                    RecordedKind& k = tag_kind[e.sg];
                    if (ours) k = RecordedKind::kSupported;
                    if (!ours && k != RecordedKind::kSupported) k = RecordedKind::kForeign;
                }
            } else if (e.kind == TQREC_REQUEST && e.error == 0) {
                std::vector<uint8_t> cdb(f.data + off + sizeof(e),
                                         f.data + off + sizeof(e) + e.cdb_len);
                if (IsTagQuery(cdb) && tag_kind.count(e.sg) == 0) {
                    tag_kind[e.sg] = RecordedKind::kForeign;  // refused
                }
            }
            off += e.size;
        }
        if (off != f.size) {
            ++summary->cut_short;
            summary->warnings.push_back(f.path + ": an entry cut short at byte " +
                                        std::to_string(off) + " (its process ended while it " +
                                        "was written); the entry is left out");
        }
    }
    std::sort(places.begin(), places.end(),
              [](const Place& a, const Place& b) { return a.seq < b.seq; });

    if (ok) {
        std::set<int> known;
        for (const RecordedDevice& dev : devices) known.insert(dev.sg);
        for (int sg : nodes) {
            if (known.count(sg) == 0 && sg >= 0) {
                RecordedDevice dev;
                dev.sg = sg;
                devices.push_back(dev);
            }
        }
        std::sort(devices.begin(), devices.end(),
                  [](const RecordedDevice& a, const RecordedDevice& b) { return a.sg < b.sg; });
        for (RecordedDevice& dev : devices) {
            auto it = tag_kind.find(dev.sg);
            if (dev.kind == RecordedKind::kUnknown && it != tag_kind.end()) dev.kind = it->second;
        }
    }

    std::string text;
    RecordingWriter w(&text);
    auto flush = [&]() {
        if (ok && !text.empty() && fwrite(text.data(), 1, text.size(), out) != text.size()) {
            *error = std::string("cannot write the recording: ") + strerror(errno);
            ok = false;
        }
        text.clear();
    };
    if (ok) {
        w.Header();
        for (const RecordedDevice& dev : devices) w.Device(dev);
        flush();
    }
    std::map<uint32_t, uint32_t> ids;  // the run's open ids, numbered in the file's order
    std::set<uint32_t> open_now;
    for (const Place& p : places) {
        if (!ok) break;
        const MappedFile& f = files[p.file];
        tqrec_entry e;
        memcpy(&e, f.data + p.offset, sizeof(e));
        const uint8_t* tail = f.data + p.offset + sizeof(e);
        if (e.kind == TQREC_OPEN) {
            RecordedOpen o;
            o.id = static_cast<uint32_t>(ids.size()) + 1;
            ids[e.open_id] = o.id;
            o.sg = e.sg;
            o.flags = OpenFlagsOf(e.open_flags);
            o.error = e.error;
            if (o.error == 0) open_now.insert(o.id);
            w.Open(o);
            ++summary->opens;
        } else if (e.kind == TQREC_CLOSE) {
            auto it = ids.find(e.open_id);
            if (it != ids.end() && open_now.erase(it->second) != 0) {
                w.Close(it->second);
                ++summary->closes;
            }
        } else if (e.kind == TQREC_REQUEST) {
            RecordedRequest r = RequestOf(e, tail);
            auto it = ids.find(e.open_id);
            r.open_id = it != ids.end() && open_now.count(it->second) ? it->second : 0;
            w.Request(r);
            ++summary->requests;
        }
        flush();
    }
    for (MappedFile& f : files) {
        if (f.data != nullptr) munmap(const_cast<uint8_t*>(f.data), f.size);
    }
    return ok;
}

}  // namespace tqsim
