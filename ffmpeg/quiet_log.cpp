/*
 * Keeps its counts per thread, so QuietLog objects can nest: lines are held back until the
 * outermost is gone.
 */
#include "ffmpeg/quiet_log.h"

namespace ffmpeg {

namespace {
thread_local int quietDepth = 0;
thread_local int heldBack = 0;
}  // namespace

QuietLog::QuietLog() { ++quietDepth; }
QuietLog::~QuietLog() { --quietDepth; }

bool QuietLog::HoldBack() {
    if (quietDepth <= 0) return false;
    ++heldBack;
    return true;
}

int QuietLog::HeldBack() { return heldBack; }

}  // namespace ffmpeg
