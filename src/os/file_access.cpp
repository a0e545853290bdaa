// SPDX-License-Identifier: MIT
// Access of files and device nodes: modes and POSIX access lists, read
// from the kernel's own format (the system.posix_acl_access attribute), and
// the kernel's rule for who may read and write.
#include "os/file_access.h"

#include <errno.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const char kAclAttribute[] = "system.posix_acl_access";
constexpr uint16_t kReadWrite = ACL_READ | ACL_WRITE;
constexpr unsigned int kMaxEntries = sizeof(AccessList::entries) / sizeof(AccessEntry);
constexpr int kMaxGroups = 256;

void Add(AccessList* pList, uint16_t nTag, uint16_t nPerm, uint32_t nId) {
    if (pList->nCount == kMaxEntries) {
        pList->bWhole = false;
        return;
    }
    pList->entries[pList->nCount++] = {nTag, nPerm, nId};
}

const AccessEntry* Find(const AccessList& list, uint16_t nTag, uint32_t nId) {
    for (unsigned int i = 0; i < list.nCount; ++i) {
        const AccessEntry& e = list.entries[i];
        if (e.nTag == nTag && (nTag != ACL_USER && nTag != ACL_GROUP ? true : e.nId == nId)) {
            return &e;
        }
    }
    return nullptr;
}

// What an entry of the group class (named users, the owning group, named
// groups) really grants: its bits within the mask, where there is one.
uint16_t Effective(const AccessList& list, const AccessEntry& e) {
    if (e.nTag == ACL_USER_OBJ || e.nTag == ACL_OTHER) {
        return e.nPerm;
    }
    const AccessEntry* pMask = Find(list, ACL_MASK, 0);
    return pMask != nullptr ? static_cast<uint16_t>(e.nPerm & pMask->nPerm) : e.nPerm;
}

bool Grants(const AccessList& list, const AccessEntry* pEntry) {
    return pEntry != nullptr && (Effective(list, *pEntry) & kReadWrite) == kReadWrite;
}

// The kernel's decision for a user of these groups: the owner entry for
// the owner, else a named user entry, else any group entry that matches
// (the first that grants), else the others.
bool UserMay(const AccessList& node, uid_t nUid, const gid_t* pGroups, int nGroups) {
    if (nUid == 0) {
        return true;
    }
    if (nUid == node.nOwner) {
        return Grants(node, Find(node, ACL_USER_OBJ, 0));
    }
    if (const AccessEntry* pUser = Find(node, ACL_USER, nUid)) {
        return Grants(node, pUser);
    }
    bool bMatched = false;
    for (int i = 0; i < nGroups; ++i) {
        const AccessEntry* pGroup = pGroups[i] == node.nGroup ? Find(node, ACL_GROUP_OBJ, 0)
                                                              : Find(node, ACL_GROUP, pGroups[i]);
        if (pGroup != nullptr) {
            if (Grants(node, pGroup)) {
                return true;
            }
            bMatched = true;
        }
    }
    return !bMatched && Grants(node, Find(node, ACL_OTHER, 0));
}

// Every member of the group may use the device (as far as its group
// decides for it).
bool GroupMay(const AccessList& node, gid_t nGid) {
    const AccessEntry* pGroup =
        nGid == node.nGroup ? Find(node, ACL_GROUP_OBJ, 0) : Find(node, ACL_GROUP, nGid);
    return pGroup != nullptr ? Grants(node, pGroup) : Grants(node, Find(node, ACL_OTHER, 0));
}

// A user's groups from the system's user database. False when the user is
// unknown there: then nothing is granted through groups.
bool UserGroups(uid_t nUid, gid_t* pGroups, int* pnGroups) {
    struct passwd pw;
    struct passwd* pResult = nullptr;
    char buffer[2048];
    if (getpwuid_r(nUid, &pw, buffer, sizeof(buffer), &pResult) != 0 || pResult == nullptr) {
        return false;
    }
    return getgrouplist(pw.pw_name, pw.pw_gid, pGroups, pnGroups) >= 0;
}

