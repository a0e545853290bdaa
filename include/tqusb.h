// SPDX-License-Identifier: MIT
/*
 * tqusb - host access to TQ-family devices attached over USB mass storage.
 *
 * The library reaches each device through the Linux SCSI generic driver
 * (/dev/sgN, SG_IO) and recognises a supported device by the 4-byte tag
 * "TQMB" that it returns to a tag query.
 *
 * Threads: the library starts no threads and takes no in-process lock.
 * Calls on one handle (one device object) must not overlap, and an
 * enumeration, which rewrites the handle table, must not overlap any call
 * that uses a handle. While the trace is on, no two traced calls of one
 * process may run at the same time. Device services (function lookup and
 * call, vendor data commands) are serialised across all processes of the
 * host by one named semaphore per device; memory reads and writes are not.
 *
 * Results: truth results are 1 and 0. A failed exchange and a device's "no"
 * both read as 0.
 *
 * The C part of this header (the TqUSB_* functions) compiles as C and C++.
 */
#ifndef TQUSB_H
#define TQUSB_H

/*
 * Version of this header and of the library it belongs to. Preprocessor
 * only: the library exports no version symbol. The major number is the
 * soname's (libtqusb.so.1).
 *
 *   #if TQUSB_VERSION_NUMBER >= TQUSB_VERSION_ENCODE(1, 1, 0)
 */
#define TQUSB_VERSION_MAJOR 1
#define TQUSB_VERSION_MINOR 0
#define TQUSB_VERSION_PATCH 0
#define TQUSB_VERSION_STRING "1.0.0"
#define TQUSB_VERSION_ENCODE(major, minor, patch) (((major)*10000L) + ((minor)*100L) + (patch))
#define TQUSB_VERSION_NUMBER \
    TQUSB_VERSION_ENCODE(TQUSB_VERSION_MAJOR, TQUSB_VERSION_MINOR, TQUSB_VERSION_PATCH)

#if defined(__GNUC__)
#define TQUSB_API __attribute__((visibility("default")))
#else
#define TQUSB_API
#endif

/* Number of device slots, and so the highest handle. */
#define MAX_DEVICES 26

#ifdef __cplusplus

#include <semaphore.h>
#include <stdio.h>

/*
 * One device object. The library keeps 26 of them in DeviceHandleList, one
 * per handle, for as long as it is loaded; an application may also create
 * objects of its own and call their methods directly.
 */
class TQUSB_API TqUSB {
  public:
    /* One vendor command as a caller describes it. */
    struct _TRANSMIT_PACKET {
        unsigned char OpCode;            /* command block byte 0 */
        unsigned char DataDirection;     /* 1: device to host, 0: host to device */
        void* pDataBuffer;               /* at least DataTransferLength bytes */
        unsigned int DataTransferLength; /* data phase bytes, at most 0x10000 */
        unsigned int Address;            /* command block bytes 2 to 5, big-endian */
        unsigned char CmdParam[6];       /* command block bytes 10 to 15 */
    };

    /* Unconnected: no node, no semaphore, time-out 15 s, link latch set. */
    TqUSB();
    /* Closes the semaphore (its name stays for the other processes) and the
       node. Sends nothing. */
    virtual ~TqUSB();

    /* Handle table (static). */
    static unsigned char AddInfoToDeviceHandleList(int nSgIndex, int* pnHandle);
    static void FlushDeviceHandleList();
    static int FindInHandleList(int nHandle);

    /* Transfer time-out of this device in seconds, used from the next request.
     * 0 sets no time-out of the library's own: the driver then uses the
     * device's, the SCSI device's `timeout` attribute in sysfs
     * (/sys/class/scsi_generic/sgN/device/timeout; 30 s for usb-storage). */
    int Cfg_DeviceTimeOutGet();
    int Cfg_DeviceTimeOutSet(unsigned int nSeconds);

    /*
     * Sends one command through SG_IO. Returns 1 when the driver carried the
     * request out, the command completed cleanly (GOOD status, no host or
     * driver error, every byte of its data phase moved) and the link latch is
     * up. Returns 0 when nothing was sent (no node, length over 0x10000), when
     * the request failed (the latch falls until the next connection), or when
     * the command did not complete cleanly (the latch stays as it was).
     */
    unsigned char xTransmitToDevice(unsigned char nLevel, _TRANSMIT_PACKET* pPacket);

    /*
     * Lists /sys/class/scsi_generic, probes every node with the tag query
     * and gives each supported device the lowest free handle, calling
     * pCallback(pContext, handle) in ascending sg index order; a callback
     * result of 0 stops the scan. Returns 1 when a supported device was found.
     */
    static int EnumAvailableDevice(void* pContext, unsigned char (*pCallback)(void*, int));

    /* Opens /dev/sgN, checks the tag and opens or creates the semaphore. */
    unsigned char ConnectToDevice(int nSgIndex);
    /* Rescan: connects the object to its own device again, or fails. */
    unsigned char ConnectToDevice();
    /* 1 when the connected device answers the tag query with "TQMB". */
    unsigned char ConnectIsAvailable();

    /* Service control queries: the device's one-byte answer, 0 on failure. */
    unsigned char xxServiceLock();
    unsigned char xxServiceUnLock();
    unsigned char xxServiceIsLock();
    unsigned char xxServiceIsFinish();

    /* Service bracket: open takes the semaphore and the device lock. */
    unsigned char xServiceOpen();
    unsigned char xServiceClose();

    /* Device memory at any address, length and alignment. No service. */
    int Read(unsigned int nAddress, unsigned int nLength, void* pBuffer);
    int Write(unsigned int nAddress, unsigned int nLength, void* pBuffer);

