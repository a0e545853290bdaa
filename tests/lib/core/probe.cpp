// SPDX-License-Identifier: MIT
// The records of the library tests' observer at the C library boundary
// (see probe.h); the definitions that see the calls are the interposer's
// (tests/support/interpose.h).
#include "probe.h"

#include <scsi/sg.h>
#include <string.h>

#include <atomic>

#include "interpose.h"

namespace probe {
namespace {

using interpose::Fn;

constexpr size_t kMaxEvents = 8192;  // a privileged trace record takes a few (its walk)
constexpr size_t kMaxSg = 1024;
Event g_events[kMaxEvents];
size_t g_event_count = 0;
SgRequest g_sg[kMaxSg];
size_t g_sg_count = 0;
unsigned g_host_status = 0;

Event* NewEvent(Call call, const void* caller) {
    if (g_event_count >= kMaxEvents) {
        return nullptr;
    }
    Event* e = &g_events[g_event_count++];
    memset(e, 0, sizeof(*e));
    e->call = call;
    e->fd = -1;
    e->from_library = interpose::FromLibrary(caller);
    return e;
}

void CopyName(char* out, const char* in) {
    if (in != nullptr) {
        strncpy(out, in, sizeof(Event::name) - 1);
    }
}

// The request header of an SG_IO call, as the library handed it over.
SgRequest* RecordSg(const interpose::Call& c) {
    if (c.request != SG_IO || c.arg == nullptr || g_sg_count >= kMaxSg) {
        return nullptr;
    }
    const sg_io_hdr_t* io = static_cast<const sg_io_hdr_t*>(c.arg);
    SgRequest* rec = &g_sg[g_sg_count++];
    memset(rec, 0, sizeof(*rec));
    rec->fd = c.fd;
    rec->from_library = interpose::FromLibrary(c.caller);
    rec->interface_id = io->interface_id;
    rec->dxfer_direction = io->dxfer_direction;
    rec->cmd_len = io->cmd_len;
    rec->mx_sb_len = io->mx_sb_len;
    rec->iovec_count = io->iovec_count;
    rec->dxfer_len = io->dxfer_len;
    rec->dxferp = io->dxferp;
    rec->has_cmdp = io->cmdp != nullptr;
    rec->has_sbp = io->sbp != nullptr;
    rec->timeout = io->timeout;
    rec->flags = io->flags;
    rec->pack_id = io->pack_id;
    rec->usr_ptr = io->usr_ptr;
    if (io->cmdp != nullptr) {
        memcpy(rec->cdb, io->cmdp, io->cmd_len < 16 ? io->cmd_len : 16);
    }
    return rec;
}

// The calls recorded as events.
constexpr struct {
    Fn fn;
    Call call;
} kRecorded[] = {
    {Fn::kOpen, Call::kOpen},           {Fn::kClose, Call::kClose},
    {Fn::kSemOpen, Call::kSemOpen},     {Fn::kSemClose, Call::kSemClose},
    {Fn::kSemUnlink, Call::kSemUnlink}, {Fn::kScandir, Call::kScandir},
};

void Record(const interpose::Call& c) {
    Event* e = nullptr;
    for (const auto& r : kRecorded) {
        if (r.fn == c.fn) {
            e = NewEvent(r.call, c.caller);
        }
    }
    if (e == nullptr) {
        return;
    }
    switch (e->call) {
        case Call::kOpen:
            e->fd = static_cast<int>(c.result);
            break;
        case Call::kClose:
            e->fd = c.fd;
            break;
        case Call::kSemOpen:
            e->sem = c.Pointer();
            break;
        case Call::kSemClose:
            e->sem = c.address;
            break;
        default:
            break;
    }
    e->oflag = c.flags;  // 0 for the calls that take none of these
    e->mode = c.mode;
    e->value = c.value;
    CopyName(e->name, c.name);
}

// Only the outermost call is recorded. The calls whose arguments tell all
// are recorded before they go on; open and sem_open after, with their
// result, and an SG_IO request before, its result added after.
bool Before(interpose::Call& c) {
    if (c.outer && c.fn == Fn::kIoctl) {
        c.note = RecordSg(c);
    } else if (c.outer && c.fn != Fn::kOpen && c.fn != Fn::kSemOpen) {
        Record(c);
    }
    return false;
}

void After(const interpose::Call& c) {
    if (c.outer && (c.fn == Fn::kOpen || c.fn == Fn::kSemOpen)) {
        Record(c);
    } else if (c.outer && c.fn == Fn::kIoctl && c.note != nullptr) {
        SgRequest* rec = static_cast<SgRequest*>(c.note);
        rec->result = static_cast<int>(c.result);
        if (g_host_status != 0 && rec->from_library && c.result == 0) {
            static_cast<sg_io_hdr_t*>(c.arg)->host_status =
                static_cast<unsigned short>(g_host_status);
        }
    }
}

// ---- heap ----
std::atomic_flag g_heap_lock = ATOMIC_FLAG_INIT;
HeapCounts g_heap;
bool g_heap_on = false;
constexpr size_t kLiveSlots = 8192;
const void* g_live[kLiveSlots];

struct HeapLock {
    HeapLock() {
        while (g_heap_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~HeapLock() { g_heap_lock.clear(std::memory_order_release); }
};

size_t Slot(const void* p) {
    return (reinterpret_cast<uintptr_t>(p) >> 4) * 2654435761u % kLiveSlots;
}

// The count of each zone, in the order of interpose::Zone.
constexpr unsigned long HeapCounts::*kZoneCount[] = {&HeapCounts::own, &HeapCounts::scandir,
                                                     &HeapCounts::stdio, &HeapCounts::platform};
static_assert(static_cast<size_t>(interpose::Zone::kPlatform) + 1 ==
                  sizeof(kZoneCount) / sizeof(kZoneCount[0]),
              "one count per zone");

// Puts p in the first free slot from its own on.
void Insert(const void* p) {
    for (size_t i = Slot(p), n = 0; n < kLiveSlots; ++n, i = (i + 1) % kLiveSlots) {
        if (g_live[i] == nullptr) {
            g_live[i] = p;
            return;
        }
    }
}

// Runs `note` under the heap lock for a block taken or given back while
// an observation is on (since the first Reset).
template <typename F>
void WhileObserved(const void* p, F note) {
    if (p == nullptr) {
        return;
    }
    HeapLock lock;
    if (g_heap_on) {
        note();
    }
}

void NoteAlloc(const void* p) {
    WhileObserved(p, [p] {
        ++(g_heap.*kZoneCount[static_cast<size_t>(interpose::CurrentZone())]);
        ++g_heap.live;
        Insert(p);
    });
}

void NoteFree(const void* p) {
    WhileObserved(p, [p] {
        for (size_t i = Slot(p), n = 0; n < kLiveSlots && g_live[i] != nullptr;
             ++n, i = (i + 1) % kLiveSlots) {
            if (g_live[i] != p) {
                continue;
            }
            g_live[i] = nullptr;
            --g_heap.live;
            // Re-seat the entries of the same probe run behind the hole.
            for (size_t j = (i + 1) % kLiveSlots; g_live[j] != nullptr; j = (j + 1) % kLiveSlots) {
                const void* q = g_live[j];
                g_live[j] = nullptr;
                Insert(q);
            }
            return;
        }
    });
}

}  // namespace

void Reset() {
    g_event_count = 0;
    g_sg_count = 0;
    g_host_status = 0;
    HeapLock lock;
    g_heap = HeapCounts();
    memset(g_live, 0, sizeof(g_live));
    g_heap_on = true;
}

void SetHostStatus(unsigned host_status) {
    g_host_status = host_status;
}

size_t EventCount() {
    return g_event_count;
}
const Event& EventAt(size_t i) {
    return g_events[i];
}
size_t SgCount() {
    return g_sg_count;
}
const SgRequest& SgAt(size_t i) {
    return g_sg[i];
}
HeapCounts Heap() {
    HeapLock lock;
    return g_heap;
}
}  // namespace probe

const interpose::Observer interpose::kObserver = {probe::Before, probe::After, probe::NoteAlloc,
                                                  probe::NoteFree};