bool UserMayUseDevice(const AccessList& node, uid_t nUid) {
    if (nUid == 0 || nUid == geteuid()) {
        return true;  // this process holds the node open for reading and writing
    }
    gid_t groups[kMaxGroups];
    int nGroups = kMaxGroups;
    if (!UserGroups(nUid, groups, &nGroups)) {
        nGroups = 0;
    }
    return UserMay(node, nUid, groups, nGroups);
}

}  // namespace

void ReadAccess(int fd, const struct stat& st, AccessList* pList) {
    memset(pList, 0, sizeof(*pList));
    pList->nOwner = st.st_uid;
    pList->nGroup = st.st_gid;
    pList->bWhole = true;
    unsigned char raw[sizeof(posix_acl_xattr_header) + kMaxEntries * sizeof(posix_acl_xattr_entry)];
    ssize_t n = fgetxattr(fd, kAclAttribute, raw, sizeof(raw));
    if (n < 0 && errno == ERANGE) {
        pList->bWhole = false;
        return;
    }
    posix_acl_xattr_header header;
    if (n >= static_cast<ssize_t>(sizeof(header))) {
        memcpy(&header, raw, sizeof(header));
    }
    if (n < static_cast<ssize_t>(sizeof(header)) || header.a_version != POSIX_ACL_XATTR_VERSION) {
        // No list: the classes of the mode.
        Add(pList, ACL_USER_OBJ, static_cast<uint16_t>((st.st_mode >> 6) & 7), 0);
        Add(pList, ACL_GROUP_OBJ, static_cast<uint16_t>((st.st_mode >> 3) & 7), 0);
        Add(pList, ACL_OTHER, static_cast<uint16_t>(st.st_mode & 7), 0);
        return;
    }
    for (size_t off = sizeof(header); off + sizeof(posix_acl_xattr_entry) <= static_cast<size_t>(n);
         off += sizeof(posix_acl_xattr_entry)) {
        posix_acl_xattr_entry e;
        memcpy(&e, raw + off, sizeof(e));
        Add(pList, e.e_tag, e.e_perm, e.e_id);
    }
}

bool WritersMayUseDevice(const AccessList& file, const AccessList& node) {
    if (!file.bWhole || !node.bWhole) {
        return false;
    }
    // The owner may change the mode, so it counts as a writer. A file of the
    // node's group was given that group by a member (or by root): such an
    // owner is known to hold the device's group access without asking the
    // user database.
    const bool bOwnerByGroup = file.nGroup == node.nGroup && GroupMay(node, node.nGroup);
    if (!bOwnerByGroup && !UserMayUseDevice(node, file.nOwner)) {
        return false;
    }
    for (unsigned int i = 0; i < file.nCount; ++i) {
        const AccessEntry& e = file.entries[i];
        if ((Effective(file, e) & ACL_WRITE) == 0) {
            continue;
        }
        bool bMay = true;
        switch (e.nTag) {
            case ACL_USER:
                bMay = UserMayUseDevice(node, e.nId);
                break;
            case ACL_GROUP_OBJ:
                bMay = GroupMay(node, file.nGroup);
                break;
            case ACL_GROUP:
                bMay = GroupMay(node, e.nId);
                break;
            case ACL_OTHER:
                bMay = Grants(node, Find(node, ACL_OTHER, 0));
                break;
            default:  // the owner (above) and the mask
                break;
        }
        if (!bMay) {
            return false;
        }
    }
    return true;
}

