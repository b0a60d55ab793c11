#pragma once

// The connector that turns one network video stream into packets for one
// channel. Which URL it opens, and with which options, is up to the derived
// classes (IP camera, video extender).
//
// This class holds the connector's identity towards its channel and its
// system (bound channel, sample rate, automatic frame-rate setting, measured
// frame rate); opening and reading the stream is added by the stream work.

#include <atomic>
#include <cstdint>

#include "driver/connector_bases.h"

struct AVDictionary;
class CVideoChannelIPCamera;

class CVideoConnectorFFmpeg : public CVideoConnectorAsyncControl, public IStreamFrameRate {
public:

    // Opens the stream; initialisation thread or the caller's.
    HRESULT InitHardware(char16_t* messageBuffer) override;
    HRESULT ProcessPeriod() override;  // periodic worker thread
    double GetSampleRate() override;   // the channel's rate; 30.0 without a channel

    double GetFrameRate() override { return frameRate.load(); }
    virtual bool IsAutomaticSampleRate();

    // Writes the stream URL into streamUrl and adds open options to *options.
    virtual HRESULT BuildStreamUrl(AVDictionary** options) = 0;

    static constexpr std::size_t kStreamUrlBytes = 4096;

protected:
    // The first IP camera channel child, or null.
    CVideoChannelIPCamera* FindChannel() const;

    std::atomic<double> frameRate{-1.0};  // Hz; -1 until measured
    char streamUrl[kStreamUrlBytes] = {};
};
