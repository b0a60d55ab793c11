#pragma once

// Choosing a camera format from the capabilities of a capture filter's first
// video pin, and applying it to the device. Both forms walk the capabilities
// twice: the first pass leaves out MJPG, the second takes every video-info
// capability again, so an MJPG capability wins only when it is strictly
// closer than every other one. Host's calling thread.

#include <cstdint>

#include "platform/capture/capture_layer.h"

class CVideoChannel;

// Detection form: the capability nearest to 320 x 240 pixels. On success the
// chosen frame rate (whole frames per second), width and height.
bool EnumSupportedCameraFormats(dshow::IEnumPins* pins, double* outFrameRate, std::int32_t* outWidth,
                                std::int32_t* outHeight);

// Channel form: the capability that fits the channel's mode, resolution and
// sample rate best. The chosen video header goes to outVideoInfo (may be
// null); the channel's resolution is corrected unless the match was exact.
bool EnumSupportedCameraFormats(CVideoChannel* channel, dshow::IEnumPins* pins,
                                dshow::VIDEOINFOHEADER* outVideoInfo);