namespace {

uint16_t ReadWriteOf(const AccessList& node, uint16_t nTag) {
    const AccessEntry* p = Find(node, nTag, 0);
    return p != nullptr ? static_cast<uint16_t>(Effective(node, *p) & kReadWrite) : 0;
}

// The new file's list: the owner, the node's named users, the owning group
// (the node's, or nothing where this process could not give that group),
// the node's named groups and, without its group, the node's group as a
// named one; then the mask and the others. In the kernel's order.
void BuildList(const AccessList& node, bool bNodeGroup, AccessList* pOut) {
    memset(pOut, 0, sizeof(*pOut));
    pOut->bWhole = true;
    const uint16_t nGroupPerm = ReadWriteOf(node, ACL_GROUP_OBJ);
    uint16_t nMask = 0;
    Add(pOut, ACL_USER_OBJ, kReadWrite, 0);
    for (unsigned int i = 0; i < node.nCount; ++i) {
        const AccessEntry& e = node.entries[i];
        if (e.nTag == ACL_USER) {
            uint16_t nPerm = static_cast<uint16_t>(Effective(node, e) & kReadWrite);
            Add(pOut, ACL_USER, nPerm, e.nId);
            nMask = static_cast<uint16_t>(nMask | nPerm);
        }
    }
    Add(pOut, ACL_GROUP_OBJ, bNodeGroup ? nGroupPerm : 0, 0);
    nMask = static_cast<uint16_t>(nMask | (bNodeGroup ? nGroupPerm : 0));
    bool bGroupNamed = bNodeGroup;
    for (unsigned int i = 0; i < node.nCount; ++i) {
        const AccessEntry& e = node.entries[i];
        if (e.nTag != ACL_GROUP) {
            continue;
        }
        if (!bGroupNamed && e.nId > node.nGroup) {
            Add(pOut, ACL_GROUP, nGroupPerm, node.nGroup);
            nMask = static_cast<uint16_t>(nMask | nGroupPerm);
            bGroupNamed = true;
        }
        uint16_t nPerm = static_cast<uint16_t>(Effective(node, e) & kReadWrite);
        if (e.nId == node.nGroup) {
            nPerm = static_cast<uint16_t>(nPerm | nGroupPerm);
            bGroupNamed = true;
        }
        Add(pOut, ACL_GROUP, nPerm, e.nId);
        nMask = static_cast<uint16_t>(nMask | nPerm);
    }
    if (!bGroupNamed && nGroupPerm != 0) {
        Add(pOut, ACL_GROUP, nGroupPerm, node.nGroup);
        nMask = static_cast<uint16_t>(nMask | nGroupPerm);
    }
    Add(pOut, ACL_MASK, nMask, 0);
    Add(pOut, ACL_OTHER, ReadWriteOf(node, ACL_OTHER), 0);
}

bool HasNamedEntries(const AccessList& list) {
    for (unsigned int i = 0; i < list.nCount; ++i) {
        if (list.entries[i].nTag == ACL_USER || list.entries[i].nTag == ACL_GROUP) {
            return true;
        }
    }
    return false;
}

void WriteList(int fd, const AccessList& list) {
    unsigned char raw[sizeof(posix_acl_xattr_header) + kMaxEntries * sizeof(posix_acl_xattr_entry)];
    posix_acl_xattr_header header = {POSIX_ACL_XATTR_VERSION};
    memcpy(raw, &header, sizeof(header));
    size_t n = sizeof(header);
    for (unsigned int i = 0; i < list.nCount; ++i) {
        posix_acl_xattr_entry e = {list.entries[i].nTag, list.entries[i].nPerm,
                                   list.entries[i].nId};
        memcpy(raw + n, &e, sizeof(e));
        n += sizeof(e);
    }
    // A file system without access lists keeps the mode alone.
    (void)fsetxattr(fd, kAclAttribute, raw, n, 0);
}

}  // namespace

void GiveDeviceAccess(int fd, const AccessList& node) {
    const bool bNodeGroup =
        getegid() == node.nGroup || fchown(fd, static_cast<uid_t>(-1), node.nGroup) == 0;
    const uint16_t nGroupPerm = bNodeGroup ? ReadWriteOf(node, ACL_GROUP_OBJ) : 0;
    const mode_t nMode =
        static_cast<mode_t>(0600 | (nGroupPerm << 3) | ReadWriteOf(node, ACL_OTHER));
    (void)fchmod(fd, nMode);
    if (node.bWhole &&
        (HasNamedEntries(node) || (!bNodeGroup && ReadWriteOf(node, ACL_GROUP_OBJ) != 0))) {
        AccessList list;
        BuildList(node, bNodeGroup, &list);
        WriteList(fd, list);
    }
}
