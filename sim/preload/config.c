// SPDX-License-Identifier: MIT
/* The run's configuration from the environment tqusb-sim sets, the
 * process id, and the next definition of a wrapped symbol. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "preload_internal.h"

struct tqsim_config cfg;

static pthread_once_t cfg_once = PTHREAD_ONCE_INIT;

/* getpid() is a system call, and system calls are what a round trip
 * costs; the pid is cached and forgotten in the child of a fork. */
static pid_t cached_pid;
static void forget_pid(void) {
    cached_pid = 0;
}
pid_t self_pid(void) {
    pid_t p = cached_pid;
    if (p == 0) cached_pid = p = getpid();
    return p;
}

static void load_cfg(void) {
    const char* control = getenv("TQSIM_CONTROL");
    const char* run = getenv("TQSIM_RUN_DIR");
    const char* token = getenv("TQSIM_TOKEN");
    const char* prefix = getenv("TQSIM_SEM_PREFIX");
    if (!control || !run || !token || !prefix) return;
    if (strlen(control) >= sizeof(cfg.control.sun_path) || strlen(run) >= sizeof(cfg.run) - 64 ||
        strlen(token) >= sizeof(cfg.token) || strlen(prefix) >= sizeof(cfg.sem_prefix)) {
        return;
    }
    cfg.control.sun_family = AF_UNIX;
    strcpy(cfg.control.sun_path, control);
    strcpy(cfg.run, run);
    cfg.run_len = strlen(run);
    strcpy(cfg.token, token);
    strcpy(cfg.sem_prefix, prefix);
    pthread_atfork(NULL, NULL, forget_pid);
    cfg.on = 1;
}

int active(void) {
    pthread_once(&cfg_once, load_cfg);
    return cfg.on;
}

void* next_sym(void** slot, const char* name) {
    void* p = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!p) {
        p = dlsym(RTLD_NEXT, name);
        __atomic_store_n(slot, p, __ATOMIC_RELEASE);
    }
    return p;
}
