#pragma once

// The system node of one local camera, identified by the unique id of its
// capture device. Detection adds one per usable camera; synchronisation
// matches configured systems with the present devices.

#include <string>

#include "driver/video_nodes.h"

class CVideoSystem : public CVideoSystemBase {
public:
    HRESULT ReadParameterList() override;  // "uniqueIdString"
    HRESULT InitHardware(char16_t* messageBuffer, bool parallel) override;
    using CVideoSystemBase::InitHardware;

    std::string mUniqueIdString;
};

// Adds a system with one channel per usable local camera to the driver's
// configuration. Negative on failure.
HRESULT DetectDirectShowCameras();
// Matches the configured local camera systems with the present devices.
HRESULT SyncDirectShowCameras();
