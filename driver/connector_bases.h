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
// side gives up after kInitWaitMs; the connector's destruction always waits
// for its own initialisation thread, so that thread never works on a freed
// connector. A derived class whose InitHardware can block must make it
// interruptible (CancelInitHardware) so that this wait is short.

#include <atomic>
#include <cstdint>

#include "driver/periodic_thread.h"
#include "driver/video_nodes.h"
#include "platform/win32/event.h"
#include "platform/win32/thread.h"

class CVideoConnectorPeriodicBase : public CVideoConnectorBase {
public:
    ~CVideoConnectorPeriodicBase() override;

    HRESULT PrepareAcquisition(char16_t* messageBuffer) override;
    HRESULT StartAcquisition(char16_t* messageBuffer) override;
    HRESULT StopAcquisition(char16_t* messageBuffer) override;

    virtual HRESULT ProcessPeriod() = 0;  // periodic worker thread
    virtual double GetSampleRate();       // Hz; any thread

    static constexpr double kMaxRateHz = 1000.0;

protected:
    CPeriodicThread periodicThread;
};

class CVideoConnectorAsyncControl : public CVideoConnectorPeriodicBase {
public:
    CVideoConnectorAsyncControl();
    ~CVideoConnectorAsyncControl() override;

    HRESULT ParalellStart_InitHardware(char16_t* messageBuffer) override;
    HRESULT ParalellWaitFor_InitHardware(char16_t* messageBuffer) override;

    static constexpr std::uint32_t kInitWaitMs = 20000;
    // Tests lower the wait to keep the suite fast.
    void SetInitWaitMs(std::uint32_t waitMs) { initWaitMs_ = waitMs; }

protected:
    // Derived classes whose InitHardware blocks end it promptly when asked
    // (for example through an FFmpeg interrupt callback). Called by the
    // destructor before it waits for the initialisation thread.
    virtual void CancelInitHardware() {}
    // Waits for a still running initialisation thread. A derived class calls
    // it first in its own destructor, while its part of the object still exists.
    void JoinInitThread();

    platform::ManualResetEvent initDoneEvent{true};
    std::atomic<HRESULT> initResult{0};

private:
    std::uint32_t initWaitMs_ = kInitWaitMs;
    platform::Thread initThread_;
};
