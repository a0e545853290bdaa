/* SPDX-License-Identifier: MIT */
/* Helpers of preload.c for the other source of the preload layer. All are
 * hidden: the layer exports only the C library names it stands in for. */
#pragma once

#include <stddef.h>

void* tqsim_next_sym(void** slot, const char* name);
/* sg index of "/dev/sgN" of this run, else -1 */
int tqsim_sg_node(const char* path);
/* the file that stands for /dev/sgN in the run directory */
const char* tqsim_node_file(int sg, char* buf, size_t size);
/* the path a call should really use (the run's copy of a mapped tree) */
const char* tqsim_map_path(const char* path, char* buf, size_t size);
/* 1 when fd is a simulated node of this run (sets *sg) */
int tqsim_sim_fd(int fd, int* sg);
/* 1 when the request was an sg request on a simulated node and has been
 * served (its result in *result, errno set as a system call sets it) */
int tqsim_sg_ioctl(int fd, unsigned long request, void* arg, int* result);
/* 1 when cmd is F_GETFL or F_SETFL on a simulated node and has been served
 * (its result in *result) */
int tqsim_fcntl(int fd, int cmd, long arg, int* result);
