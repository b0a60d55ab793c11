#include "driver/connector_bases.h"

#include "resources/string_table.h"

namespace {

void CallProcessPeriod(void* userPointer) {
    if (userPointer == nullptr) return;
    (void)static_cast<CVideoConnectorPeriodicBase*>(userPointer)->ProcessPeriod();
}

}  // namespace

// --- periodic base ---------------------------------------------------------

CVideoConnectorPeriodicBase::~CVideoConnectorPeriodicBase() {
    // Derived classes whose ProcessPeriod uses their own members stop the
    // worker in their own destructor; this is the last resort.
    (void)periodicThread.Stop();
}

HRESULT CVideoConnectorPeriodicBase::PrepareAcquisition(char16_t*) {
    const double rateHz = GetSampleRate();
    if (rateHz > kMaxRateHz) return E_FAIL;
    return periodicThread.Start(rateHz, this, &CallProcessPeriod);
}

HRESULT CVideoConnectorPeriodicBase::StartAcquisition(char16_t*) {
    return periodicThread.Trigger();
}

HRESULT CVideoConnectorPeriodicBase::StopAcquisition(char16_t*) {
    return periodicThread.Stop();
}

double CVideoConnectorPeriodicBase::GetSampleRate() { return CQuorConnector::GetSampleRate(); }

// --- asynchronous initialisation -------------------------------------------

CVideoConnectorAsyncControl::CVideoConnectorAsyncControl() = default;

CVideoConnectorAsyncControl::~CVideoConnectorAsyncControl() { JoinInitThread(); }

void CVideoConnectorAsyncControl::JoinInitThread() {
    if (!initThread_.Joinable()) return;
    if (!initDoneEvent.IsSet()) CancelInitHardware();
    initThread_.Join();
}

HRESULT CVideoConnectorAsyncControl::ParalellStart_InitHardware(char16_t*) {
    // An initialisation whose wait gave up earlier may still run: it is
    // stale now, so end it before the next one starts on this connector.
    JoinInitThread();
    initResult.store(S_OK);
    initDoneEvent.Reset();
    const bool started = initThread_.Start([this] {
        char16_t ownBuffer[resources::kTextBufferChars] = {};
        HRESULT result = E_FAIL;
        try {
            result = InitHardware(ownBuffer);
        } catch (...) {
            result = E_FAIL;
        }
        initResult.store(result);
        initDoneEvent.Set();
    });
    if (!started) {
        initResult.store(E_FAIL);
        initDoneEvent.Set();
    }
    return S_OK;
}

HRESULT CVideoConnectorAsyncControl::ParalellWaitFor_InitHardware(char16_t*) {
    if (!initDoneEvent.Wait(initWaitMs_)) return E_FAIL;
    return initResult.load();
}
