/* SPDX-License-Identifier: MIT */
/*
 * The recorder of the preload layer: under `tqusb-sim --record` it writes
 * every open and close of a recorded node and every SG_IO on one, with the
 * whole outcome, into the run's journal (sim/recording/journal.h). The
 * nodes are the host's own (TQSIM_RECORD_NODES lists them; the kernel
 * answers) or the simulated ones of the run. Without TQSIM_RECORD in the
 * environment each entry point costs one test.
 */
#pragma once

#include <stdint.h>

/* 1 when this process records */
int rec_active(void);
/* After an open of `path` (flags as given) that gave `fd`, or -1 with
 * errno; `sim_sg` is the simulated node opened, else -1. Returns `fd` and
 * leaves errno as it was. */
int rec_opened(const char* path, int flags, int fd, int sim_sg);
/* Before `fd` is closed or replaced. */
void rec_closing(int fd);
/* 1 when `request` on `fd` goes through rec_sg_io */
int rec_wants(int fd, unsigned long request);
/* SG_IO on a recorded node: served by the simulator, or by `real` (the
 * kernel), and written to the journal. */
int rec_sg_io(int fd, void* arg, int (*real)(int, unsigned long, ...));
/* The device's own time of the SG_IO this thread runs, where the simulator
 * tells it (a replayed request): recorded in place of the time measured. */
void rec_device_time(uint64_t us);
