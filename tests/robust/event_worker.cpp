// SPDX-License-Identifier: MIT
// A process that shares simulated devices with others, built in both word
// sizes so that tests can mix 32-bit and 64-bit processes on one host.
//
//   tqusb_event_worker run SG INDEX ROUNDS   services and memory access;
//                                            ROUNDS 0 = until killed
//   tqusb_event_worker hold SG MILLISECONDS  opens a service, keeps it
//                                            open, closes it
//   tqusb_event_worker connect SG            connects and ends normally
//   tqusb_event_worker glibc SG ROUNDS       (32-bit only) takes the
//                                            semaphore with glibc's own
//                                            sem_wait and sem_post
//   tqusb_event_worker glibc-hold SG MS      (32-bit only) takes it with
//                                            sem_wait, keeps it MS
//                                            milliseconds, posts it
//
// Standard output gets one byte per operation: 'o' for a success whose
// every byte was checked, 'f' for an operation that reported failure; 'h'
// once a held service is open. A result that reads as success but is
// wrong ends the process with exit code 3 and a line on standard error.
// Every process uses its own vendor code, memory window and argument bytes,
// so a result that belongs to another process is caught.
#include <fcntl.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tqsim_control.h"
#include "tqusb.h"

namespace {

constexpr uint32_t kWindow = 0x30000000;  // device memory of process INDEX: kWindow + INDEX * 0x200

void Put(char c) {
    if (write(1, &c, 1) != 1) {
        _exit(5);
    }
}

[[noreturn]] void Wrong(int index, int round, const char* what) {
    fprintf(stderr, "worker %d (%zu-bit) round %d: %s\n", index, sizeof(void*) * 8, round, what);
    _exit(3);
}

// One operation's outcome: success is checked byte by byte by the caller.
void Count(bool ok) {
    Put(ok ? 'o' : 'f');
}

TqUSB* Connect(int sg) {
    TqUSB* dev = new TqUSB;
    dev->Cfg_DeviceTimeOutSet(2);  // a device that keeps a command longer times out
    for (int attempt = 0; attempt < 200 && dev->ConnectToDevice(sg) != 1; ++attempt) {
        usleep(20000);
    }
    return dev;
}

int Run(int sg, int index, int rounds) {
    TqUSB* dev = Connect(sg);
    const unsigned char code = static_cast<unsigned char>(0x40 + index % 64);
    for (int round = 0; rounds == 0 || round < rounds; ++round) {
        if (!dev->m_bOkLastDevCtrl || dev->m_hDevice == -1) {
            // A broken link stays broken for an object: start afresh.
            delete dev;
            dev = Connect(sg);
        }
        const uint8_t tag = static_cast<uint8_t>(index * 7 + round);

        unsigned int address = dev->GetProcAddress("sum");
        if (address != 0 && address != tqsim::kProcSum) Wrong(index, round, "lookup address");
        Count(address != 0);

        uint32_t words[3] = {static_cast<uint32_t>(index), static_cast<uint32_t>(round), 7};
        int ok = dev->Call(tqsim::kProcSum, words, sizeof(words));
        if (ok && words[0] != static_cast<uint32_t>(index + round + 7)) Wrong(index, round, "sum");
        Count(ok);

        uint8_t arg[64];
        const uint32_t micros = 800;
        memcpy(arg, &micros, 4);
        for (int i = 4; i < 64; ++i) arg[i] = static_cast<uint8_t>(tag + i);
        uint8_t sent[64];
        memcpy(sent, arg, sizeof(arg));
        ok = dev->Call(tqsim::kProcSleep, arg, sizeof(arg));
        if (ok && memcmp(arg, sent, sizeof(arg)) != 0) Wrong(index, round, "sleep arguments");
        Count(ok);

        uint8_t data[40];
        for (int i = 0; i < 40; ++i) data[i] = static_cast<uint8_t>(tag ^ (i * 3));
        bool stored = dev->VenderCmd_SetData(code, data, sizeof(data)) == 1;
        Count(stored);
        uint8_t back[40];
        memset(back, 0xEE, sizeof(back));
        ok = dev->VenderCmd_GetData(code, back, sizeof(back));
        // Only data this process stored last can be checked.
        if (ok && stored && memcmp(back, data, sizeof(data)) != 0) {
            Wrong(index, round, "vendor data");
        }
        Count(ok);

        uint8_t mem[301];
        for (size_t i = 0; i < sizeof(mem); ++i) mem[i] = static_cast<uint8_t>(tag + i * 5);
        const unsigned int at = kWindow + static_cast<unsigned int>(index) * 0x200 + 3;
        bool written = dev->Write(at, sizeof(mem), mem) == 1;
        Count(written);
        uint8_t memBack[301];
        memset(memBack, 0xEE, sizeof(memBack));
        ok = dev->Read(at, sizeof(memBack), memBack);
        if (ok && written && memcmp(memBack, mem, sizeof(mem)) != 0) Wrong(index, round, "memory");
        Count(ok);
    }
    delete dev;  // unload closes the semaphore and keeps its name
    return 0;
}

int Hold(int sg, int millis) {
    TqUSB* dev = Connect(sg);
    if (dev->xServiceOpen() != 1) {
        return 6;
    }
    Put('h');
    usleep(static_cast<useconds_t>(millis) * 1000);
    dev->xServiceClose();
    delete dev;
    return 0;
}

// A program of another implementation: glibc's own 32-bit semaphore calls
// on the name. While it holds the semaphore no service may start.
int Glibc(int sg, int rounds) {
#if defined(__i386__)
    // It creates the semaphore as such a program does when it comes first
    // (16 bytes, value 1), or opens the existing one.
    sem_t* sem = sem_open(tqsim::Control::SemaphoreName(sg).c_str(), O_CREAT, 0666, 1);
    if (sem == SEM_FAILED) {
        return 7;
    }
    tqsim::Control sim;
    for (int round = 0; round < rounds; ++round) {
        if (sem_wait(sem) != 0) {
            return 8;
        }
        const uint64_t before = sim.State(sg).counters.locks_granted;
        usleep(20000);
        const uint64_t after = sim.State(sg).counters.locks_granted;
        if (sem_post(sem) != 0) {
            return 8;
        }
        if (after != before)
            Wrong(-1, round, "a service ran while a glibc peer held the semaphore");
        Put('o');
        usleep(5000);
    }
    sem_close(sem);
    return 0;
#else
    (void)sg;
    (void)rounds;
    fprintf(stderr, "glibc mode: the 64-bit glibc semaphore has another layout\n");
    return 2;
#endif
}

// A program of another implementation that keeps the semaphore long: as
// long as the library's forced open waits for a holder it cannot see, and
// longer.
int GlibcHold(int sg, int millis) {
#if defined(__i386__)
    sem_t* sem = sem_open(tqsim::Control::SemaphoreName(sg).c_str(), O_CREAT, 0666, 1);
    if (sem == SEM_FAILED || sem_wait(sem) != 0) {
        return 7;
    }
    Put('h');
    usleep(static_cast<useconds_t>(millis) * 1000);
    if (sem_post(sem) != 0) {
        return 8;
    }
    Put('p');
    sem_close(sem);
    return 0;
#else
    (void)sg;
    (void)millis;
    fprintf(stderr, "glibc mode: the 64-bit glibc semaphore has another layout\n");
    return 2;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr,
                "usage: %s run SG INDEX ROUNDS | hold SG MS | connect SG | glibc SG ROUNDS | "
                "glibc-hold SG MS\n",
                argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const int sg = atoi(argv[2]);
    if (mode == "run" && argc == 5) {
        return Run(sg, atoi(argv[3]), atoi(argv[4]));
    }
    if (mode == "hold" && argc == 4) {
        return Hold(sg, atoi(argv[3]));
    }
    if (mode == "connect") {
        delete Connect(sg);
        return 0;
    }
    if (mode == "glibc" && argc == 4) {
        return Glibc(sg, atoi(argv[3]));
    }
    if (mode == "glibc-hold" && argc == 4) {
        return GlibcHold(sg, atoi(argv[3]));
    }
    return 2;
}
