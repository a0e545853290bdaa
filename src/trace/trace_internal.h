// SPDX-License-Identifier: MIT
// What the three files of the trace share: config.cpp reads Debug.conf,
// records.cpp writes the records, trusted_open.cpp opens both files.
#pragma once

#include <pthread.h>
#include <stdio.h>

// Held while a record is built and written, and while InitializeDbg
// rebuilds the path (records.cpp).
extern pthread_mutex_t mxTrace;

// The configuration file as a stream, or null: it is missing, or a
// privileged process may not trust it.
FILE* OpenTraceConfig();
// The log at pszPath for appending, made when missing, or -1: it cannot be
// opened, or a privileged process may not write it there.
int OpenTraceLog(const char* pszPath);
