#pragma once

// Connector bases that give a connector its threads.
//
// CVideoConnectorPeriodicBase owns a periodic worker that calls
// ProcessPeriod(): started at PrepareAcquisition, released at
// StartAcquisition, stopped at StopAcquisition.
//
// CVideoConnectorAsyncControl also runs InitHardware on a thread of its own,
// so that all connectors open their streams at the same time between the
// start pass and the wait pass of the hardware initialisation. The waiting
// side gives up after kInitWaitMs and then ends the thread (CancelInitHardware,
// then a join) before it returns, so no initialisation runs on once the host
// has been told it failed. A derived class whose InitHardware can block ends
// it promptly in CancelInitHardware.
//
// Both classes are made only as platform::Finished<...> (the factories), so
// their threads stop before any part of the object is destroyed.

#include <atomic>
#include <cstdint>

#include "driver/periodic_thread.h"
#include "driver/video_nodes.h"
#include "platform/win32/event.h"
#include "platform/win32/worker.h"

class CVideoConnectorPeriodicBase : public CVideoConnectorBase {
public:
    HRESULT PrepareAcquisition(char16_t* messageBuffer) override;
    HRESULT StartAcquisition(char16_t* messageBuffer) override;
    HRESULT StopAcquisition(char16_t* messageBuffer) override;

    virtual HRESULT ProcessPeriod() = 0;  // periodic worker thread
    virtual double GetSampleRate();       // Hz; any thread

    // Stops and joins the periodic worker. Owner's thread.
    void StopThreads() override;

    static constexpr double kMaxRateHz = 1000.0;

protected:
    CVideoConnectorPeriodicBase() = default;

    CPeriodicThread periodicThread;
};

class CVideoConnectorAsyncControl : public CVideoConnectorPeriodicBase {
public:
    HRESULT ParalellStart_InitHardware(char16_t* messageBuffer) override;
    HRESULT ParalellWaitFor_InitHardware(char16_t* messageBuffer) override;

    // Ends a running initialisation (CancelInitHardware) and joins it, then
    // the periodic worker. Owner's thread.
    void StopThreads() override;

    static constexpr std::uint32_t kInitWaitMs = 20000;
    // Initialisation threads that run at once, over all connectors: enough
    // for every camera of a large set-up to open side by side, few enough
    // that a configuration with thousands of connectors cannot exhaust the
    // process. A start pass that finds no free place waits for one.
    static constexpr std::int32_t kMaxInitThreads = 32;

    // Tests lower the wait to keep the suite fast.
    void SetInitWaitMs(std::uint32_t waitMs) { initWaitMs_ = waitMs; }

protected:
    CVideoConnectorAsyncControl() = default;

    // Ends a blocking InitHardware promptly (for example through an FFmpeg
    // interrupt callback). Called from the owner's thread while the
    // initialisation thread runs.
    virtual void CancelInitHardware() {}
    // Stops a still running initialisation and waits for it.
    void JoinInitThread();
    // True on this connector's initialisation thread.
    bool OnInitThread() const;

    platform::ManualResetEvent initDoneEvent{true};
    std::atomic<HRESULT> initResult{0};

private:
    std::uint32_t initWaitMs_ = kInitWaitMs;
    platform::Worker initThread_;
};