    /* Device address of a named function, 0 on failure. A service. */
    unsigned int GetProcAddress(const char* pszName);
    /* Calls a device function; results overwrite the buffer. A service. */
    int Call(unsigned int nAddress, void* pBuffer, unsigned int nLength);

    /* Vendor data commands with a one-byte code. Each is a service. */
    int VenderCmd_GetData(unsigned char nCommand, void* pBuffer, unsigned int nLength);
    int VenderCmd_SetData(unsigned char nCommand, void* pBuffer, unsigned int nLength);

    int m_nDevIndex;                /* sg index of the connection, -1 = never connected */
    int m_hDevice;                  /* descriptor of /dev/sgN, -1 = none */
    /* The device's named semaphore as the library holds it, null = none. It
       is the library's handle, not a sem_t of the C library: pass it to no
       sem_* function (the value is in /dev/shm/sem.<m_szEventName>). */
    sem_t* m_hEvent;
    int m_nTimeOut;                 /* transfer time-out in seconds */
    unsigned char m_bOkLastDevCtrl; /* link latch: cleared by a failed SG_IO, set by a connection */
    char m_szEventName[30];         /* name of m_hEvent */
};

/* One slot of the handle table: handle = slot index + 1, 0 = free. */
struct _DEVICE_HANDLE_INFO {
    int nHandle;
    int nSgIndex;
    TqUSB Device;
};

extern TQUSB_API _DEVICE_HANDLE_INFO DeviceHandleList[MAX_DEVICES];
/* The context of the latest TqUSB_EnumAvailableDevice call. */
extern TQUSB_API void* pExternalClass;

/* Trace: switched on by DebugLevel > 1 in /tmp/DrvLog/Debug.conf. */
extern TQUSB_API char szDbgSavePath[256];
extern TQUSB_API FILE* fpDbg;
extern TQUSB_API unsigned char WriteDbgLog;
TQUSB_API void InitializeDbg();
TQUSB_API void WriteDebugLog(unsigned char nLevel, const char* pszFormat, ...)
    __attribute__((format(printf, 2, 3)));
TQUSB_API void DumpData(void* pData, unsigned int nBytes);

extern "C" {
#endif /* __cplusplus */

/*
 * The C interface. Every function that takes a handle returns 0 at once for
 * a handle outside 1 to 26; otherwise it calls the method of that slot's
 * object and returns its result unchanged.
 */

/* Reads the trace configuration, forgets every handle, and sends one tag
 * query to each sg node (each up to the probe's time-out); calls back once
 * per supported device with its new handle, in sg order. 1 when a supported
 * device was found, else 0. The callback may be null. */
TQUSB_API int TqUSB_EnumAvailableDevice(void* pContext, void (*pCallback)(void*, int));
/* Enumerates as above up to the first supported device; its handle (1) or 0. */
TQUSB_API int TqUSB_GetFirstAvailableDevice(void);
/* Opens the handle's node and sends the tag query (up to the time-out);
 * 1 when the node answers the device's tag, which starts a new link. */
TQUSB_API unsigned char TqUSB_ConnectToDevice(int nHandle);
/* One tag query (up to the time-out); 1 when the link holds and the device
 * answers its tag. */
TQUSB_API int TqUSB_ConnectIsAvailable(int nHandle);
/* A service: the host's semaphore and the device lock (waiting for another
 * holder, a minute and more), the get request, the wait for the device's
 * work, the fetch of nLength bytes into pBuffer, the close. 1 when every
 * command completed cleanly and whole; else 0, undelivered bytes as 0. */
TQUSB_API int TqUSB_VenderCmd_GetData(int nHandle, unsigned char nCommand, void* pBuffer,
                                      unsigned int nLength);
/* A service that sends nLength bytes of pBuffer under code nCommand and
 * waits for the device's work; 1 when every command completed cleanly. */
TQUSB_API int TqUSB_VenderCmd_SetData(int nHandle, unsigned char nCommand, void* pBuffer,
                                      unsigned int nLength);
/* Memory commands of at most 64 KiB each, no service; unaligned ends are
 * merged by reading the device's words first. Each command waits up to the
 * time-out. 1 when every transfer completed cleanly and whole, else 0. */
TQUSB_API int TqUSB_MemoryWrite(int nHandle, unsigned int nAddress, unsigned int nLength,
                                void* pBuffer);
/* Memory commands as above into pBuffer; 1 when every byte arrived, else 0
 * (bytes that did not arrive read as 0). */
TQUSB_API int TqUSB_MemoryRead(int nHandle, unsigned int nAddress, unsigned int nLength,
                               void* pBuffer);
/* A service that sends the name and reads back the function's address;
 * the address, or 0 when there is none or anything failed. */
TQUSB_API unsigned int TqUSB_GetProcAddress(int nHandle, const char* pszName);
/* A service that sends nLength argument bytes to the function at nAddress,
 * waits for it to end (as long as it runs) and reads the result back into
 * pBuffer; 1 when the function ended well and every command completed. */
TQUSB_API int TqUSB_Call(int nHandle, unsigned int nAddress, void* pBuffer, unsigned int nLength);
/* The per-command time-out in seconds (15 after load); sends nothing. */
TQUSB_API int TqUSB_Cfg_DeviceTimeOutGet(int nHandle);
/* Sets the per-command time-out in seconds; 0 leaves it to the driver (the
 * device's timeout attribute, 30 s for usb-storage). Sends nothing; 1. */
TQUSB_API int TqUSB_Cfg_DeviceTimeOutSet(int nHandle, unsigned int nSeconds);

#ifdef __cplusplus
}
#endif

#endif /* TQUSB_H */
