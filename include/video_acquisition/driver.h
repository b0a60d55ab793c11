/*
 * Video acquisition driver: the interface a measurement host loads.
 *
 * The host loads libVideo.Acquisition.so, registers its three callbacks with
 * SetCallbacks, calls InitDriver, then the hardware entry points with the
 * path of its configuration file, and per measurement PrepareAcquisition,
 * StartAcquisition, StopAcquisition and FinishAcquisition; ExitDriver last.
 *
 * Every entry point returns a 32-bit result: 0 for success, negative for
 * failure (VACQ_E_FAIL and friends). Texts are zero-terminated UTF-16.
 * A messageBuffer is a caller-owned buffer of VACQ_MESSAGE_BUFFER_CHARS
 * characters.
 *
 * Callbacks may be called from the host's calling thread and from the
 * driver's worker threads. Data handed to HostDataCallback is valid only
 * during the call: the host copies what it keeps.
 *
 * Threads. The entry points are not made for concurrent or re-entrant
 * calls: the host calls them one at a time, in the order above, each
 * returning before the next begins. Any thread of the host may make a call,
 * never a thread while it is inside one of the callbacks: the callbacks run
 * while an entry point is running or on the driver's worker threads, which
 * the driver's own calls stop and wait for. A call to InitDriver, ExitDriver,
 * DetectHardware, InitHardware, ResetHardware, SyncHardware,
 * PrepareAcquisition, StartAcquisition, StopAcquisition or FinishAcquisition
 * that arrives while another of these is running (from another thread, or
 * from a callback of the running call) is refused: it returns VACQ_E_FAIL,
 * changes nothing and writes the trace line "<EntryPoint> refused:
 * <RunningEntryPoint> is running". One of these calls made from inside a
 * callback on any thread (a worker thread in HostDataCallback, say) is
 * refused likewise, with the trace line and the messageBuffer text
 * "<EntryPoint> refused: called from inside the host's data callback, ..."
 * (message callback, status callback); the driver goes on as if it had not
 * been made. SetCallbacks may be called at any time
 * from the host's threads; the callbacks it replaces may still be called
 * once by a worker thread that had already fetched them. GetPacketValue,
 * SetPacketValue and ExecuteCommand do nothing and may be called at any time.
 *
 * Status lines and messages are cut by the driver to fit a host buffer of
 * VACQ_MESSAGE_BUFFER_CHARS characters; the status line that names a
 * system has at most VACQ_MESSAGE_BUFFER_CHARS - 1 UTF-16 characters.
 */
#ifndef VIDEO_ACQUISITION_DRIVER_H
#define VIDEO_ACQUISITION_DRIVER_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define VACQ_MESSAGE_BUFFER_CHARS 256

#define VACQ_S_OK ((int32_t)0)
#define VACQ_E_FAIL ((int32_t)0x80004005u)
#define VACQ_E_OUTOFMEMORY ((int32_t)0x8007000Eu)
#define VACQ_E_INVALIDARG ((int32_t)0x80070057u)

/* Severity of a host message. */
typedef enum MessageSeverity {
    MS_ERROR = 1,
    MS_WARNING = 2,
    MS_INFORMATION = 3
} MessageSeverity;

/* Data type codes of a channel (packet). */
#define VACQ_DATA_TYPE_PICTURE 4098 /* one JPEG picture per hand-off */
#define VACQ_DATA_TYPE_MOTION 4100  /* one group of pictures per hand-off */

/* One compressed frame of a group of pictures. */
typedef struct GopFrameEntry {
    int32_t size;         /* bytes */
    const uint8_t* data;  /* the frame's compressed bytes */
} GopFrameEntry;

/* The data of one motion hand-off. The host may lower frameCount during the
 * call. The byte size handed alongside is 4 + sum(4 + entries[i].size). */
typedef struct GopDescriptor {
    int32_t frameCount;
    GopFrameEntry* entries;
} GopDescriptor;

/* The 8-byte format block of a motion data format: 1, then 0. */
typedef struct MotionFormatBlock {
    int32_t formatVersion;
    int32_t reserved;
} MotionFormatBlock;

/* Pixel format codes of a motion data format (-1: other). */
typedef enum ET_MotionPixelFormat {
    MPF_OTHER = -1,
    MPF_BGR24 = 0,
    MPF_RGB24 = 1,
    MPF_YUV420P = 2,
    MPF_YUV422P = 3,
    MPF_YUV444P = 4,
    MPF_YUVJ420P = 5,
    MPF_YUVJ422P = 6,
    MPF_YUVJ444P = 7
} ET_MotionPixelFormat;

/* Codec codes of a motion data format. */
typedef enum ET_MotionCodecId {
    MCI_OTHER = 0,
    MCI_MJPEG = 1,
    MCI_MPEG4 = 2,
    MCI_H264 = 3
} ET_MotionCodecId;

/* One picture (data: JPEG bytes) or one group of pictures (data: a
 * GopDescriptor) of the channel packetId. sampleCount is always 1. */
typedef int32_t (*HostDataCallback)(int32_t packetId, int32_t sampleCount, int64_t* timeStamp,
                                    int32_t* dataSize, void* data);
/* A message for the host's message list; timeStamp in host ticks. */
typedef int32_t (*HostMessageCallback)(int32_t driverHandle, int64_t timeStamp, int32_t severity,
                                       const char16_t* text);
/* The status line of the running entry point; text may be null. */
typedef int32_t (*StatusTextCallback)(int32_t driverHandle, const char16_t* text);

int32_t InitDriver(int32_t driverHandle, const char16_t* libraryText, char16_t* messageBuffer);
int32_t ExitDriver(char16_t* messageBuffer);
int32_t SetCallbacks(HostDataCallback dataCallback, HostMessageCallback messageCallback,
                     StatusTextCallback statusCallback, intptr_t reserved);

int32_t DetectHardware(const char16_t* configurationPath, char16_t* messageBuffer);
int32_t InitHardware(const char16_t* configurationPath, char16_t* messageBuffer);
int32_t ResetHardware(const char16_t* configurationPath, char16_t* messageBuffer);
int32_t SyncHardware(const char16_t* configurationPath, char16_t* messageBuffer);

int32_t PrepareAcquisition(char16_t* messageBuffer);
int32_t StartAcquisition(char16_t* messageBuffer);
int32_t StopAcquisition(char16_t* messageBuffer);
int32_t FinishAcquisition(char16_t* messageBuffer);

/* Not supported: always VACQ_E_FAIL. */
int32_t GetPacketValue(int32_t a, int32_t b, int32_t c, int32_t d);
int32_t SetPacketValue(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e);
int32_t ExecuteCommand(int32_t a, int32_t b, int32_t c, int32_t d);

/* The configuration identity of this driver's files. */
#define VACQ_DRIVER_IDENTITY_GUID "3258454C-0001-14F7-5669-64656F53796E"

#ifdef __cplusplus
}
#endif

#endif /* VIDEO_ACQUISITION_DRIVER_H */
