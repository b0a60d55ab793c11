#pragma once

// The substitute picture: a fixed baseline JFIF JPEG of 960 x 720 pixels
// (three components, no subsampling) showing a dark grey X-shaped cross on
// black. Sinks hand it to the host in place of a picture that is too big,
// and the channels' picture data formats carry it as their default data.
// Made by tools/make_substitute_picture.cpp; the bytes live in
// substitute_picture.cpp and, as a file, in substitute_picture.jpg.

#include <cstdint>

extern const unsigned char SubstitutePicture[];
extern const std::int32_t SubstitutePictureSize;  // bytes
