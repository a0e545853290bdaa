// SPDX-License-Identifier: MIT
/* The public header as a C program sees it: it must compile as strict C99
 * and declare every function of the C interface with its exact type. */
#include <tqusb.h>

typedef void (*enum_callback)(void*, int);

/* The initialisers fail to compile if a declaration's type differs. */
struct c_interface {
    int (*enum_devices)(void*, enum_callback);
    int (*first_device)(void);
    unsigned char (*connect_device)(int);
    int (*is_available)(int);
    int (*vendor_get)(int, unsigned char, void*, unsigned int);
    int (*vendor_set)(int, unsigned char, void*, unsigned int);
    int (*mem_write)(int, unsigned int, unsigned int, void*);
    int (*mem_read)(int, unsigned int, unsigned int, void*);
    unsigned int (*proc_address)(int, const char*);
    int (*call)(int, unsigned int, void*, unsigned int);
    int (*timeout_get)(int);
    int (*timeout_set)(int, unsigned int);
    int max_devices;
};

extern const struct c_interface tqusb_c_interface;
const struct c_interface tqusb_c_interface = {
    TqUSB_EnumAvailableDevice,
    TqUSB_GetFirstAvailableDevice,
    TqUSB_ConnectToDevice,
    TqUSB_ConnectIsAvailable,
    TqUSB_VenderCmd_GetData,
    TqUSB_VenderCmd_SetData,
    TqUSB_MemoryWrite,
    TqUSB_MemoryRead,
    TqUSB_GetProcAddress,
    TqUSB_Call,
    TqUSB_Cfg_DeviceTimeOutGet,
    TqUSB_Cfg_DeviceTimeOutSet,
    MAX_DEVICES,
};

/* The version macros are plain preprocessor numbers that agree. */
#if !defined(TQUSB_VERSION_MAJOR) || !defined(TQUSB_VERSION_MINOR) || !defined(TQUSB_VERSION_PATCH)
#error "tqusb.h lacks a version macro"
#endif
#if TQUSB_VERSION_NUMBER !=                                                                    \
        TQUSB_VERSION_ENCODE(TQUSB_VERSION_MAJOR, TQUSB_VERSION_MINOR, TQUSB_VERSION_PATCH) || \
    TQUSB_VERSION_MAJOR != 1
#error "TQUSB_VERSION_NUMBER does not encode the version, or the major number is not the soname's"
#endif
extern const char tqusb_version_string[];
const char tqusb_version_string[] = TQUSB_VERSION_STRING;
