/*
 * A small host of the video acquisition driver, in C.
 *
 *   record_camera [DRIVER] [SECONDS]
 *
 * Loads the driver by path (DRIVER, default the installed one this program
 * was built against), registers its callbacks, lets it detect the local
 * cameras into a configuration of its own (record_camera.xml in the current
 * folder), records them for SECONDS (default 2) and says how many pictures
 * arrived. Without a camera on the machine, point VACQ_VIRTUAL_CAMERAS at a
 * file of virtual ones. Exit status 0 when pictures arrived.
 */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <uchar.h>

#include <video_acquisition/driver.h>

#ifndef VACQ_DRIVER_PATH
#define VACQ_DRIVER_PATH "libVideo.Acquisition.so"
#endif

#define CONFIGURATION "record_camera.xml"

static atomic_long g_pictures;
static atomic_long g_groups;
static atomic_long g_bytes;

/* Called on the driver's threads; the data is valid only during the call. */
static int32_t OnData(int32_t packetId, int32_t sampleCount, int64_t* timeStamp, int32_t* dataSize, void* data) {
    (void)packetId;
    (void)sampleCount;
    (void)timeStamp;
    (void)data;
    atomic_fetch_add(&g_pictures, 1);
    if (dataSize != NULL) atomic_fetch_add(&g_bytes, *dataSize);
    return 0;
}

/* Texts are UTF-16; this host shows their ASCII part. */
static void PrintText(const char* prefix, const char16_t* text) {
    printf("%s", prefix);
    for (; text != NULL && *text != 0; ++text) putchar(*text < 128 ? (int)*text : '?');
    putchar('\n');
}

static int32_t OnMessage(int32_t driverHandle, int64_t timeStamp, int32_t severity, const char16_t* text) {
    (void)driverHandle;
    (void)timeStamp;
    PrintText(severity == MS_ERROR ? "error: " : severity == MS_WARNING ? "warning: " : "note: ", text);
    return 0;
}

static int32_t OnStatus(int32_t driverHandle, const char16_t* text) {
    (void)driverHandle;
    if (text != NULL) PrintText("status: ", text);
    return 0;
}

/* An ASCII text as UTF-16; NULL when it does not fit or is not ASCII. */
static const char16_t* Utf16(const char* text, char16_t* buffer, size_t size) {
    size_t i = 0;
    for (; text[i] != '\0'; ++i) {
        if (i + 1 >= size || (unsigned char)text[i] >= 128) return NULL;
        buffer[i] = (char16_t)text[i];
    }
    buffer[i] = 0;
    return buffer;
}

struct Driver {
    int32_t (*SetCallbacks)(HostDataCallback, HostMessageCallback, StatusTextCallback, intptr_t);
    int32_t (*InitDriver)(int32_t, const char16_t*, char16_t*);
    int32_t (*ExitDriver)(char16_t*);
    int32_t (*DetectHardware)(const char16_t*, char16_t*);
    int32_t (*InitHardware)(const char16_t*, char16_t*);
    int32_t (*PrepareAcquisition)(char16_t*);
    int32_t (*StartAcquisition)(char16_t*);
    int32_t (*StopAcquisition)(char16_t*);
    int32_t (*FinishAcquisition)(char16_t*);
};

static int Check(const char* entryPoint, int32_t result, const char16_t* message) {
    if (result >= 0) return 1;
    fprintf(stderr, "%s failed with 0x%08X\n", entryPoint, (unsigned)result);
    PrintText("  ", message);
    return 0;
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : VACQ_DRIVER_PATH;
    const int seconds = argc > 2 ? atoi(argv[2]) : 2;
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "cannot load the driver %s: %s\n", path, dlerror());
        return 1;
    }
    struct Driver api;
#define FIND(name) *(void**)(&api.name) = dlsym(library, #name); if (api.name == NULL) { \
        fprintf(stderr, "the driver %s has no %s\n", path, #name); return 1; }
    FIND(SetCallbacks) FIND(InitDriver) FIND(ExitDriver) FIND(DetectHardware) FIND(InitHardware)
    FIND(PrepareAcquisition) FIND(StartAcquisition) FIND(StopAcquisition) FIND(FinishAcquisition)
#undef FIND

    /* A configuration without systems; detection adds the cameras. */
    FILE* file = fopen(CONFIGURATION, "w");
    if (file == NULL || fprintf(file, "<?xml version=\"1.0\"?>\n<Configuration driver=\"%s\"/>\n",
                                VACQ_DRIVER_IDENTITY_GUID) < 0 || fclose(file) != 0) {
        fprintf(stderr, "cannot write %s\n", CONFIGURATION);
        return 1;
    }
    char16_t message[VACQ_MESSAGE_BUFFER_CHARS] = {0};
    char16_t configuration[256];
    char16_t settings[64];
    Utf16(CONFIGURATION, configuration, 256);
    int ok = 1;
    api.SetCallbacks(OnData, OnMessage, OnStatus, 0);
    if (!Check("InitDriver", api.InitDriver(1, Utf16("trace=none", settings, 64), message), message)) return 1;
    ok = Check("DetectHardware", api.DetectHardware(configuration, message), message) &&
         Check("InitHardware", api.InitHardware(configuration, message), message);
    if (ok && Check("PrepareAcquisition", api.PrepareAcquisition(message), message)) {
        if (Check("StartAcquisition", api.StartAcquisition(message), message)) {
            struct timespec pause = {seconds, 0};
            while (nanosleep(&pause, &pause) != 0) {
            }
            ok = Check("StopAcquisition", api.StopAcquisition(message), message) && ok;
        } else {
            ok = 0;
        }
        ok = Check("FinishAcquisition", api.FinishAcquisition(message), message) && ok;
    } else {
        ok = 0;
    }
    ok = Check("ExitDriver", api.ExitDriver(message), message) && ok;
    printf("received %ld pictures (%ld bytes) in %d s\n", atomic_load(&g_pictures), atomic_load(&g_bytes), seconds);
    (void)g_groups;
    return ok && atomic_load(&g_pictures) > 0 ? 0 : 1;
}
