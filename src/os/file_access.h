// SPDX-License-Identifier: MIT
// Who may use a device node and who may write a file: the owner, group
// and mode of each and their POSIX access lists (the ones udev's "uaccess"
// gives a node), as the kernel decides them. The host semaphore is made
// exactly as accessible as the device it guards with these.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

struct AccessEntry {
    uint16_t nTag;   // ACL_USER_OBJ, ACL_USER, ... (<linux/posix_acl.h>)
    uint16_t nPerm;  // ACL_READ | ACL_WRITE | ACL_EXECUTE
    uint32_t nId;    // uid or gid of ACL_USER and ACL_GROUP
};

// The access of one file: its list, or the three classes of its mode when
// it has none. A list longer than the table is not taken apart (bWhole
// false): nothing is decided from it.
struct AccessList {
    uid_t nOwner;
    gid_t nGroup;
    bool bWhole;
    unsigned int nCount;
    AccessEntry entries[32];
};

// Reads the access of the file behind fd, whose fstat is st.
void ReadAccess(int fd, const struct stat& st, AccessList* pList);

// True when every user who can write the file (its owner, who can change
// its mode, and each entry that grants writing) can also read and write
// the device.
bool WritersMayUseDevice(const AccessList& file, const AccessList& node);

// Gives a new file of this process the device's access: the node's group
// where this process may give it, a mode no wider than the node's, and the
// node's list (read and write only). The owner keeps read and write.
void GiveDeviceAccess(int fd, const AccessList& node);
